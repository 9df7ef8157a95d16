/*
 * Checks how an interpolation run picks its execution profiles, its folder for temporary frames
 * and the failures that end it, without starting the interpolator. The profile cache and the
 * free-space query outlive a single test, so the tests that change them clear the cache again or
 * install the query through FreeSpace for one scope. The folder tests feed invented figures
 * through that query and compare the chosen folder, the log line or the error text. One test keeps
 * the real query and holds it against std::filesystem::space.
 */
#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/execution_profiles.hpp"
#include "media/render_profiles.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {
// The profile these renders run under: the default one.
const tvl::media::RenderSettings kRender;
}  // namespace

namespace ip = tvl::interpolation;
using tvl::test::error_of;
using tvl::test::ScopedEnv;
using tvl::test::TempDir;

namespace {

// Unsigned 64-bit, so the sums below stay exact integers: 3 * kGiB / 2 is 1610612736 bytes.
constexpr std::uint64_t kGiB = 1073741824ULL;

// Keeps the order of the profiles, so one comparison covers both which profiles are present and
// when each is tried.
std::vector<std::string> labels(const std::vector<ip::RifeExecutionProfile>& profiles) {
  std::vector<std::string> out;
  for (const auto& p : profiles) out.push_back(p.label);
  return out;
}

// Free space per folder for one scope.
struct FreeSpace {
  explicit FreeSpace(ip::FreeSpaceQuery query) { ip::set_free_space_query(std::move(query)); }
  // The empty function takes the query out again, so a lambda that captured locals is not called
  // after they are gone. It does not bring back an earlier query, so two of these must not be
  // nested.
  ~FreeSpace() { ip::set_free_space_query({}); }
};

}  // namespace

TEST(RifeExecutionProfiles, TrialOrderAndCache) {
  // An entry left by an earlier test would move to the front and change the order checked here.
  ip::rife_profile_cache().clear();
  const ip::RifeProfilePlan plan = ip::rife_execution_profiles(kRender, "/Apps/Rife/rife-ncnn-vulkan");
  // The key is the lowercased executable path, a bar and the render profile's name.
  EXPECT_EQ(plan.runtime_key, "/apps/rife/rife-ncnn-vulkan|balanced");
  // Each row holds device, workers, low-memory mode and label. No device means the choice is left
  // to the interpolator, and "-1" is the CPU. GPU 1 is expected before GPU 0.
  const std::vector<ip::RifeExecutionProfile> expected = {
      {std::nullopt, "1:2:2", false, "自动 GPU（balanced）"}, {std::nullopt, "1:1:1", true, "自动 GPU（低显存/UHD）"},
      {"1", "1:1:1", true, "GPU 1（低显存/UHD）"},            {"0", "1:1:1", true, "GPU 0（低显存/UHD）"},
      {"2", "1:1:1", true, "GPU 2（低显存/UHD）"},            {"3", "1:1:1", true, "GPU 3（低显存/UHD）"},
      {"-1", "1:2:2", false, "CPU RIFE"},
  };
  EXPECT_EQ(plan.profiles, expected);

  // A cached profile comes first with its own label; its twin is dropped.
  ip::rife_profile_cache()[plan.runtime_key] = {"1", "1:1:1", true, "remembered"};
  // The twin is found by device, workers and mode, not by label: "remembered" equals the GPU 1 row
  // in those three, so that row goes and seven profiles remain.
  EXPECT_EQ(
      labels(ip::rife_execution_profiles(kRender, "/Apps/Rife/rife-ncnn-vulkan").profiles),
      (std::vector<std::string>{"remembered", "自动 GPU（balanced）", "自动 GPU（低显存/UHD）", "GPU 0（低显存/UHD）",
                                "GPU 2（低显存/UHD）", "GPU 3（低显存/UHD）", "CPU RIFE"}));
  // Another render profile or executable has its own entry.
  {
    const ip::RifeProfilePlan other =
        ip::rife_execution_profiles(tvl::media::RenderSettings{tvl::media::RenderProfile::Fast}, "/Apps/Rife/rife-ncnn-vulkan");
    EXPECT_EQ(other.runtime_key, "/apps/rife/rife-ncnn-vulkan|fast");
    EXPECT_EQ(other.profiles.front().workers, "2:2:2");
    EXPECT_EQ(other.profiles.front().label, "自动 GPU（fast）");
  }
  // The entry stored above is still in the cache here, so this shows that the path is part of the
  // key.
  EXPECT_EQ(ip::rife_execution_profiles(kRender, "/other/rife-ncnn-vulkan").profiles.front().label,
            "自动 GPU（balanced）");
  // Under "compatible" the first two differ only in the low-memory mode: both stay.
  {
    // Here the first profile already runs with 1:1:1, the workers of the second. If the mode were
    // ignored when dropping twins, only six profiles would be left.
    const auto profiles = ip::rife_execution_profiles(tvl::media::RenderSettings{tvl::media::RenderProfile::Compatible}, "/x/rife").profiles;
    ASSERT_EQ(profiles.size(), 7u);
    EXPECT_EQ(profiles[0].workers, "1:1:1");
    EXPECT_FALSE(profiles[0].uhd_mode);
    EXPECT_TRUE(profiles[1].uhd_mode);
  }
  ip::rife_profile_cache().clear();
}

