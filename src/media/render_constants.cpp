#include "media/render_constants.hpp"

#include <sys/utsname.h>

#include <mutex>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::alignment {
namespace {

struct State {
  TrustedRifeFiles trusted_files;
};

State& state() {
  static State s;
  return s;
}

std::once_flag& setup_flag() {
  static std::once_flag flag;
  return flag;
}

void do_setup() {
  State& s = state();
  fix_tool_paths();
  s.trusted_files = load_trusted_rife_manifest(backend_dir(), current_rife_platform_word());
}

}  // namespace

void setup_alignment() { std::call_once(setup_flag(), do_setup); }

const TrustedRifeFiles& trusted_rife_files() {
  setup_alignment();
  return state().trusted_files;
}

const std::set<std::string>& trusted_rife_optional_files() {
  static const std::set<std::string> files{".tvl-ready.json", "LICENSE"};
  return files;
}

const std::set<std::string>& trusted_rife_directories() {
  static const std::set<std::string> dirs{"rife-v4.6"};
  return dirs;
}

std::map<std::string, RifeExecutionProfile>& rife_profile_cache() {
  static std::map<std::string, RifeExecutionProfile> cache;
  return cache;
}

std::string rife_platform_word(std::string_view machine) {
#if defined(__APPLE__)
  std::string word = "darwin-";
#else
  std::string word = "linux-";
#endif
  word += (machine == "arm64" || machine == "aarch64") ? "arm64" : "x64";
  return word;
}

std::string current_rife_platform_word() {
  struct utsname u {};
  if (::uname(&u) != 0) return rife_platform_word("");
  return rife_platform_word(u.machine);
}

TrustedRifeFiles load_trusted_rife_manifest(const std::string& folder, std::string_view platform_word) {
  std::string raw;
  try {
    raw = fs::read_file(paths::join(folder, RIFE_MANIFEST_NAME));
  } catch (const std::system_error&) {
    return {};
  }
  if (!text::is_valid_utf8(raw)) return {};
  Json manifest;
  try {
    manifest = pyjson::loads(raw);
  } catch (const std::exception&) {
    return {};
  }
  // A top-level value that is not an object is treated like a missing manifest.
  if (!manifest.is_object()) return {};
  auto platform = manifest.find("platform");
  if (platform == manifest.end() || !platform->is_string() ||
      platform->get_ref<const std::string&>() != platform_word) {
    return {};
  }
  auto files = manifest.find("files");
  if (files == manifest.end() || !files->is_array()) return {};
  TrustedRifeFiles table;
  for (const Json& entry : *files) {
    if (!entry.is_object()) return {};
    auto path = entry.find("path");
    auto size = entry.find("size");
    auto digest = entry.find("sha256");
    if (path == entry.end() || size == entry.end() || digest == entry.end()) return {};
    if (!path->is_string()) return {};
    table[path->get<std::string>()] = TrustedRifeFile{*size, *digest};
  }
  return table;
}

}  // namespace tvl::alignment
