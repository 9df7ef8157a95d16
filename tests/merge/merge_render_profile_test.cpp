#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/execution_profiles.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/render_profiles.hpp"
#include "runtime/tool_paths.hpp"
#include "subtitles/burn_in.hpp"
#include "support/test_util.hpp"

namespace {

using Args = std::vector<std::string>;
namespace media = tvl::media;

// What the profile decides in one merge's argument building: the final
// encoder arguments, a filtered ffmpeg run, the subtitle burn-in, the first
// interpolator profile and the thread count of the cue work.
struct Built {
  Args encoder;
  Args filtered_run;
  Args burn;
  std::string rife_workers;
  std::string rife_label;
  std::int64_t threads = 0;
  bool operator==(const Built&) const = default;
};

Built build(const media::RenderSettings& render) {
  const tvl::interpolation::RifeExecutionProfile first =
      tvl::interpolation::rife_execution_profiles(render, "/x/rife-ncnn-vulkan").profiles.front();
  return Built{media::render_video_encoder_args(render, "18"),
               media::ffmpeg_command_vector(render, {"-i", "in.mp4", "-vf", "null", "out.mp4"}),
               tvl::subtitles::burn_command(render, "/v/in.mp4", "/v/out.mp4"),
               first.workers,
               first.label,
               media::render_performance_config(render).threads};
}

// The same from the profile table's values.
Built expected(const std::string& name, const std::string& preset, std::int64_t thread_cap,
               const std::string& workers) {
  const std::string t = std::to_string(media::profile_threads(thread_cap, media::processor_count()));
  const Args encoder = {"-c:v", "libx264", "-preset", preset, "-crf", "18", "-threads", t};
  Args burn = {tvl::runtime::ffmpeg_exe(), "-y",  "-filter_threads",   t, "-filter_complex_threads", t, "-i",
               "/v/in.mp4",       "-vf", "ass=_burn_subs.ass"};
  burn.insert(burn.end(), encoder.begin(), encoder.end());
  burn.insert(burn.end(), {"-c:a", "copy", "/v/out.mp4"});
  return Built{encoder,
               {tvl::runtime::ffmpeg_exe(), "-hide_banner", "-nostdin", "-y", "-filter_threads", t, "-filter_complex_threads", t,
                "-i", "in.mp4", "-vf", "null", "out.mp4"},
               burn,
               workers,
               "自动 GPU（" + name + "）",
               std::stoll(t)};
}

}  // namespace

// Two merges build their arguments at the same time under different
// profiles; each gets its own profile's values. The variable names a third
// profile throughout, so a helper that looked it up would show at once.
TEST(MergeRenderProfile, TwoMergesOnTwoThreadsBuildTheirOwnArguments) {
  tvl::test::ScopedEnv env(std::string(media::RENDER_PROFILE_ENV), "fast");
  struct Merge {
    media::RenderSettings render;
    Built want;
    int wrong = 0;
    Built last;
  };
  Merge merges[] = {{media::RenderSettings{media::RenderProfile::Compatible}, expected("compatible", "veryfast", 2, "1:1:1"), 0, {}},
                    {media::RenderSettings{media::RenderProfile::Balanced}, expected("balanced", "fast", 6, "1:2:2"), 0, {}}};
  ASSERT_NE(merges[0].want, merges[1].want);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (Merge& m : merges) {
    threads.emplace_back([&ready, &m] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      for (int i = 0; i < 2000; ++i) {
        Built got = build(m.render);
        if (got != m.want) {
          ++m.wrong;
          m.last = std::move(got);
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (const Merge& m : merges) {
    EXPECT_EQ(m.wrong, 0) << m.render.row().name << ": last wrong preset "
                          << (m.last.encoder.size() > 3 ? m.last.encoder[3] : "<none>") << ", workers "
                          << m.last.rife_workers;
  }
}
