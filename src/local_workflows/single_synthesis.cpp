/*
 * Synthesises one line of speech in the voice of a reference clip. The clip is either a fixed file
 * supplied with the request or a stretch cut from the input media next to the output file.
 * ReferenceClip records which of the two it is, so that a cut clip is deleted at the end and a
 * fixed one stays. Its path goes to the engine with the text, so the clip has to exist until
 * synthesize returns.
 */
#include "local_workflows/single_synthesis.hpp"

#include <memory>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "providers/local/errors.hpp"
#include "tts/engine.hpp"
#include "tts/reference_audio.hpp"

namespace tvl::local_workflows {
namespace {

constexpr std::uint64_t kMinFixedReferenceBytes = 1000;  // 1000 bytes or fewer is refused

// The reference clip of one call, removed afterwards when the call cut it.
struct ReferenceClip {
  std::optional<std::string> path;
  bool owned = false;

  // Runs on an exception from the engine too, so a failed synthesis leaves no cut clip behind.
  ~ReferenceClip() {
    if (owned && path) fs::remove_file(*path);
  }
};

void choose_reference(const LocalSingleTtsRequest& request, ReferenceClip& files, std::string& prompt_text) {
  if (request.fixed_reference_audio && !request.fixed_reference_audio->empty()) {
    const std::optional<fs::Stat> st = fs::stat(*request.fixed_reference_audio);
    if (!st || !st->is_regular || st->size <= kMinFixedReferenceBytes) {
      throw providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "工程固定参考音频不存在或无效。");
    }
    files.path = *request.fixed_reference_audio;
    // The text passed in belongs to another clip than the fixed one, so it must not reach the
    // engine.
    prompt_text.clear();
    return;
  }
  files.path = extract_local_reference_audio(request.input_path, request.output_path, request.start, request.duration);
  // Set right after the cut, so the destructor removes the clip from here on.
  files.owned = files.path.has_value();
  if (!files.path) {
    throw providers::local::LocalProviderError(providers::local::LOCAL_CAPABILITY_MISMATCH, "本地克隆配音缺少参考音频范围。");
  }
}

}  // namespace

// out/dub_3.wav gives out/dub_3_local_ref.wav, so tasks whose output names differ before the
// extension do not overwrite each other's clip.
std::string local_reference_clip_path(const std::string& output_path) {
  return paths::splitext(output_path).first + "_local_ref.wav";
}

std::optional<std::string> extract_local_reference_audio(const std::optional<std::string>& input_path,
                                                         const std::string& output_path,
                                                         std::optional<double> start,
                                                         std::optional<double> duration) {
  // No value means there is no range to cut, which choose_reference reports as a capability
  // mismatch. A range that is there but cannot be cut throws below as invalid input.
  if (!input_path || input_path->empty() || !start || !duration || *duration <= 0) return std::nullopt;
  const std::string clip = local_reference_clip_path(output_path);
  if (!tts::extract_reference_audio(paths::abspath(*input_path), *start, *duration,
                                    paths::abspath(clip))) {
    throw providers::local::LocalProviderError(providers::local::LOCAL_INPUT_INVALID, "无法从原视频提取本地配音参考音频。");
  }
  return clip;
}

void run_local_single_tts(const providers::local::LocalProviderConfig& config, const LocalSingleTtsRequest& request) {
  fs::prepare_output_target(request.output_path);  // before any reference is cut or any request made
  const std::unique_ptr<tts::SynthesisEngine> engine =
      tts::make_synthesis_engine(tts::SynthesisConfig{std::nullopt, std::make_shared<const providers::local::LocalProviderConfig>(config)});
  // Declared in this scope so that the clip outlives the synthesize call at the end.
  ReferenceClip reference;
  std::string prompt_text = request.prompt_text;
  choose_reference(request, reference, prompt_text);
  tts::SynthesisCall call;
  call.text = request.text;
  call.output_path = request.output_path;
  call.language = request.language;
  call.prompt_text = prompt_text;
  call.prompt_audio_path = reference.path;
  engine->synthesize(call);
}

}  // namespace tvl::local_workflows
