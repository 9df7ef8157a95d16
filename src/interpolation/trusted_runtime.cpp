/*
 * Decides whether the folder named by an environment variable may supply the interpolator, by
 * comparing it with a manifest of sizes and digests. Control runs from get_rife_executable through
 * two existence tests to matches_trusted_rife_manifest, which compares the names in the tree first
 * and hashes contents last. The expected table is loaded into a function-local static, so its
 * result, even an empty one, stays fixed for the life of the process. A manifest that cannot be
 * used becomes an empty table, and that matches no folder.
 */
#include "interpolation/trusted_runtime.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>
#include <cstdlib>
#include <system_error>

#include "platform/crypto.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::interpolation {
namespace {

const TrustedRifeTable& process_table() {
  static const TrustedRifeTable table = load_trusted_rife_table(runtime::backend_dir(), current_rife_platform_word());
  return table;
}

// Python's `size == expected` for a size read from disk and a value taken
// unchanged from the manifest (true counts as 1, 100.0 as 100).
bool size_equals(std::uint64_t size, const Json& expected) {
  if (expected.is_boolean()) return size == (expected.get<bool>() ? 1u : 0u);
  // Must come before the is_number_integer test, which is also true for unsigned values: read as
  // int64, a size above 2^63-1 would turn negative and be refused.
  if (expected.is_number_unsigned()) return size == expected.get<std::uint64_t>();
  if (expected.is_number_integer()) {
    const std::int64_t v = expected.get<std::int64_t>();
    // A negative value is refused before the cast, which would turn -1 into 2^64-1.
    return v >= 0 && size == static_cast<std::uint64_t>(v);
  }
  if (expected.is_number_float()) {
    const double v = expected.get<double>();
    // The upper bound keeps the cast defined: 2^64 is about 1.845e19, and converting a double that
    // large to uint64_t is undefined. A fractional value such as 100.5 fails the floor test
    // instead of being cut to 100.
    return std::isfinite(v) && v >= 0 && v == std::floor(v) && v < 1.8e19 &&
           static_cast<std::uint64_t>(v) == size;
  }
  return false;
}

// Paths are relative to the walked root and joined with "/", the form of the manifest's keys. Once
// link_found is set the two sets may be incomplete, so test it before using them.
struct WalkResult {
  std::set<std::string> folders;
  std::set<std::string> files;
  bool link_found = false;
};

// Top-down walk that follows no folder link; a folder that cannot be listed
// is skipped. Stops at the first symbolic link.
void walk(const std::string& dir, const std::string& relative, WalkResult& out) {
  DIR* handle = ::opendir(dir.c_str());
  if (handle == nullptr) return;
  // Names are collected and the handle closed before recursing, so one directory handle at most is
  // open however deep the tree goes.
  std::vector<std::string> sub_folders;
  std::vector<std::string> files;
  while (dirent* entry = ::readdir(handle)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    const std::string full = dir + "/" + name;
    // lstat describes the link itself; stat would follow it, and the link test below could not
    // hold.
    if (::lstat(full.c_str(), &st) != 0) continue;  // vanished while listed
    if (S_ISLNK(st.st_mode)) {
      out.link_found = true;
      // Leaves the loop instead of returning, so that closedir still runs.
      break;
    }
    (S_ISDIR(st.st_mode) ? sub_folders : files).push_back(name);
  }
  ::closedir(handle);
  if (out.link_found) return;
  // At the root the bare name is stored; below it the prefix is added, so a file x inside
  // rife-v4.6 is recorded as rife-v4.6/x.
  for (const std::string& name : sub_folders) out.folders.insert(relative.empty() ? name : relative + "/" + name);
  for (const std::string& name : files) out.files.insert(relative.empty() ? name : relative + "/" + name);
  for (const std::string& name : sub_folders) {
    walk(dir + "/" + name, relative.empty() ? name : relative + "/" + name, out);
    if (out.link_found) return;
  }
}

// Joins one component per round: "rife-v4.6/x" first adds the folder, then, with no slash left,
// the rest of the text.
std::string joined_relative(const std::string& root, const std::string& relative) {
  std::string path = root;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = relative.find('/', start);
    path = paths::join(path, relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return path;
}

}  // namespace

const TrustedRifeFiles& trusted_rife_files() { return process_table().files; }

const std::set<std::string>& trusted_rife_optional_files() {
  static const std::set<std::string> files{".tvl-ready.json", "LICENSE"};
  return files;
}

const std::set<std::string>& trusted_rife_directories() {
  static const std::set<std::string> dirs{"rife-v4.6"};
  return dirs;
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
  // An empty name is neither ARM spelling, so a failed uname yields the x64 word.
  if (::uname(&u) != 0) return rife_platform_word("");
  return rife_platform_word(u.machine);
}

TrustedRifeTable load_trusted_rife_table(const std::string& folder, std::string_view platform_word) {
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
  TrustedRifeTable table;
  for (const Json& entry : *files) {
    // Returning {} also drops the entries collected so far; a table cut short would accept a
    // folder that lacks the files after the cut.
    if (!entry.is_object()) return {};
    auto path = entry.find("path");
    auto size = entry.find("size");
    auto digest = entry.find("sha256");
    if (path == entry.end() || size == entry.end() || digest == entry.end()) return {};
    if (!path->is_string()) return {};
    const std::string& key = path->get_ref<const std::string&>();
    // Must run before the assignment below creates the key. For paths a, b, a the order is a, b,
    // while the size and digest of the second a win.
    if (table.files.find(key) == table.files.end()) table.order.push_back(key);
    table.files[key] = TrustedRifeFile{*size, *digest};
  }
  return table;
}

TrustedRifeFiles load_trusted_rife_manifest(const std::string& folder, std::string_view platform_word) {
  return load_trusted_rife_table(folder, platform_word).files;
}

bool matches_trusted_rife_manifest(const std::string& root, const TrustedRifeTable& table) {
  // Without this test a folder holding just an empty rife-v4.6 would match an empty table, since
  // the loops below would have nothing to refuse.
  if (table.files.empty()) return false;
  WalkResult found;
  walk(root, "", found);
  if (found.link_found) return false;
  if (found.folders != trusted_rife_directories()) return false;
  for (const std::string& path : table.order) {
    if (found.files.count(path) == 0) return false;
  }
  for (const std::string& path : found.files) {
    // Optional names are compared as whole relative paths, so LICENSE passes at the root while
    // rife-v4.6/LICENSE has to be listed.
    if (table.files.count(path) == 0 && trusted_rife_optional_files().count(path) == 0) return false;
  }
  for (const std::string& relative : table.order) {
    const TrustedRifeFile& expected = table.files.at(relative);
    const std::string path = joined_relative(root, relative);
    const std::optional<fs::Stat> st = fs::stat(path);
    // The walk files every entry that is neither a folder nor a link under files, so a listed name
    // that is a socket or pipe is refused here, before hashing would open it.
    if (!st || !st->is_regular) return false;
    if (!size_equals(st->size, expected.size)) return false;
    // get_ref needs a string, so the kind is tested first. The comparison below is exact text,
    // letter case included.
    if (!expected.sha256.is_string()) return false;
    if (crypto::sha256_file_hex(path) != expected.sha256.get_ref<const std::string&>()) return false;
  }
  return true;
}

bool matches_trusted_rife_manifest(const std::string& root) {
  return matches_trusted_rife_manifest(root, process_table());
}

std::optional<RifeRuntime> get_rife_executable() {
  // getenv needs a terminated C string, which a string_view does not promise; the temporary string
  // lives until the call is over.
  const char* value = std::getenv(std::string(RIFE_DIR_ENV).c_str());
  const std::string trusted_root_text = text::strip(value == nullptr ? "" : value);
  if (trusted_root_text.empty()) return std::nullopt;
  const std::string trusted_root = paths::abspath(trusted_root_text);
  RifeRuntime runtime{paths::join(trusted_root, RIFE_EXECUTABLE_NAME), paths::join(trusted_root, RIFE_MODEL_DIR_NAME)};
  if (!paths::is_file(runtime.rife_exe)) return std::nullopt;
  if (!paths::is_dir(runtime.model_dir)) return std::nullopt;
  // Last because it hashes the listed files; the tests above end the call early when the folder
  // holds no runtime.
  if (!matches_trusted_rife_manifest(trusted_root)) return std::nullopt;
  return runtime;
}

}  // namespace tvl::interpolation
