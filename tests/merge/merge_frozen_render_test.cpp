// The segmented render under freezing makes no clip: its final encode holds
// each stretched chunk's last frame on the frame clock. Its frames must be
// those of the single-pass render of the same plan (the same frames into the
// same encode, so the same pictures), wherever the stretches lie against the
// source's groups of pictures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "merge/segmented_render.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "direct_render_fixtures.hpp"
#include "support/media.hpp"
#include "support/plans.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl::merge;
using tvl::test::ChunkSpec;
using tvl::test::plan_of;
using tvl::test::video_frame_hashes;

const tvl::media::RenderSettings kRender;

TEST(FrozenSegmentedRender, ShowsTheFramesOfTheSinglePass) {
  // Key frames every 12 frames with B-frames.
  tvl::test::TempDir dir{"tvl_frozen_render_"};
  const auto [flat, busy, cuts] = tvl::test::make_gop_sources(dir);
  struct Case {
    std::string name;
    std::vector<ChunkSpec> chunks;
  };
  const std::vector<Case> cases = {
      {"at the start", {{10, 19}, {30, 30}, {56, 56}}},
      {"at the end", {{40, 40}, {56, 70}}},
      {"inside one group of pictures", {{13, 13}, {8, 15}, {75, 75}}},
      {"across a group of pictures", {{20, 20}, {10, 22}, {66, 66}}},
      {"one-frame chunks", {{30, 30}, {1, 4}, {1, 1}, {1, 3}, {63, 63}}},
      {"one after another", {{5, 9}, {5, 9}, {1, 2}, {85, 85}}},
      {"none", {{40, 40}, {56, 56}}},
  };
  for (const std::string& source : {flat, busy, cuts}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tvl::paths::basename(source) + ", stretched " + c.name);
      const auto plan = plan_of(c.chunks);
      tvl::test::TempDir single{"tvl_frozen_single_"};
      tvl::test::TempDir frozen{"tvl_frozen_direct_"};
      render_plan_single_pass(kRender, source, plan, single.file("t.mp4"), tvl::alignment::MergeStrategy::FreezeFrame, single.path());
      const auto out = tvl::test::capture_output(
          [&] { render_plan_segmented(kRender, source, plan, frozen.file("t.mp4"), tvl::alignment::MergeStrategy::FreezeFrame, frozen.path()); });
      EXPECT_EQ(out.out.rfind("[Timeline] Source segment batch 1/1 (" + std::to_string(c.chunks.size()) + " chunks)\n", 0),
                0u)
          << out.out;
      EXPECT_FALSE(tvl::paths::exists(frozen.file("rendered_00000.mp4")));
      EXPECT_FALSE(tvl::paths::exists(frozen.file("rendered_00001.mp4")));
      const std::vector<std::string> got = video_frame_hashes(frozen.file("t.mp4"));
      ASSERT_EQ(static_cast<std::int64_t>(got.size()), plan.total_frames());
      EXPECT_EQ(got, video_frame_hashes(single.file("t.mp4")));
    }
  }
}

}  // namespace
