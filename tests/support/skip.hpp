#pragma once
// Skips of tests that cannot run on this machine, worded so that
// scripts/test tells their kinds apart from the skip message alone:
//   "missing tool: <what>"       something scripts/install-deps installs
//                                 (ffmpeg, ffprobe, espeak-ng, ONNX Runtime)
//                                 is absent: scripts/test fails the run;
//   "missing privilege: <what>"  the machine does not allow it (a
//                                 namespace, a mount): listed only;
//   "unavailable here: <what>"   the state of the machine stands in the way
//                                 (too little free room, a file already
//                                 present): listed only.
// Every skip of the suite goes through these macros; scripts/test also
// fails the run on a skip whose message opens with none of the three.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

namespace tvl::test {

inline constexpr std::string_view kMissingTool = "missing tool: ";
inline constexpr std::string_view kMissingPrivilege = "missing privilege: ";
inline constexpr std::string_view kUnavailableHere = "unavailable here: ";

// The programs of `names` that are not on PATH, joined by ", "; empty when
// every one is.
std::string missing_programs(std::initializer_list<std::string_view> names);

}  // namespace tvl::test

// Skips the test (returns from it) unless every named program is on PATH.
#define TVL_SKIP_UNLESS_PROGRAMS(...)                                                          \
  if (const std::string tvl_missing_programs_ = ::tvl::test::missing_programs({__VA_ARGS__}); \
      tvl_missing_programs_.empty()) {                                                         \
  } else                                                                                       \
    GTEST_SKIP() << ::tvl::test::kMissingTool << tvl_missing_programs_

// Skips the test; `what` (a stream expression) says what is missing.
#define TVL_SKIP_MISSING_TOOL(what) GTEST_SKIP() << ::tvl::test::kMissingTool << what
#define TVL_SKIP_MISSING_PRIVILEGE(what) GTEST_SKIP() << ::tvl::test::kMissingPrivilege << what
#define TVL_SKIP_UNAVAILABLE(what) GTEST_SKIP() << ::tvl::test::kUnavailableHere << what