TEST(RifeExecutionProfiles, TempEstimate) {
  // Width x height x 3.15 bytes x (source + target frames): 2073600 x 3.15 x 300 = 1959552000.
  EXPECT_EQ(ip::rife_estimated_temp_bytes(1920, 1080, 100, 200), 1959552000);
  // The next two values lie on either side of 48 GiB, which is 51539607552 bytes: 1972 frames stay
  // below it and 1973 go above.
  EXPECT_EQ(ip::rife_estimated_temp_bytes(3840, 2160, 1000, 972), 51523153920);
  EXPECT_EQ(ip::rife_estimated_temp_bytes(3840, 2160, 1000, 973), 51549281280);
  TempDir out;
  // With 100 GiB free everywhere, free space cannot be the reason for a refusal, which leaves the
  // limit per task.
  FreeSpace plenty([](const std::string&) { return 100 * kGiB; });
  std::string chosen;
  const auto log = tvl::test::capture_output(
      [&] { chosen = ip::select_rife_temp_parent(out.file("o.mp4"), 1920, 1080, 100, 200); });
  EXPECT_EQ(chosen, tvl::paths::abspath(tvl::fs::temp_dir()));
  // The amounts printed as GB are divided by 1024^3: 1959552000 bytes give 1.82.
  EXPECT_EQ(log.out, "[RIFE] PNG 临时空间预算 1.82 GB，使用 " + chosen + "（可用 100.0 GB）。\n");
  EXPECT_EQ(ip::select_rife_temp_parent(out.file("o.mp4"), 3840, 2160, 1000, 972), chosen);
  EXPECT_EQ(error_of([&] { ip::select_rife_temp_parent(out.file("o.mp4"), 3840, 2160, 1000, 973); }),
            "RIFE 临时帧预计占用 48.0 GB，超过单任务上限 48 GB");
  // The order is width, height, source frames, target frames, and each row has exactly one value
  // out of range.
  for (auto bad : std::vector<std::vector<std::int64_t>>{{0, 1080, 1, 1}, {1920, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, -1}}) {
    EXPECT_EQ(error_of([&] { ip::select_rife_temp_parent(out.file("o.mp4"), bad[0], bad[1], bad[2], bad[3]); }),
              "RIFE 临时空间预算参数无效");
  }
}

