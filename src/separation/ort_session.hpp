#pragma once
// Inference sessions of ONNX Runtime through the C API table of the
// run-time binding (platform/onnxruntime.hpp). One process-wide environment
// (log severity "warning"), created on first use; sessions are owned by
// their Session object. Every failure of the runtime is thrown as
// tvl::RuntimeError carrying the runtime's own message.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "separation/tensor.hpp"

namespace tvl::separation {

// The execution providers that the installed runtime offers, in its order
// (e.g. "CPUExecutionProvider").
std::vector<std::string> available_providers();

// One provider to append before the CPU provider, with its options.
struct ProviderChoice {
  std::string name;  // as the runtime lists it, e.g. "CoreMLExecutionProvider"
  std::vector<std::pair<std::string, std::string>> options;
};

struct SessionSettings {
  int log_severity = 2;                  // warnings and above
  std::vector<ProviderChoice> providers; // tried in order; the CPU provider always follows
};

class Session {
 public:
  // Loads the runtime when needed and opens the model file. Throws
  // RuntimeError when the runtime cannot be loaded or the model not opened.
  Session(const std::string& model_path, const SessionSettings& settings);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // The providers in use, in order: every appended provider that the
  // runtime accepted, then "CPUExecutionProvider".
  const std::vector<std::string>& providers() const { return providers_; }

  // Runs the model with one float input of the given name and shape
  // (`data` holds the product of `shape` elements) over every output;
  // returns the first output, which must be a float tensor.
  Tensor run_first_output(const std::string& input_name, const float* data,
                          const std::vector<std::int64_t>& shape) const;

 private:
  void* session_ = nullptr;
  std::vector<std::string> output_names_;
  std::vector<std::string> providers_;
};

}  // namespace tvl::separation
