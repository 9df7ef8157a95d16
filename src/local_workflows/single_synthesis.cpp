#include "local_workflows/single_synthesis.hpp"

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
#include "tts/reference_audio.hpp"

namespace tvl {
namespace {

constexpr std::uint64_t kMinFixedReferenceBytes = 1000;  // 1000 bytes or fewer is refused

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
struct SynthesisFiles {
  LocalOpenAIProvider* provider = nullptr;
  std::optional<std::string> provider_temp_path;
  std::optional<std::string> converted_temp_path;
  std::optional<std::string> reference_path;
  bool owns_reference_path = false;

  ~SynthesisFiles() {
    try {
      if (provider) provider->close();
    } catch (...) {
    }
    if (provider_temp_path) fs::remove_file(*provider_temp_path);
    if (converted_temp_path) fs::remove_file(*converted_temp_path);
    if (owns_reference_path && reference_path) fs::remove_file(*reference_path);
  }
};

void check_protocol(const LocalProviderConfig& config) {
  if (config.protocol != "tvl_tts_v1") {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地 TTS 仅支持具备参考音频克隆能力的 TVL TTS v1 协议。");
  }
}

void choose_reference(const LocalSingleTtsRequest& request, SynthesisFiles& files, std::string& prompt_text) {
  if (request.fixed_reference_audio && !request.fixed_reference_audio->empty()) {
    const std::optional<fs::Stat> st = fs::stat(*request.fixed_reference_audio);
    if (!st || !st->is_regular || st->size <= kMinFixedReferenceBytes) {
      throw LocalProviderError(LOCAL_INPUT_INVALID, "工程固定参考音频不存在或无效。");
    }
    files.reference_path = *request.fixed_reference_audio;
    prompt_text.clear();
    return;
  }
  files.reference_path =
      extract_local_reference_audio(request.input_path, request.output_path, request.start, request.duration);
  files.owns_reference_path = files.reference_path.has_value();
  if (!files.reference_path) {
    throw LocalProviderError(LOCAL_CAPABILITY_MISMATCH, "本地克隆配音缺少参考音频范围。");
  }
}

// ffmpeg turns the service's reply into the target's format (chosen by the
// converted file's suffix), then the result replaces the target.
void convert_reply(const std::string& provider_file, const std::string& reply_format, const std::string& output_path,
                   SynthesisFiles& files) {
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
    throw LocalProviderError(LOCAL_RESPONSE_INVALID, "本地语音服务返回的音频无法转换为目标格式。");
  }
  if (std::rename(files.converted_temp_path->c_str(), output_path.c_str()) != 0) {
    throw std::system_error(errno, std::generic_category(), output_path);
  }
  files.converted_temp_path.reset();
}

}  // namespace

std::string local_reference_clip_path(const std::string& output_path) {
  return paths::splitext(output_path).first + "_local_ref.wav";
}

std::optional<std::string> extract_local_reference_audio(const std::optional<std::string>& input_path,
                                                         const std::string& output_path,
                                                         std::optional<double> start,
                                                         std::optional<double> duration) {
  if (!input_path || input_path->empty() || !start || !duration || *duration <= 0) return std::nullopt;
  const std::string clip = local_reference_clip_path(output_path);
  if (!tts::extract_reference_audio(paths::abspath(*input_path), Json(*start), Json(*duration),
                                    paths::abspath(clip))) {
    throw LocalProviderError(LOCAL_INPUT_INVALID, "无法从原视频提取本地配音参考音频。");
  }
  return clip;
}

void run_local_single_tts(const LocalProviderConfig& config, const LocalSingleTtsRequest& request) {
  LocalOpenAIProvider provider(config);
  SynthesisFiles files;
  files.provider = &provider;

  check_protocol(config);
  std::string prompt_text = request.prompt_text;
  choose_reference(request, files, prompt_text);

  const std::string target_suffix = [&] {
    std::string s = text::ascii_lower(paths::splitext(request.output_path).second);
    return s.empty() ? s : s.substr(1);
  }();
  const std::string reply_format =
      config.response_format.empty() ? std::string("wav") : text::ascii_lower(config.response_format);

  std::string provider_output = request.output_path;
  if (!target_suffix.empty() && target_suffix != reply_format) {
    const std::string dir = folder_of(request.output_path);
    const std::string stem = paths::splitext(paths::basename(request.output_path)).first;
    files.provider_temp_path = reserve_name(dir, stem + "_provider_", "." + reply_format);
    provider_output = *files.provider_temp_path;
  }

  provider.synthesize(request.text, provider_output, request.language, prompt_text, files.reference_path);

  if (files.provider_temp_path) convert_reply(*files.provider_temp_path, reply_format, request.output_path, files);
}

}  // namespace tvl
