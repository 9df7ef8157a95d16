#pragma once
// Run-time binding of the ONNX Runtime C API: the shared library is opened
// with dlopen and entered through its one exported symbol, OrtGetApiBase.
// Nothing of the library is linked at build time. The slots of its C API
// table that we call are listed, with their signatures, in
// platform/onnxruntime_api.hpp; a library too old for one of them is refused
// when it is loaded.
//
// Library lookup, first hit wins:
//   1. $TVL_ONNXRUNTIME_LIB when set and not blank (then only that path);
//   2. libonnxruntime.so.1 next to the running executable;
//   3. ${TVL_DEPS_DIR:-$HOME/.cache/tovalin-deps}/onnxruntime-1.30.0/libonnxruntime.so.1;
//   4. the plain soname libonnxruntime.so.1 (the dynamic loader's search).
#include <cstdint>
#include <string>
#include <vector>

#include "platform/onnxruntime_api.hpp"

namespace tvl::ort {

inline constexpr const char* kLibrarySoname = "libonnxruntime.so.1";
inline constexpr const char* kInstalledVersion = "1.30.0";
// The OrtApi version that we ask for (every runtime from 1.17 on serves it).
inline constexpr std::uint32_t kOrtApiVersion = 17;

// The layout of the structure that OrtGetApiBase returns.
struct OrtApiBase {
  const void* (*GetApi)(std::uint32_t version);
  const char* (*GetVersionString)();
};

struct Runtime {
  std::string library_path;    // the candidate that loaded
  std::string version;         // GetVersionString()
  const OrtApiBase* api_base = nullptr;
  const void* api = nullptr;   // GetApi(kOrtApiVersion), the OrtApi table
  Api functions;               // the table's slots that we call
  void* handle = nullptr;      // dlopen handle; never closed
};

// The candidates in lookup order (see above).
std::vector<std::string> library_candidates();

// Why a runtime that reports `version` (GetVersionString, "1.N.x": API
// version N) cannot serve every slot of the table: the first slot added
// after its API version, named with the versions; empty when it serves them
// all (also for a version of another form: the runtime has then served
// kOrtApiVersion, which holds every slot).
std::string slot_shortfall(const std::string& version);

// Opens `path` and checks it: OrtGetApiBase present, a version string, an
// OrtApi for kOrtApiVersion, and no slot of the table newer than the version
// (slot_shortfall). Throws tvl::RuntimeError naming the path and the
// loader's reason. A successfully opened library stays loaded.
Runtime load_library(const std::string& path);

// One uncached lookup: the first candidate that loads. Throws
// tvl::RuntimeError listing every failed candidate.
Runtime locate();

// The process-wide runtime: the first candidate that loads, loaded once
// (thread-safe). Throws tvl::RuntimeError listing every failed candidate; a
// failed lookup is tried again on the next call.
const Runtime& runtime();

// True when runtime() succeeds; the reason otherwise goes to *error.
bool available(std::string* error = nullptr);

}  // namespace tvl::ort
