/*
 * Checks how a render profile turns into ffmpeg arguments. Each profile has a thread ceiling of 2,
 * 6 or 12, lowered to the number of processors, and the result appears in the settings record, the
 * encoder arguments and the filter thread arguments. Expected counts for the running machine come
 * from profile_threads and processor_count themselves, so the tests do not depend on its size.
 * Fixed counts are checked in a table of their own.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/render_profiles.hpp"

using Args = std::vector<std::string>;
using tvl::media::RenderSettings;

TEST(RenderProfiles, ThreadCounts) {
  // processors -> compatible, balanced, fast
  const std::int64_t table[][4] = {{0, 1, 1, 1}, {1, 1, 1, 1}, {4, 2, 4, 4}, {8, 2, 6, 8}, {16, 2, 6, 12}};
  for (const auto& row : table) {
    // The first argument is the ceiling, the second the processor count: 4 processors give 2 here,
    // 4 under a ceiling of 6, and a count of 0 still gives 1 thread.
    EXPECT_EQ(tvl::media::profile_threads(2, row[0]), row[1]) << row[0];
    EXPECT_EQ(tvl::media::profile_threads(6, row[0]), row[2]) << row[0];
    EXPECT_EQ(tvl::media::profile_threads(12, row[0]), row[3]) << row[0];
  }
  const auto config = tvl::media::render_performance_config(RenderSettings{tvl::media::RenderProfile::Fast});
  EXPECT_EQ(config.name, "fast");
  EXPECT_EQ(config.preset, "veryfast");
  EXPECT_EQ(config.rife_workers, "2:2:2");
  EXPECT_EQ(config.threads, tvl::media::profile_threads(12, tvl::media::processor_count()));
  EXPECT_GE(tvl::media::processor_count(), 1);
}

TEST(RenderProfiles, RecordsAreFreshCopies) {
  auto first = tvl::media::render_performance_config(RenderSettings{});
  first.name = "changed";
  first.threads = 99;
  // Default settings mean the balanced profile. A record shared between calls would show "changed"
  // and 99 here.
  const auto second = tvl::media::render_performance_config(RenderSettings{});
  EXPECT_EQ(second.name, "balanced");
  EXPECT_EQ(second.preset, "fast");
  EXPECT_EQ(second.rife_workers, "1:2:2");
  EXPECT_EQ(second.threads, tvl::media::profile_threads(6, tvl::media::processor_count()));
}

TEST(RenderProfiles, EncoderAndFilterArguments) {
  const RenderSettings compatible{tvl::media::RenderProfile::Compatible};
  const std::string t = std::to_string(tvl::media::profile_threads(2, tvl::media::processor_count()));
  EXPECT_EQ(tvl::media::render_video_encoder_args(compatible, "12"),
            (Args{"-c:v", "libx264", "-preset", "veryfast", "-crf", "12", "-threads", t}));
  // Index 5 is the value after "-crf", which is 18 when the caller gives none.
  EXPECT_EQ(tvl::media::render_video_encoder_args(compatible)[5], "18");
  EXPECT_EQ(tvl::media::render_filter_thread_args(compatible),
            (Args{"-filter_threads", t, "-filter_complex_threads", t}));
}

TEST(RenderProfiles, FilterThreadCap) {
  const RenderSettings compatible{tvl::media::RenderProfile::Compatible};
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
  for (const Args& a : capped) EXPECT_EQ(tvl::media::arguments_with_filter_thread_cap(compatible, a), with_caps(a));
  // These come back untouched: audio filters do not count, and an option must match as a whole and
  // in its exact case, so "x-vf.wav", "-VF" and "-vf=1" are passed over.
  const Args plain[] = {
      {"-i", "a.wav", "-filter:a", "atempo=1.05", "b.wav"},
      {"-i", "a.wav", "-af", "volume=2", "b.wav"},
      {"-i", "x-vf.wav", "-VF", "null", "-vf=1"},
      {},
  };
  for (const Args& a : plain) EXPECT_EQ(tvl::media::arguments_with_filter_thread_cap(compatible, a), a);
}
