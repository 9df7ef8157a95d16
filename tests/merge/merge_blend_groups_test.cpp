// Blended stretched chunks that lie in one group of pictures share one
// seeked decode (one ffmpeg run writes all their clips). The clips and the
// final render must show what one run per chunk shows, wherever the
// stretches lie against the source's key frames (the final render once, on
// the flat source).
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/tools.hpp"
#include "merge/segmented_render.hpp"
#include "merge/source_segments.hpp"
#include "merge/timeline_filters.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/tool_paths.hpp"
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

TEST(BlendedChunkGroups, ShareOneDecodePerGroupOfPicturesAndShowTheSameFrames) {
  // Key frames every 12 frames with B-frames; ffmpeg runs are counted by a
  // wrapper that logs each one naming a stretched clip.
  tvl::test::TempDir dir{"tvl_blend_groups_"};
  const auto [flat, busy] = tvl::test::make_gop_sources(dir);
  const std::string bin = dir.file("app/ffmpeg/bin");
  const std::string log = dir.file("runs.log");
  tvl::fs::make_dirs(bin);
  std::ofstream(bin + "/ffmpeg") << "#!/bin/sh\n"
                                    "for a in \"$@\"; do case \"$a\" in *rendered_*) echo run >> '" + log + "'; break;; esac; done\n"
                                    "exec ffmpeg \"$@\"\n";
  ::chmod((bin + "/ffmpeg").c_str(), 0755);
  const std::string backend = tvl::runtime::backend_dir();
  tvl::runtime::set_backend_dir(dir.file("app"));

  std::vector<ChunkSpec> ten_in_a_row = {{36, 36}};
  for (int k = 0; k < 10; ++k) ten_in_a_row.push_back({1, 2});
  ten_in_a_row.push_back({50, 50});
  struct Case {
    std::string name;
    std::vector<ChunkSpec> chunks;
    std::size_t runs;  // ffmpeg runs for the stretched clips
  };
  const std::vector<Case> cases = {
      {"at the start", {{5, 9}, {4, 8}, {3, 3}, {84, 84}}, 1},
      {"at the end", {{84, 84}, {5, 9}, {7, 12}}, 1},
      {"inside one group of pictures", {{13, 13}, {4, 8}, {2, 2}, {5, 9}, {72, 72}}, 1},
      {"across a group of pictures", {{20, 20}, {10, 22}, {66, 66}}, 1},
      {"one-frame chunks", {{30, 30}, {1, 4}, {1, 1}, {1, 3}, {63, 63}}, 1},
      {"ten in a row: more than one run holds", ten_in_a_row, 3},
      {"in three groups of pictures", {{6, 10}, {12, 12}, {6, 10}, {12, 12}, {6, 10}, {54, 54}}, 3},
  };
  for (const std::string& source : {flat, busy}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(tvl::paths::basename(source) + ", stretched " + c.name);
      const auto plan = plan_of(c.chunks);
      const std::optional<SourceAnchor> anchor = probe_source_anchor(source);
      ASSERT_TRUE(anchor.has_value());
      tvl::test::TempDir shared{"tvl_blend_shared_"};
      tvl::test::TempDir alone{"tvl_blend_alone_"};
      tvl::fs::remove_file(log);
      const std::vector<std::string> grouped = encode_stretched_chunks(kRender, source, plan, *anchor, "frame_blend",
                                                                       shared.path(), [](std::size_t) {});
      EXPECT_EQ(tvl::paths::exists(log) ? tvl::test::split_lines(tvl::fs::read_file(log)).size() : 0u, c.runs);
      const std::vector<std::string> single = encode_stretched_chunks(
          kRender, source, plan, *anchor, "frame_blend", alone.path(), [](std::size_t) {}, 1);
      ASSERT_EQ(grouped.size(), single.size());
      for (std::size_t k = 0; k < grouped.size(); ++k) {
        EXPECT_EQ(video_frame_hashes(grouped[k]), video_frame_hashes(single[k])) << tvl::paths::basename(grouped[k]);
      }
      if (source == busy) continue;  // the clips carry its frames; one final encode is enough
      tvl::test::capture_output([&] {
        tvl::test::finish_with_clips(kRender, source, plan, grouped, shared.path(), shared.file("t.mp4"));
        tvl::test::finish_with_clips(kRender, source, plan, single, alone.path(), alone.file("t.mp4"));
      });
      const std::vector<std::string> got = video_frame_hashes(shared.file("t.mp4"));
      ASSERT_EQ(static_cast<std::int64_t>(got.size()), plan.total_frames());
      EXPECT_EQ(got, video_frame_hashes(alone.file("t.mp4")));
    }
  }
  tvl::runtime::set_backend_dir(backend);
}

TEST(BlendedChunkGroups, GroupsFollowTheKeyFrames) {
  // Key frames at 0, 12 and 24 of the sealed clock.
  const std::vector<std::int64_t> keys = {0, 12, 24};
  struct Case {
    std::vector<ChunkSpec> chunks;
    std::vector<std::int64_t> keys;
    std::size_t max;
    std::vector<StretchedGroup> want;
  };
  const std::vector<Case> cases = {
      {{{2, 4}, {3, 5}, {8, 8}, {2, 4}}, keys, 8, {{0, 2}, {2, 3}}},
      {{{2, 4}, {3, 5}, {5, 5}, {2, 4}}, keys, 8, {{0, 3}}},  // apart, in one group of pictures
      {{{2, 4}, {3, 5}, {8, 8}, {2, 4}}, {}, 8, {{0, 1}, {1, 2}, {2, 3}}},  // no key frames known
      {{{2, 4}, {3, 5}, {8, 8}, {2, 4}}, keys, 1, {{0, 1}, {1, 2}, {2, 3}}},
      {{{10, 12}, {4, 6}, {2, 4}}, keys, 8, {{0, 1}, {1, 2}, {2, 3}}},  // the second lies across 12
      {{{1, 2}, {1, 2}, {1, 2}, {1, 2}, {1, 2}}, keys, 2, {{0, 2}, {2, 4}, {4, 5}}},
      {{{12, 12}, {5, 7}, {8, 8}, {3, 4}, {20, 30}}, keys, 8, {{0, 1}, {1, 3}}},
  };
  for (const Case& c : cases) {
    const auto plan = plan_of(c.chunks);
    EXPECT_EQ(stretched_groups(plan, stretched_chunk_positions(plan), c.keys, c.max), c.want)
        << c.chunks.size() << " chunks, at most " << c.max;
  }
}

}  // namespace
