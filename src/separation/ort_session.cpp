// The C API table of ONNX Runtime is an array of function pointers whose
// order is fixed across releases; the slots below are the ones we call,
// with their signatures written out (opaque handles as void*).
#include "separation/ort_session.hpp"

#include <mutex>

#include "platform/errors.hpp"
#include "platform/onnxruntime.hpp"

namespace tvl::separation {
namespace {

using Status = void*;

// Slot numbers of the OrtApi table.
enum Slot : std::size_t {
  kGetErrorMessage = 2,
  kCreateEnv = 3,
  kCreateSession = 7,
  kRun = 9,
  kCreateSessionOptions = 10,
  kSetSessionLogSeverityLevel = 22,
  kSessionGetOutputCount = 31,
  kSessionGetOutputName = 37,
  kCreateTensorWithDataAsOrtValue = 49,
  kGetTensorMutableData = 51,
  kGetTensorElementType = 60,
  kGetDimensionsCount = 61,
  kGetDimensions = 62,
  kGetTensorTypeAndShape = 65,
  kCreateCpuMemoryInfo = 69,
  kAllocatorFree = 76,
  kGetAllocatorWithDefaultOptions = 78,
  kReleaseEnv = 92,
  kReleaseStatus = 93,
  kReleaseMemoryInfo = 94,
  kReleaseSession = 95,
  kReleaseValue = 96,
  kReleaseTensorTypeAndShapeInfo = 99,
  kReleaseSessionOptions = 100,
  kGetAvailableProviders = 125,
  kReleaseAvailableProviders = 126,
  kSessionOptionsAppendExecutionProvider = 216,
};

constexpr int kElementFloat = 1;     // ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT
constexpr int kArenaAllocator = 1;   // OrtArenaAllocator
constexpr int kMemTypeDefault = 0;   // OrtMemTypeDefault
constexpr int kLoggingWarning = 2;   // ORT_LOGGING_LEVEL_WARNING

template <typename Fn>
Fn slot(Slot index) {
  const auto* table = static_cast<void* const*>(ort::runtime().api);
  return reinterpret_cast<Fn>(table[index]);
}

// Throws the runtime's message of a failed call (and releases the status).
void check(Status status) {
  if (!status) return;
  std::string message = slot<const char* (*)(Status)>(kGetErrorMessage)(status);
  slot<void (*)(Status)>(kReleaseStatus)(status);
  throw RuntimeError(message);
}

// The process-wide environment, made once.
void* environment() {
  static std::mutex mutex;
  static void* env = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!env) check(slot<Status (*)(int, const char*, void**)>(kCreateEnv)(kLoggingWarning, "tovalin", &env));
  return env;
}

// The short name that the generic append call takes for a provider.
std::string append_name(const std::string& provider) {
  const std::string suffix = "ExecutionProvider";
  if (provider.size() > suffix.size() && provider.compare(provider.size() - suffix.size(), suffix.size(), suffix) == 0)
    return provider.substr(0, provider.size() - suffix.size());
  return provider;
}

struct OptionsHolder {
  void* p = nullptr;
  ~OptionsHolder() {
    if (p) slot<void (*)(void*)>(kReleaseSessionOptions)(p);
  }
};

struct ValueHolder {
  void* p = nullptr;
  ~ValueHolder() {
    if (p) slot<void (*)(void*)>(kReleaseValue)(p);
  }
};

struct MemoryInfoHolder {
  void* p = nullptr;
  ~MemoryInfoHolder() {
    if (p) slot<void (*)(void*)>(kReleaseMemoryInfo)(p);
  }
};

struct ShapeInfoHolder {
  void* p = nullptr;
  ~ShapeInfoHolder() {
    if (p) slot<void (*)(void*)>(kReleaseTensorTypeAndShapeInfo)(p);
  }
};

}  // namespace

std::vector<std::string> available_providers() {
  char** names = nullptr;
  int count = 0;
  check(slot<Status (*)(char***, int*)>(kGetAvailableProviders)(&names, &count));
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) out.emplace_back(names[i]);
  check(slot<Status (*)(char**, int)>(kReleaseAvailableProviders)(names, count));
  return out;
}

