#pragma once
// The trusted interpolation runtime: the interpolator is taken only from the
// folder named by TVL_RIFE_DIR, and only when that folder matches, file for
// file, the manifest "macos-rife-manifest.json" that ships beside the
// program (nothing missing, nothing extra, no symbolic links, every listed
// file of the listed size and SHA-256). A runtime that fails counts as absent.
//
// The trusted table is read once per process, on first use, from the folder
// of the program's own files (backend_dir()); a missing or malformed
// manifest, or one for another platform, trusts nothing and is not reported.
// Lookups print nothing and cache nothing. Main thread only.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::interpolation {

// Name of the trusted interpolation runtime manifest beside the program.
inline constexpr std::string_view RIFE_MANIFEST_NAME = "macos-rife-manifest.json";
inline constexpr std::string_view RIFE_EXECUTABLE_NAME = "rife-ncnn-vulkan";
inline constexpr std::string_view RIFE_MODEL_DIR_NAME = "rife-v4.6";
inline constexpr std::string_view RIFE_DIR_ENV = "TVL_RIFE_DIR";

// One required runtime file: size and SHA-256 exactly as the manifest gives
// them (their kinds are not checked here).
struct TrustedRifeFile {
  Json size;
  Json sha256;
  bool operator==(const TrustedRifeFile&) const = default;
};
// Relative path ("folder/name") -> expected size and digest, in manifest order.
using TrustedRifeFiles = std::map<std::string, TrustedRifeFile>;
// The same table with its manifest order (the order files are verified in).
struct TrustedRifeTable {
  TrustedRifeFiles files;
  std::vector<std::string> order;
};

// The trusted table of this process, loaded on first use.
const TrustedRifeFiles& trusted_rife_files();
const std::set<std::string>& trusted_rife_optional_files();  // {".tvl-ready.json", "LICENSE"}
const std::set<std::string>& trusted_rife_directories();     // {"rife-v4.6"}

// The manifest's expected platform word for this build: "darwin-" on macOS,
// "linux-" elsewhere, followed by "arm64" for the hardware names "arm64" and
// "aarch64" and "x64" for every other name.
std::string rife_platform_word(std::string_view machine);
// The platform word of the running machine (uname's hardware name).
std::string current_rife_platform_word();

// Reads `folder`/macos-rife-manifest.json and returns its table when its
// "platform" equals `platform_word` exactly. A missing or unreadable file,
// text that is not UTF-8 or not JSON, a top-level value that is not an
// object, a missing member or a member of the wrong kind all give an empty
// table; the table is never partly filled.
TrustedRifeFiles load_trusted_rife_manifest(const std::string& folder, std::string_view platform_word);
// The same, keeping the manifest order (a repeated path keeps its first place).
TrustedRifeTable load_trusted_rife_table(const std::string& folder, std::string_view platform_word);

// Whether the folder `root` matches `table` exactly: the folders found are
// exactly {"rife-v4.6"}, every listed file is there, every file found is
// listed or optional (top level only), no entry is a symbolic link, and each
// listed file (in table order) is a regular file of the listed size and
// digest. An empty table matches nothing and reads nothing. Errors while a
// listed file is hashed (std::system_error) pass through.
bool matches_trusted_rife_manifest(const std::string& root, const TrustedRifeTable& table);
// The same against the process's trusted table.
bool matches_trusted_rife_manifest(const std::string& root);

struct RifeRuntime {
  std::string rife_exe;   // absolute
  std::string model_dir;  // absolute
  bool operator==(const RifeRuntime&) const = default;
};

// The trusted runtime named by TVL_RIFE_DIR (read on every call, trimmed,
// made absolute lexically), or none: unset or blank, no regular file
// "rife-ncnn-vulkan", no folder "rife-v4.6", or a folder that does not match
// the trusted table. Hashes every listed file on every call.
std::optional<RifeRuntime> get_rife_executable();

}  // namespace tvl::interpolation
