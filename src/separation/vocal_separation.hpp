#pragma once
// Vocal separation: a recording (or any media file whose audio ffmpeg can
// take) into a vocal and an instrumental track, 16-bit 44.1 kHz stereo WAV
// files named by the content key of the input, which double as the result
// cache. A SeparationConfig names the model, the GPU choice and the folders;
// make_vocal_separator makes the engine of a configuration, and its one call
// is separate(). Inference sessions are kept for the life of the process,
// one per (model path, GPU choice).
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
#include "separation/vocal_model.hpp"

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

// What a separator is made from.
struct SeparationConfig {
  std::optional<std::string> model;  // the model's file name; none: kDefaultModel
  bool use_gpu = true;               // try the GPU provider first
  std::string output_dir;            // the tracks and converted inputs: the result cache
  std::string model_dir;             // where models are kept; "": default_model_dir()

  std::string model_name() const;
  // The model's row in `source`; RuntimeError "不支持的模型: " + name when
  // the table has none.
  const ModelEntry& validate(const ModelSource& source) const;
  // The configuration's log line: "[VocalSep] 模型: " + the model's name.
  std::string describe() const;
};

// A separation engine.
class VocalSeparator {
 public:
  virtual ~VocalSeparator() = default;
  // The tracks of `input_audio`: the cached pair when both files exist and
  // are not empty, else a fresh separation (the configuration is validated
  // once the cache has missed).
  virtual SeparationResult separate(const std::string& input_audio) = 0;
};

// The engine of `config`: sessions through `runtime`, models from `source`
// (none: model_source()).
std::unique_ptr<VocalSeparator> make_vocal_separator(SeparationConfig config, InferenceRuntime runtime = onnx_runtime(),
                                                     const ModelSource* source = nullptr);

// One separation as a value that callers take (the daemon, recognition):
// the engine of `config` on `input_audio`.
using Separator = std::function<SeparationResult(const SeparationConfig& config, const std::string& input_audio)>;

// One separation with a fresh engine of the default runtime and source.
SeparationResult separate_vocals(const std::string& input_audio, const std::string& output_dir,
                                 const std::optional<std::string>& model_name = std::nullopt, bool use_gpu = true);

#ifdef TVL_TEST_SEAMS
// Test builds only: an empty session cache.
void clear_session_cache_for_tests();
#endif

}  // namespace tvl::separation
