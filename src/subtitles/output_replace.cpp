/*
 * Creates temporary output files beside their target and moves finished ones over it, retrying
 * while the rename fails. A TempOutput owns its file through a guard from creation until
 * publishing succeeds, so an abandoned output is removed with the object. Rename and wait are
 * passed in as functions, which lets the retry loop run without touching the disk or the clock.
 */
#include "subtitles/output_replace.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <thread>

#include "media/render_constants.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "platform/sleep.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::subtitles {
namespace {

// The temporary output's file, created empty: the folder and the name's
// start are those of temp_output_path.
std::string create_temp_output(std::string_view output_path, std::string_view suffix, const fs::NameDraw& draw) {
  const std::string absolute = paths::abspath(output_path);
  const std::string folder = paths::dirname(absolute);
  // For "/videos/final.mp4" this is "_final_". The sweep and the new name must share it, or
  // leftovers of this target would not be recognised.
  const std::string own_prefix = "_" + paths::splitext(paths::basename(absolute)).first + "_";
  cleanup::sweep_orphans(folder, own_prefix, {suffix});
  std::string path;
  try {
    path = fs::make_temp_file(folder, cleanup::scratch_prefix(own_prefix), suffix, draw);
  } catch (const std::system_error& e) {
    // Rebuilds the error around the folder, as the drawn file name would mean nothing to the
    // reader.
    throw os_error_from(e, folder);
  }
  ::chmod(path.c_str(), static_cast<mode_t>(fs::default_file_mode()));
  return path;
}

}  // namespace

std::string temp_output_path(std::string_view output_path, std::string_view suffix) {
  const std::string absolute = paths::abspath(output_path);
  const std::string folder = paths::dirname(absolute);
  const std::string stem = paths::splitext(paths::basename(absolute)).first;
  return paths::join(folder, "_" + stem + std::string(suffix));
}

const ReplaceEffects& system_replace_effects() {
  static const ReplaceEffects effects{
      [](const std::string& src, const std::string& dst) {
        // errno is read directly after the failed call, before anything else can overwrite it.
        return std::rename(src.c_str(), dst.c_str()) == 0 ? 0 : errno;
      },
      [](double seconds) { sleep_seconds(seconds); },
  };
  return effects;
}

bool replace_with_retry(const std::string& src, const std::string& dst, std::string_view label,
                        const ReplaceEffects& effects) {
  constexpr int attempts = 6;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    const int err = effects.rename(src, dst);
    if (err == 0) return true;
    runtime::print_line("[" + std::string(label) + "] Output file busy, retrying (" + std::to_string(attempt) + "/" +
               std::to_string(attempts) + ") ... " + text::one_line(os_error_text(err, src, dst)));
    // The waits grow from 0.5 to 3 seconds; the last one follows the sixth failure, just before
    // giving up.
    effects.sleep(0.5 * attempt);
  }
  throw OutputFileBusy();
}

bool is_output_busy(const std::exception& e) noexcept {
  if (dynamic_cast<const OutputFileBusy*>(&e)) return true;
  // Catches errors of other types that quote the busy message in their own text.
  return std::string_view(e.what()).find(media::OUTPUT_FILE_BUSY_MESSAGE) != std::string_view::npos;
}

TempOutput::TempOutput(std::string_view output_path, std::string_view suffix, const fs::NameDraw& draw)
    : guard_(create_temp_output(output_path, suffix, draw)) {}

void TempOutput::publish(const std::string& output_path, std::string_view label, const ReplaceEffects& effects) {
  replace_with_retry(guard_.path(), output_path, label, effects);
  // Reached only when the move succeeded. Releasing earlier would leave the file behind if the
  // move threw.
  guard_.release();
}

}  // namespace tvl::subtitles
