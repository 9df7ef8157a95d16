// The calls go through the typed slots of ONNX Runtime's C API table
// (platform/onnxruntime_api.hpp).
#include "separation/ort_session.hpp"

#include <mutex>

#include "platform/errors.hpp"
#include "platform/onnxruntime.hpp"

namespace tvl::separation {
namespace {

using ort::Status;

constexpr int kElementFloat = 1;     // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
constexpr int kArenaAllocator = 1;   // OrtArenaAllocator
constexpr int kMemTypeDefault = 0;   // OrtMemTypeDefault
constexpr int kLoggingWarning = 2;   // ORT_LOGGING_LEVEL_WARNING

// The slots of the process-wide runtime.
const ort::Api& api() { return ort::runtime().functions; }

// Throws the runtime's message of a failed call (and releases the status).
void check(Status status) {
  // The C API reports success as a null status.
  if (!status) return;
  // The message text belongs to the status, so it is copied into a string before the status is
  // released.
  std::string message = api().GetErrorMessage(status);
  api().ReleaseStatus(status);
  throw RuntimeError(message);
}

// The process-wide environment, made once.
void* environment() {
  static std::mutex mutex;
  static void* env = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  // Created under the lock so that two first sessions cannot both make one. A failure throws, and
  // a later call tries again while env is still null.
  if (!env) check(api().CreateEnv(kLoggingWarning, "tovalin", &env));
  return env;
}

// The short name that the generic append call takes for a provider.
std::string append_name(const std::string& provider) {
  const std::string suffix = "ExecutionProvider";
  // "CoreMLExecutionProvider" becomes "CoreML". A name without the suffix, or one that is nothing
  // but the suffix, is passed on unchanged.
  if (provider.size() > suffix.size() && provider.compare(provider.size() - suffix.size(), suffix.size(), suffix) == 0)
    return provider.substr(0, provider.size() - suffix.size());
  return provider;
}

// The holders release their handle when the scope ends, also when check throws halfway. They start
// out null, so one whose filling call failed releases nothing. Copying a filled holder would
// release the handle twice.
struct OptionsHolder {
  void* p = nullptr;
  ~OptionsHolder() {
    if (p) api().ReleaseSessionOptions(p);
  }
};

struct ValueHolder {
  void* p = nullptr;
  ~ValueHolder() {
    if (p) api().ReleaseValue(p);
  }
};

struct MemoryInfoHolder {
  void* p = nullptr;
  ~MemoryInfoHolder() {
    if (p) api().ReleaseMemoryInfo(p);
  }
};

struct ShapeInfoHolder {
  void* p = nullptr;
  ~ShapeInfoHolder() {
    if (p) api().ReleaseTensorTypeAndShapeInfo(p);
  }
};

}  // namespace

std::vector<std::string> available_providers() {
  char** names = nullptr;
  int count = 0;
  check(api().GetAvailableProviders(&names, &count));
  std::vector<std::string> out;
  // The names are copied because the runtime's array is given back right after the loop.
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  check(api().ReleaseAvailableProviders(names, count));
  return out;
}

Session::Session(const std::string& model_path, const SessionSettings& settings) {
  void* env = environment();
  OptionsHolder options;
  check(api().CreateSessionOptions(&options.p));
  check(api().SetSessionLogSeverityLevel(options.p, settings.log_severity));
  for (const auto& choice : settings.providers) {
    // These arrays only point into the strings of `settings`; both are built in the same order, so
    // that keys[i] belongs to values[i].
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : choice.options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    Status status = api().SessionOptionsAppendExecutionProvider(
        options.p, append_name(choice.name).c_str(), keys.data(), values.data(), keys.size());
    if (status) {
      api().ReleaseStatus(status);  // not usable here: the session runs without it
      continue;
    }
    // Keeps the full name, not the short one used for the append call, so that providers() matches
    // the names the runtime lists.
    providers_.push_back(choice.name);
  }
  // No append call is made for this one: ONNX Runtime adds its CPU provider to a session by
  // itself.
  providers_.push_back("CPUExecutionProvider");
  check(api().CreateSession(env, model_path.c_str(), options.p, &session_));
  // The destructor does not run for an object whose constructor throws, so a failure from here on
  // must release the session by hand.
  try {
    std::size_t count = 0;
    check(api().SessionGetOutputCount(session_, &count));
    void* allocator = nullptr;
    check(api().GetAllocatorWithDefaultOptions(&allocator));
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      check(api().SessionGetOutputName(session_, i, allocator, &name));
      // The runtime allocated the name, so it is copied first and then returned through the same
      // allocator.
      output_names_.emplace_back(name);
      check(api().AllocatorFree(allocator, name));
    }
    if (output_names_.empty()) throw RuntimeError("the model has no outputs: " + model_path);
  } catch (...) {
    api().ReleaseSession(session_);
    throw;
  }
}

Session::~Session() {
  if (session_) api().ReleaseSession(session_);
}

Tensor Session::run_first_output(const std::string& input_name, const float* data,
                                 const std::vector<std::int64_t>& shape) const {
  // A shape of 1 × 4 × 2048 × 256 gives 2097152 elements, hence 8388608 bytes of floats.
  std::size_t elements = 1;
  for (auto d : shape) elements *= static_cast<std::size_t>(d);
  MemoryInfoHolder memory;
  check(api().CreateCpuMemoryInfo(kArenaAllocator, kMemTypeDefault, &memory.p));
  ValueHolder input;
  // The tensor is laid over the caller's memory without a copy, so `data` must stay valid until
  // Run has returned. The const_cast is there because the API takes a plain pointer.
  check(api().CreateTensorWithDataAsOrtValue(memory.p, const_cast<float*>(data), elements * sizeof(float),
                                             shape.data(), shape.size(), kElementFloat, &input.p));
  std::vector<const char*> out_names;
  for (const auto& n : output_names_) out_names.push_back(n.c_str());
  // Null entries ask the runtime to allocate the output values itself.
  std::vector<void*> outputs(out_names.size(), nullptr);
  const char* in_name = input_name.c_str();
  const void* in_value = input.p;
  Status status =
      api().Run(session_, nullptr, &in_name, &in_value, 1, out_names.data(), out_names.size(), outputs.data());
  // The outputs go into holders before the status is checked, so that whatever a failed run left
  // in the array is released too.
  std::vector<ValueHolder> held(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) held[i].p = outputs[i];
  check(status);

  ShapeInfoHolder info;
  check(api().GetTensorTypeAndShape(held[0].p, &info.p));
  int type = 0;
  check(api().GetTensorElementType(info.p, &type));
  // Checked before the raw data is read as floats below.
  if (type != kElementFloat) throw RuntimeError("the model's first output is not a float tensor");
  std::size_t rank = 0;
  check(api().GetDimensionsCount(info.p, &rank));
  Tensor out;
  out.shape.assign(rank, 0);
  check(api().GetDimensions(info.p, out.shape.data(), rank));
  std::size_t count = 1;
  // A dimension below zero counts as zero elements, while a scalar output with no dimensions
  // counts as one.
  for (auto d : out.shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
  void* raw = nullptr;
  check(api().GetTensorMutableData(held[0].p, &raw));
  const float* values = static_cast<const float*>(raw);
  // Copied out because the output value is released when this function returns.
  out.data.assign(values, values + count);
  return out;
}

}  // namespace tvl::separation