Session::Session(const std::string& model_path, const SessionSettings& settings) {
  void* env = environment();
  OptionsHolder options;
  check(slot<Status (*)(void**)>(kCreateSessionOptions)(&options.p));
  check(slot<Status (*)(void*, int)>(kSetSessionLogSeverityLevel)(options.p, settings.log_severity));
  for (const auto& choice : settings.providers) {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : choice.options) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    using AppendFn = Status (*)(void*, const char*, const char* const*, const char* const*, std::size_t);
    Status status = slot<AppendFn>(kSessionOptionsAppendExecutionProvider)(
        options.p, append_name(choice.name).c_str(), keys.data(), values.data(), keys.size());
    if (status) {
      slot<void (*)(Status)>(kReleaseStatus)(status);  // not usable here: the session runs without it
      continue;
    }
    providers_.push_back(choice.name);
  }
  providers_.push_back("CPUExecutionProvider");
  check(slot<Status (*)(void*, const char*, void*, void**)>(kCreateSession)(env, model_path.c_str(), options.p,
                                                                         &session_));
  try {
    std::size_t count = 0;
    check(slot<Status (*)(void*, std::size_t*)>(kSessionGetOutputCount)(session_, &count));
    void* allocator = nullptr;
    check(slot<Status (*)(void**)>(kGetAllocatorWithDefaultOptions)(&allocator));
    for (std::size_t i = 0; i < count; ++i) {
      char* name = nullptr;
      check(slot<Status (*)(void*, std::size_t, void*, char**)>(kSessionGetOutputName)(session_, i, allocator, &name));
      output_names_.emplace_back(name);
      check(slot<Status (*)(void*, void*)>(kAllocatorFree)(allocator, name));
    }
    if (output_names_.empty()) throw RuntimeError("the model has no outputs: " + model_path);
  } catch (...) {
    slot<void (*)(void*)>(kReleaseSession)(session_);
    throw;
  }
}

Session::~Session() {
  if (session_) slot<void (*)(void*)>(kReleaseSession)(session_);
}

Tensor Session::run_first_output(const std::string& input_name, const float* data,
                                 const std::vector<std::int64_t>& shape) const {
  std::size_t elements = 1;
  for (auto d : shape) elements *= static_cast<std::size_t>(d);
  MemoryInfoHolder memory;
  check(slot<Status (*)(int, int, void**)>(kCreateCpuMemoryInfo)(kArenaAllocator, kMemTypeDefault, &memory.p));
  ValueHolder input;
  using CreateTensorFn = Status (*)(const void*, void*, std::size_t, const std::int64_t*, std::size_t, int, void**);
  check(slot<CreateTensorFn>(kCreateTensorWithDataAsOrtValue)(memory.p, const_cast<float*>(data),
                                                             elements * sizeof(float), shape.data(), shape.size(),
                                                             kElementFloat, &input.p));
  std::vector<const char*> out_names;
  for (const auto& n : output_names_) out_names.push_back(n.c_str());
  std::vector<void*> outputs(out_names.size(), nullptr);
  const char* in_name = input_name.c_str();
  const void* in_value = input.p;
  using RunFn = Status (*)(void*, const void*, const char* const*, const void* const*, std::size_t,
                           const char* const*, std::size_t, void**);
  Status status = slot<RunFn>(kRun)(session_, nullptr, &in_name, &in_value, 1, out_names.data(), out_names.size(),
                                    outputs.data());
  std::vector<ValueHolder> held(outputs.size());
  for (std::size_t i = 0; i < outputs.size(); ++i) held[i].p = outputs[i];
  check(status);

  ShapeInfoHolder info;
  check(slot<Status (*)(const void*, void**)>(kGetTensorTypeAndShape)(held[0].p, &info.p));
  int type = 0;
  check(slot<Status (*)(const void*, int*)>(kGetTensorElementType)(info.p, &type));
  if (type != kElementFloat) throw RuntimeError("the model's first output is not a float tensor");
  std::size_t rank = 0;
  check(slot<Status (*)(const void*, std::size_t*)>(kGetDimensionsCount)(info.p, &rank));
  Tensor out;
  out.shape.assign(rank, 0);
  check(slot<Status (*)(const void*, std::int64_t*, std::size_t)>(kGetDimensions)(info.p, out.shape.data(), rank));
  std::size_t count = 1;
  for (auto d : out.shape) count *= static_cast<std::size_t>(d < 0 ? 0 : d);
  void* raw = nullptr;
  check(slot<Status (*)(void*, void**)>(kGetTensorMutableData)(held[0].p, &raw));
  const float* values = static_cast<const float*>(raw);
  out.data.assign(values, values + count);
  return out;
}

}  // namespace tvl::separation
