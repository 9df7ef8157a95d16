#include "platform/onnxruntime.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::ort {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string executable_dir() {
  try {
    return paths::executable_dir();
  } catch (const std::exception&) {
    return "";
  }
}

std::mutex g_mutex;
std::unique_ptr<Runtime> g_runtime;

}  // namespace

std::vector<std::string> library_candidates() {
  std::string explicit_path = env_or_empty("TVL_ONNXRUNTIME_LIB");
  if (!text::strip(explicit_path).empty()) return {explicit_path};

  std::vector<std::string> out;
  std::string exe_dir = executable_dir();
  if (!exe_dir.empty()) out.push_back(paths::join(exe_dir, kLibrarySoname));

  std::string deps = env_or_empty("TVL_DEPS_DIR");
  if (deps.empty()) {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) deps = paths::join(home, ".cache/tovalin-deps");
  }
  if (!deps.empty()) {
    out.push_back(paths::join(paths::join(deps, std::string("onnxruntime-") + kInstalledVersion),
                              kLibrarySoname));
  }
  out.push_back(kLibrarySoname);
  return out;
}

Runtime load_library(const std::string& path) {
  // The runtime's own usage telemetry stays off: it would write a database
  // under the home folder and logs into the temporary folder, and send
  // reports to its maker's collector, none of which this program asks for.
  ::setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  ::dlerror();
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    throw RuntimeError("cannot load ONNX Runtime from " + path + ": " +
                       (why ? why : "unknown loader error"));
  }
  auto fail = [&](const std::string& why) -> RuntimeError {
    ::dlclose(handle);
    return RuntimeError("unusable ONNX Runtime at " + path + ": " + why);
  };
  ::dlerror();
  void* sym = ::dlsym(handle, "OrtGetApiBase");
  if (!sym) throw fail("no OrtGetApiBase symbol");
  using GetApiBaseFn = const OrtApiBase* (*)();
  auto get_api_base = reinterpret_cast<GetApiBaseFn>(sym);
  const OrtApiBase* base = get_api_base();
  if (!base || !base->GetApi || !base->GetVersionString) throw fail("OrtGetApiBase returned nothing");
  const char* version = base->GetVersionString();
  if (!version || !*version) throw fail("no version string");
  const void* api = base->GetApi(kOrtApiVersion);
  if (!api) {
    throw fail(std::string("runtime ") + version + " does not serve API version " +
               std::to_string(kOrtApiVersion));
  }
  Runtime rt;
  rt.library_path = path;
  rt.version = version;
  rt.api_base = base;
  rt.api = api;
  rt.handle = handle;
  return rt;
}

Runtime locate() {
  std::string reasons;
  for (const auto& candidate : library_candidates()) {
    try {
      return load_library(candidate);
    } catch (const std::exception& e) {
      if (!reasons.empty()) reasons += "; ";
      reasons += e.what();
    }
  }
  throw RuntimeError("ONNX Runtime is not available (" + reasons + ")");
}

const Runtime& runtime() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_runtime) g_runtime = std::make_unique<Runtime>(locate());
  return *g_runtime;
}

bool available(std::string* error) {
  try {
    runtime();
    return true;
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    return false;
  }
}

}  // namespace tvl::ort
