#pragma once
// Finished videos are written under a temporary name beside their target and
// moved over it in one atomic rename. While another program holds the target
// the rename may fail for a moment: the move is tried 6 times, waiting
// 0.5 s x attempt after each failure (10.5 s at worst), printing
//   "[" + label + "] Output file busy, retrying (k/6) ... " + the OS error
// and then raising OutputFileBusy (OUTPUT_FILE_BUSY_MESSAGE, no detail).
// A missing source is not told apart from a busy target. The source is left
// where it was when the move gives up; removing it is the caller's business.
//
// The temporary output of a run (TempOutput) belongs to that run alone: its
// name holds the process id and a unique remainder, it is created
// exclusively, and it is removed on every way out (also when the run is
// cancelled) unless it was published. Nothing else beside the target is
// ever deleted, except the temporary outputs of the same target left by
// processes that are gone.
#include <functional>
#include <string>
#include <string_view>

#include "media/render_constants.hpp"
#include "platform/cleanup.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"

namespace tvl::subtitles {

namespace output_busy {
// The target stayed held by another program through every try; its text is
// the busy message alone. The class is named RuntimeError because trace
// lines name an error by its class alone, and this one is reported as the
// run-time error it is.
struct RuntimeError : tvl::RuntimeError {
  RuntimeError() : tvl::RuntimeError(std::string(media::OUTPUT_FILE_BUSY_MESSAGE)) {}
};
}  // namespace output_busy
using OutputFileBusy = output_busy::RuntimeError;

// Whether a failed merge ends in the busy outcome: the busy error itself, or
// any error whose text holds the busy message (the rule the merges answer
// by, so an error that carries a busy failure in its text counts too).
bool is_output_busy(const std::exception& e) noexcept;

// "/videos/final.mp4" -> "/videos/_final_render_tmp.mp4": the absolute,
// lexically normalised folder joined with "_" + stem + suffix (the suffix
// replaces the last extension; leading dots start none). Pure.
std::string temp_output_path(std::string_view output_path, std::string_view suffix = "_render_tmp.mp4");

// The two effects of the move, replaceable in tests: a rename that answers 0
// or an errno value, and a wait of some seconds.
struct ReplaceEffects {
  std::function<int(const std::string& src, const std::string& dst)> rename;
  std::function<void(double seconds)> sleep;
};
// rename(2) and a sleep of the calling thread.
const ReplaceEffects& system_replace_effects();

// Moves src over dst; true once it has.
bool replace_with_retry(const std::string& src, const std::string& dst, std::string_view label = "Output",
                        const ReplaceEffects& effects = system_replace_effects());

// Before any work on a target: the file layer's door out (a folder, a
// device node, a FIFO or a name ending in "/" refused with the OS error, the
// target's folder made).
using fs::prepare_output_target;

// A new, empty file beside output_path for this run's output:
// "_" + stem + "_" + pid + "_" + 8 unique characters + suffix, in the
// folder of temp_output_path, with the mode a new file normally gets.
// Creating it first sweeps that target's orphaned temporary outputs. The 8
// characters come from `draw` (replaceable in tests); an existing file of a
// drawn name is left as it is and another name is drawn.
// Throws OsError when it cannot be created.
class TempOutput {
 public:
  explicit TempOutput(std::string_view output_path, std::string_view suffix = "_render_tmp.mp4",
                      const fs::NameDraw& draw = fs::random_name_draw());
  const std::string& path() const noexcept { return guard_.path(); }
  // replace_with_retry of this file over output_path; afterwards it is the
  // target's and no longer this guard's. On an error the file stays here
  // (and goes with the guard).
  void publish(const std::string& output_path, std::string_view label,
               const ReplaceEffects& effects = system_replace_effects());

 private:
  cleanup::TempFileGuard guard_;
};

}  // namespace tvl::subtitles
