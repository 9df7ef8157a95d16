#pragma once
// The one entry point of vocal separation: a recording (or any media file
// whose audio ffmpeg can take) into a vocal and an instrumental track,
// 16-bit 44.1 kHz stereo WAV files named by the content key of the input,
// which double as the result cache. Inference sessions are kept for the life
// of the process, one per (model path, GPU choice).
//
// Log lines go to standard output ("[VocalSep] ..."); every failure is
// thrown with its message (file system, ffmpeg, audio library, runtime,
// provisioning). Main thread only: nothing here is locked.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "separation/ort_session.hpp"

namespace tvl::separation {

struct SeparationResult {
  std::string vocals;
  std::string instrumental;
  Json duration_sec;  // seconds rounded to 2 decimals; the integer 0 when a cached header cannot be read
  std::string device;  // "GPU", "CPU" or "CACHE"
  double elapsed_sec = 0.0;
  // The record as JSON members in its order.
  Json to_json() const;
};

// MD5 (32 lower-case hex digits) of the size as decimal text followed by
// the first 1,048,576 bytes of the file.
std::string cache_key(const std::string& path);

// The file extensions read without conversion (lower case, with the dot).
bool read_directly(const std::string& extension);

SeparationResult separate_vocals(const std::string& input_audio, const std::string& output_dir,
                                 const std::optional<std::string>& model_name = std::nullopt, bool use_gpu = true);

// A loaded model as the driver uses it.
class LoadedModel {
 public:
  virtual ~LoadedModel() = default;
  virtual const std::vector<std::string>& providers() const = 0;
  virtual Tensor run(const float* batch, const std::vector<std::int64_t>& shape) = 0;
};

// How sessions are made: the providers the runtime offers, and a session on
// a model file with the given settings.
struct InferenceRuntime {
  std::function<std::vector<std::string>()> providers;
  std::function<std::unique_ptr<LoadedModel>(const std::string& model_path, const SessionSettings&)> open;
};
// ONNX Runtime.
InferenceRuntime onnx_runtime();

#ifdef TVL_TEST_SEAMS
// Test builds only: another runtime (none: ONNX Runtime again) and an empty
// session cache.
void set_inference_runtime_for_tests(std::optional<InferenceRuntime> runtime);
void clear_session_cache_for_tests();
#endif

}  // namespace tvl::separation
