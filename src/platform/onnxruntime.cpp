/*
 * Finds, opens and checks the ONNX Runtime shared library at run time, then shares one loaded
 * instance. library_candidates lists the paths to try, load_library opens and checks one, and
 * locate walks the list until one passes, gathering the reasons of those that failed. runtime()
 * keeps the first success in g_runtime under g_mutex, and available() turns its exception into a
 * bool and a text.
 */
#include "platform/onnxruntime.hpp"

#include <dlfcn.h>

#include <charconv>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/errors.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::ort {
namespace {

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A failure to find the executable becomes an empty text, so library_candidates leaves that
// candidate out instead of ending the whole lookup.
std::string executable_dir() {
  try {
    return paths::executable_dir();
  } catch (const std::exception&) {
    return "";
  }
}

std::mutex g_mutex;
std::unique_ptr<Runtime> g_runtime;

// Every slot of the table is served by the API version that we ask for.
constexpr bool slots_within_requested_version() {
  for (const SlotInfo& slot : kSlots) {
    if (slot.since > kOrtApiVersion) return false;
  }
  return true;
}
// Checked at compile time: the highest `since` in the table is 12 against a requested version of
// 17, so adding a slot with `since` 18 stops the build.
static_assert(slots_within_requested_version(), "a slot of the OrtApi table is newer than kOrtApiVersion");

// The API version of a "1.N..." version text: N; none for another form.
std::optional<std::uint32_t> api_version_of(const std::string& version) {
  if (version.rfind("1.", 0) != 0) return std::nullopt;
  const char* const last = version.data() + version.size();
  std::uint32_t n = 0;
  // from_chars stops at the first non-digit: "1.17.3" gives 17 with `end` on the second dot, while
  // "1." and "1.17-rc" give none.
  const auto [end, error] = std::from_chars(version.data() + 2, last, n);
  if (error != std::errc() || (end != last && *end != '.')) return std::nullopt;
  return n;
}

// The slots of the table, typed, from the OrtApi table `api`.
Api functions_of(const void* api) {
  // The table is read as a flat array of pointers, so a wrong index or signature in TVL_ORT_SLOTS
  // still compiles and then calls the wrong function.
  const auto* table = static_cast<void* const*>(api);
  Api functions;
#define TVL_ORT_SLOT_TAKE(name, index, since, ...) functions.name = reinterpret_cast<__VA_ARGS__>(table[index]);
  TVL_ORT_SLOTS(TVL_ORT_SLOT_TAKE)
#undef TVL_ORT_SLOT_TAKE
  return functions;
}

}  // namespace

std::string slot_shortfall(const std::string& version) {
  const std::optional<std::uint32_t> served = api_version_of(version);
  if (!served) return "";
  for (const SlotInfo& slot : kSlots) {
    // For "1.11.0" the first slot past 11 is SessionOptionsAppendExecutionProvider, so the text
    // names it with slot 216 and API version 12.
    if (slot.since <= *served) continue;
    return "runtime " + version + " (API version " + std::to_string(*served) + ") is too old for " + slot.name +
           " (slot " + std::to_string(slot.index) + ", API version " + std::to_string(slot.since) + ")";
  }
  return "";
}

std::vector<std::string> library_candidates() {
  std::string explicit_path = env_or_empty("TVL_ONNXRUNTIME_LIB");
  // Only the blank test strips; the path itself is returned as it was set, surrounding spaces
  // included.
  if (!text::strip(explicit_path).empty()) return {explicit_path};

  std::vector<std::string> out;
  std::string exe_dir = executable_dir();
  if (!exe_dir.empty()) out.push_back(paths::join(exe_dir, kLibrarySoname));

  std::string deps = env_or_empty("TVL_DEPS_DIR");
  if (deps.empty()) {
    std::string home = env_or_empty("HOME");
    if (!home.empty()) deps = paths::join(home, ".cache/tovalin-deps");
  }
  // With neither TVL_DEPS_DIR nor HOME set, `deps` is still empty and this candidate is left out.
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
  // Closes the library and returns the error for the caller to throw. The reason arrives as a
  // finished std::string, which matters because `version` may point into the library being
  // unloaded.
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
  const std::string shortfall = slot_shortfall(version);
  if (!shortfall.empty()) throw fail(shortfall);
  Runtime rt;
  rt.library_path = path;
  rt.version = version;
  rt.api_base = base;
  rt.api = api;
  rt.functions = functions_of(api);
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
  // locate() throws before the assignment, so a failure leaves g_runtime null. Once set it is not
  // replaced, so the returned reference stays good after the lock is released.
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
