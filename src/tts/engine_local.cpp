// The user's local clone-capable service (protocol "tvl_tts_v1"): every
// language (the service resolves it), the reference clip sent as given, and
// in batches its own pool size without staggers. The
// service writes straight to the target when its reply format already is the
// target's format; otherwise to a temporary sibling that ffmpeg converts
// (reading only plain files: "-protocol_whitelist file") into another
// temporary sibling, moved over the target by one rename. Both temporary
// files are removed after success and failure alike, and a file already at
// the target is unchanged after a failure. Each call makes and closes its own
// adapter.
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include "media/tools.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "providers/local/errors.hpp"
#include "providers/local/openai_compatible.hpp"
#include "tts/engine.hpp"

namespace tvl::tts {
namespace {

// The folder of a target path ("." for a bare name).
std::string folder_of(const std::string& path) {
  const std::string dir = paths::dirname(path);
  return dir.empty() ? std::string(".") : dir;
}

// Creates a uniquely named empty file in `dir`, closes and deletes it, and
// returns the name for the next writer.
std::string reserve_name(const std::string& dir, const std::string& prefix, const std::string& suffix) {
  const std::string path = fs::make_temp_file(dir, prefix, suffix);
  fs::remove_file(path);
  return path;
}

// What one call made and has to clean up, in the order of removal.
struct CallFiles {
  providers::local::LocalOpenAIProvider* provider = nullptr;
  std::optional<std::string> provider_temp_path;
  std::optional<std::string> converted_temp_path;

  ~CallFiles() {
    try {
      if (provider) provider->close();
    } catch (...) {
    }
    if (provider_temp_path) fs::remove_file(*provider_temp_path);
    if (converted_temp_path) fs::remove_file(*converted_temp_path);
  }
};

// ffmpeg turns the service's reply into the target's format (chosen by the
// converted file's suffix), then the result replaces the target.
void convert_reply(const std::string& provider_file, const std::string& reply_format, const std::string& output_path,
                   CallFiles& files) {
  const std::string dir = folder_of(output_path);
  fs::make_dirs(dir);
  const std::string stem = paths::splitext(paths::basename(output_path)).first;
  files.converted_temp_path = reserve_name(dir, stem + "_converted_", paths::splitext(output_path).second);
  std::vector<std::string> args = {"-y"};
  if (reply_format == "pcm") args.insert(args.end(), {"-f", "s16le", "-ar", "24000", "-ac", "1"});
  args.insert(args.end(), {"-protocol_whitelist", "file", "-i", paths::abspath(provider_file),
                           paths::abspath(*files.converted_temp_path)});
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Discard;
  const proc::RunResult run = media::run_tool(media::tool_command(media::Tool::Ffmpeg, args), options);
  const std::optional<fs::Stat> st = fs::stat(*files.converted_temp_path);
  if (run.exit_code != 0 || !st || !st->is_regular) {
    throw providers::local::LocalProviderError(providers::local::LOCAL_RESPONSE_INVALID, "本地语音服务返回的音频无法转换为目标格式。");
  }
  if (std::rename(files.converted_temp_path->c_str(), output_path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), output_path);
  }
  files.converted_temp_path.reset();
}

class LocalEngine final : public SynthesisEngine {
 public:
  explicit LocalEngine(std::shared_ptr<const providers::local::LocalProviderConfig> config) : config_(std::move(config)) {}

  const char* name() const override { return "Local"; }
  std::optional<std::string> language_refusal(std::string_view) const override { return std::nullopt; }
  // No stagger and no speaker clips; the envelope's concurrency sizes the
  // pool, and the lines carry the record's text as it is.
  BatchPolicy batch_policy() const override {
    return BatchPolicy{0.0, std::nullopt, false, config_->max_concurrency, BatchEvents::Local};
  }

  bool synthesize(const SynthesisCall& call) const override {
    providers::local::LocalOpenAIProvider provider(*config_);
    CallFiles files;
    files.provider = &provider;
    const std::string target_suffix = [&] {
      std::string s = text::ascii_lower(paths::splitext(call.output_path).second);
      return s.empty() ? s : s.substr(1);
    }();
    const std::string reply_format =
        config_->response_format.empty() ? std::string("wav") : text::ascii_lower(config_->response_format);
    std::string provider_output = call.output_path;
    if (!target_suffix.empty() && target_suffix != reply_format) {
      const std::string dir = folder_of(call.output_path);
      const std::string stem = paths::splitext(paths::basename(call.output_path)).first;
      files.provider_temp_path = reserve_name(dir, stem + "_provider_", "." + reply_format);
      provider_output = *files.provider_temp_path;
    }
    provider.synthesize(call.text, provider_output, call.language, call.prompt_text.value_or(""),
                        call.prompt_audio_path);
    if (files.provider_temp_path) convert_reply(*files.provider_temp_path, reply_format, call.output_path, files);
    return true;
  }

 private:
  std::shared_ptr<const providers::local::LocalProviderConfig> config_;
};

}  // namespace

std::unique_ptr<SynthesisEngine> make_local_engine(const SynthesisConfig& config) {
  return std::make_unique<LocalEngine>(config.local);
}

}  // namespace tvl::tts