TEST(RifeExecutionProfiles, TempBudgetPerFolder) {
  TempDir tmp, out;
  ScopedEnv tmpdir("TMPDIR", tmp.path());
  const std::string o = out.file("clip.mp4");
  // 1920 x 1080 x 3.15 x 2000 frames = 13,063,680,000 bytes (12.17 GiB).
  const std::int64_t w = 1920, h = 1080, s = 1000, t = 1000;
  // Taken from the function itself, so the two boundary rows below are exact to the byte.
  const std::int64_t estimate = ip::rife_estimated_temp_bytes(w, h, s, t);
  struct Case {
    const char* name;
    std::uint64_t tmp_free, out_free;
    std::string result;  // "tmp", "out" or the error
  };
  // The reserve grows with the disk: 2 GiB of 15 is more than a tenth (1.5), while 100 GiB gives
  // up 10. In the row that is one byte short, need and usable both print as 12.2 because the text
  // has one decimal.
  const std::vector<Case> cases = {
      {"15 GiB keeps 2 GiB: 13 usable", 15 * kGiB, 0, "tmp"},
      {"1.5 GiB leaves nothing", 3 * kGiB / 2, 100 * kGiB, "out"},
      {"exactly usable", static_cast<std::uint64_t>(estimate) + 2 * kGiB, 0, "tmp"},
      {"one byte short", static_cast<std::uint64_t>(estimate) + 2 * kGiB - 1, 0,
       "RIFE 临时磁盘空间不足: " + tmp.path() + ": need=12.2GB, usable=12.2GB | " + out.path() +
           ": need=12.2GB, usable=0.0GB"},
      {"100 GiB keeps a tenth", 0, 100 * kGiB, "out"},
  };
  for (const Case& c : cases) {
    // The lambda refers to the current row, so the query is installed anew in each pass and
    // removed at its end.
    FreeSpace space([&](const std::string& path) { return path == tmp.path() ? c.tmp_free : c.out_free; });
    std::string result;
    try {
      const std::string chosen = ip::select_rife_temp_parent(o, w, h, s, t);
      // Folder names differ on each run, so they are mapped to fixed words. Any other path is kept
      // as it is and shows up in the failed comparison.
      result = chosen == tmp.path() ? "tmp" : chosen == out.path() ? "out" : chosen;
    } catch (const std::exception& e) {
      result = e.what();
    }
    EXPECT_EQ(result, c.result) << c.name;
  }
  {
    // A failed query goes into the list unchanged; the next folder is tried.
    FreeSpace space([&](const std::string& path) -> std::uint64_t {
      // The exception is expected to end up as this folder's entry in the list, not to leave the
      // selection, so the output folder still gets its turn.
      if (path == tmp.path()) throw tvl::OsError(EIO, tvl::os_error_text(EIO, path));
      return 0;
    });
    EXPECT_EQ(error_of([&] { ip::select_rife_temp_parent(o, w, h, s, t); }),
              "RIFE 临时磁盘空间不足: " + tmp.path() + ": [Errno 5] Input/output error: '" + tmp.path() + "' | " +
                  out.path() + ": need=12.2GB, usable=0.0GB");
  }
  {
    // The output inside the temporary folder: one folder, one entry.
    FreeSpace space([](const std::string&) { return 0; });
    EXPECT_EQ(error_of([&] { ip::select_rife_temp_parent(tmp.file("clip.mp4"), w, h, s, t); }),
              "RIFE 临时磁盘空间不足: " + tmp.path() + ": need=12.2GB, usable=0.0GB");
  }
}

TEST(RifeExecutionProfiles, RealFreeSpaceQuery) {
  // The real query on this machine's temporary folder agrees with an
  // independent measurement: a tiny run goes there and logs its free space,
  // unless the disk is nearly full (below the 2 GiB reserve).
  TempDir out;
  const std::string tmp = tvl::paths::abspath(tvl::fs::temp_dir());
  // Measured before the selection runs, so other programs can change the figure in between. The
  // comparisons below leave room for that.
  const double free_gib = static_cast<double>(std::filesystem::space(tmp).available) / kGiB;
  std::string chosen, error;
  // The exception is caught inside the captured call, so the log is returned on failure too.
  const std::string log = tvl::test::capture_output([&] {
                            try {
                              chosen = ip::select_rife_temp_parent(out.file("o.mp4"), 16, 16, 2, 4);
                            } catch (const std::exception& e) {
                              error = e.what();
                            }
                          }).out;
  if (chosen.empty()) {
    // Just above the 2 GiB reserve: a refusal is only accepted when the disk is really that full.
    // The 0.1 allows for change between the two measurements, as does the 1.9 below.
    EXPECT_LT(free_gib, 2.1) << error;
    EXPECT_EQ(error.rfind("RIFE 临时磁盘空间不足: " + tmp + ": need=0.0GB, usable=", 0), 0u) << error;
    return;
  }
  EXPECT_EQ(chosen, tmp);
  EXPECT_GT(free_gib, 1.9);
  // 16 x 16 x 3.15 x 6 frames is under 5 kB and prints as 0.00. The text stops right before the
  // free space, so std::stod can read the number and halt at the unit.
  const std::string head = "[RIFE] PNG 临时空间预算 0.00 GB，使用 " + tmp + "（可用 ";
  ASSERT_EQ(log.rfind(head, 0), 0u) << log;
  const double logged = std::stod(log.substr(head.size()));
  EXPECT_NEAR(logged, free_gib, 0.2) << log;
}

TEST(RifeExecutionProfiles, FatalMarkers) {
  struct Case {
    std::string output;
    bool fatal;
  };
  // Matching ignores case and covers English and Chinese messages. A failed allocation on the
  // device is not fatal, since another profile may still work, and neither is empty output.
  const std::vector<Case> cases = {
      {"NO SPACE LEFT on device", true},
      {"write failed: No space on device", true},
      {"Disk full", true},
      {"Not enough space", true},
      {"There is not enough space on the disk", true},
      {"open: Permission denied", true},
      {"Access is denied.", true},
      {"Read-only file system", true},
      {"read only file system", true},
      {"错误：磁盘空间不足", true},
      {"设备上没有空间", true},
      {"拒绝访问", true},
      {"vkAllocateMemory failed -2", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ip::rife_process_failure_is_fatal(c.output), c.fatal) << c.output;
}
