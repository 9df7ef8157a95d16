#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/render_profiles.hpp"

using Args = std::vector<std::string>;

namespace {

// Sets or clears TVL_RENDER_PERFORMANCE_PROFILE for one scope.
struct EnvProfile {
  explicit EnvProfile(const char* value) {
    if (value) ::setenv("TVL_RENDER_PERFORMANCE_PROFILE", value, 1);
    else ::unsetenv("TVL_RENDER_PERFORMANCE_PROFILE");
  }
  ~EnvProfile() { ::unsetenv("TVL_RENDER_PERFORMANCE_PROFILE"); }
};

}  // namespace

TEST(RenderProfiles, NameChoice) {
  struct Case {
    std::optional<std::string> value;
    const char* env;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, nullptr, "balanced"},
      {std::nullopt, "  FAST  ", "fast"},
      {"Compatible", "fast", "compatible"},
      {"turbo", "fast", "balanced"},
      {"", "compatible", "compatible"},
      {"   ", "fast", "balanced"},
      {std::nullopt, "warp", "balanced"},
      {std::nullopt, "", "balanced"},
      {" fast\n", nullptr, "fast"},
  };
  for (const Case& c : cases) {
    EnvProfile env(c.env);
    EXPECT_EQ(tvl::media::normalize_render_performance_profile(c.value), c.expected)
        << (c.value ? *c.value : "<none>") << " / " << (c.env ? c.env : "<unset>");
  }
}

TEST(RenderProfiles, ThreadCounts) {
  // processors -> compatible, balanced, fast
  const std::int64_t table[][4] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {4, 2, 4, 4}, {8, 2, 6, 8}, {16, 2, 6, 12}};
  for (const auto& row : table) {
    EXPECT_EQ(tvl::media::profile_threads(2, row[0]), row[1]) << row[0];
    EXPECT_EQ(tvl::media::profile_threads(6, row[0]), row[2]) << row[0];
    EXPECT_EQ(tvl::media::profile_threads(12, row[0]), row[3]) << row[0];
  }
  EnvProfile env(nullptr);
  const auto config = tvl::media::render_performance_config("fast");
  EXPECT_EQ(config.name, "fast");
  EXPECT_EQ(config.preset, "veryfast");
  EXPECT_EQ(config.rife_workers, "2:2:2");
  EXPECT_EQ(config.threads, tvl::media::profile_threads(12, tvl::media::processor_count()));
  EXPECT_GE(tvl::media::processor_count(), 1);
}

TEST(RenderProfiles, RecordsAreFreshCopies) {
  EnvProfile env(nullptr);
  auto first = tvl::media::render_performance_config();
  first.name = "changed";
  first.threads = 99;
  const auto second = tvl::media::render_performance_config();
  EXPECT_EQ(second.name, "balanced");
  EXPECT_EQ(second.preset, "fast");
  EXPECT_EQ(second.rife_workers, "1:2:2");
  EXPECT_EQ(second.threads, tvl::media::profile_threads(6, tvl::media::processor_count()));
}

TEST(RenderProfiles, EncoderAndFilterArguments) {
  EnvProfile env("compatible");
  const std::string t = std::to_string(tvl::media::profile_threads(2, tvl::media::processor_count()));
  EXPECT_EQ(tvl::media::render_video_encoder_args("12"),
            (Args{"-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-threads", t}));
  EXPECT_EQ(tvl::media::render_video_encoder_args()[5], "18");
  EXPECT_EQ(tvl::media::render_filter_thread_args(), (Args{"-filter_threads", t, "-filter_complex_threads", t}));
}

TEST(RenderProfiles, FilterThreadCap) {
  EnvProfile env("compatible");
  const std::string t = std::to_string(tvl::media::profile_threads(2, tvl::media::processor_count()));
  const Args caps{"-filter_threads", t, "-filter_complex_threads", t};
  auto with_caps = [&](Args rest) {
    Args out = caps;
    out.insert(out.end(), rest.begin(), rest.end());
    return out;
  };
  const Args capped[] = {
      {"-i", "a.mp4", "-vf", "scale=640:-2", "out.mp4"},
      {"-i", "a.mp4", "-filter_complex", "[0:v]null", "out.mp4"},
      {"-i", "a.mp4", "-filter_complex_script", "graph.txt", "out.mp4"},
      {"-/filter_complex", "graph.txt", "out.mp4"},
      {"-filter_threads", "3", "-vf", "null", "o.mp4"},  // caps are still put first
  };
  for (const Args& a : capped) EXPECT_EQ(tvl::media::arguments_with_filter_thread_cap(a), with_caps(a));
  const Args plain[] = {
      {"-i", "a.wav", "-filter:a", "atempo=1.05", "b.wav"},
      {"-i", "a.wav", "-af", "volume=2", "b.wav"},
      {"-i", "x-vf.wav", "-VF", "null", "-vf=1"},
      {},
  };
  for (const Args& a : plain) EXPECT_EQ(tvl::media::arguments_with_filter_thread_cap(a), a);
}
