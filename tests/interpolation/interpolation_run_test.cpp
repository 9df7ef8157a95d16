/*
 * Runs the whole interpolation with a test runtime whose faults are switched on by environment
 * variables, then checks the output, the log, the error text and what is left in the folders.
 * World builds the runtime, its manifest and the source clips once, and has to do so before the
 * trusted table is read. RifeRun gives each test its own folders and a log of command lines. run()
 * performs one render and returns its error, and attempt_keys() turns the logged command lines
 * into the sequence of profiles tried. The profile cache and the rename hook are shared by all
 * runs, so the fixture resets them.
 */
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "interpolation/execution_profiles.hpp"
#include "interpolation/interpolation_run.hpp"
#include "interpolation/stream_probes.hpp"
#include "interpolation/trusted_runtime.hpp"
#include "media/media_probe.hpp"
#include "media/render_profiles.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/tool_paths.hpp"
#include "support/media.hpp"
#include "support/rife_runtime.hpp"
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

// The process's app folder with a manifest that trusts the stand-in runtime,
// and the clips of the runs; made once, before the trusted table is read.
struct World {
  TempDir app{"tvl_rife_app_"};
  std::string runtime = app.file("rife");
  std::string clip = app.file("clip.mp4");       // 6 frames, 64 x 48, BT.709
  std::string single = app.file("single.mp4");   // 1 frame
  std::string two = app.file("two.mp4");         // 2 frames
  World() {
    // The manifest is generated from the files on disk, so the runtime has to come first.
    tvl::test::make_rife_runtime(runtime);
    // The stream is a temporary and closes at the end of the statement, so the manifest is
    // complete before the app folder is set.
    std::ofstream(app.file("macos-rife-manifest.json"))
        << tvl::test::rife_manifest_for(runtime, tvl::test::rife_runtime_files(), ip::current_rife_platform_word());
    tvl::runtime::set_backend_dir(app.path());
    // The clips carry full BT.709 tags in limited range, the same record the successful run
    // expects of its output.
    const std::vector<std::string> bt709{"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                                         "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709",
                                         "-color_trc", "bt709"};
    auto make = [&](const std::string& path, int frames) {
      std::vector<std::string> options{"-frames:v", std::to_string(frames)};
      options.insert(options.end(), bt709.begin(), bt709.end());
      // The source offers 30 frames (one second at 30 per second), and -frames:v cuts it to the
      // number wanted.
      tvl::test::make_lavfi_video(path, "testsrc2=s=64x48:r=30:d=1", options);
    };
    make(clip, 6);
    make(single, 1);
    make(two, 2);
  }
};

const World& world() {
  // Built on the first call and kept until the process ends, so all tests share one runtime and
  // one set of clips.
  static const World w;
  return w;
}

// One run's surroundings: the trusted runtime named, a private temporary
// folder, a log of the interpolator's command lines, an empty profile cache.
struct CurableFault {
  // The name appears only in failure messages. The variable and its value are set for one run and
  // bring about the fault.
  const char* name;
  const char* variable;
  const char* value;
  std::string failure;  // the first profile's failure entry
};

// Each test gets fresh folders and variables through the members below, while SetUp and TearDown
// look after the state that lives outside the fixture.
class RifeRun : public ::testing::Test {
 protected:
  void expect_cured(const std::vector<CurableFault>& cases);
  void SetUp() override {
    (void)world();
    // A winner remembered from another test would be tried first and shift the order that the
    // tests expect.
    ip::rife_profile_cache().clear();
  }
  void TearDown() override {
    ip::rife_profile_cache().clear();
    // The empty function takes out a failing rename that a test may have installed.
    ip::set_output_rename({});
  }

  // Command lines the interpolator was started with, one per attempt.
  std::vector<std::vector<std::string>> attempts() const {
    std::vector<std::vector<std::string>> out;
    // If the interpolator was never started there is no file, the loop does not run and the result
    // is empty. The tests use that to show that nothing was launched.
    std::ifstream in(argv_log_);
    std::string line;
    while (std::getline(in, line)) {
      std::vector<std::string> args;
      std::size_t start = 0;
      // Cuts the line at each tab and keeps empty arguments. The piece after the last tab is added
      // below the loop: "-n", tab, "10" gives one argument here and one there.
      for (std::size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1) {
        args.push_back(line.substr(start, tab - start));
      }
      args.push_back(line.substr(start));
      out.push_back(args);
    }
    return out;
  }
  // The -g / -u key of each attempt ("auto", "auto+u", "1+u", ..., "-1").
  std::vector<std::string> attempt_keys() const {
    std::vector<std::string> keys;
    for (const auto& args : attempts()) {
      // Without -g the device was left to the interpolator, which reads as "auto". A command line
      // with "-g 1 -u" becomes "1+u".
      std::string gpu = "auto";
      bool uhd = false;
      for (std::size_t i = 0; i < args.size(); ++i) {
        // The bound keeps a trailing -g without a value from reading past the end.
        if (args[i] == "-g" && i + 1 < args.size()) gpu = args[i + 1];
        if (args[i] == "-u") uhd = true;
      }
      keys.push_back(gpu + (uhd ? "+u" : ""));
    }
    return keys;
  }
  std::string run(std::int64_t target, std::string* log = nullptr, const std::string& input = "") {
    // A visible marker for success, so that an exception with an empty text cannot pass for one.
    std::string error = "<no error>";
    // The exception is caught inside the capture, so the log of a failed run reaches the caller as
    // well.
    const auto captured = tvl::test::capture_output([&] {
      try {
        // An empty input stands for the six-frame clip.
        ip::apply_rife_interpolation(kRender, input.empty() ? world().clip : input, output_, target);
      } catch (const std::exception& e) {
        error = e.what();
      }
    });
    if (log) *log = captured.out;
    return error;
  }
  std::vector<std::string> workspace_leftovers() const {
    return tvl::test::files_in(tmp_.path() + "/tvl-render-workspaces");
  }

  const World& world_ = world();  // first: its folder lives outside the run's TMPDIR
  // Members are built in this order and destroyed in reverse, so the folders exist before the
  // variables name them and are removed only after the variables' scopes have ended.
  TempDir tmp_{"tvl_rife_tmp_"};
  TempDir out_dir_;
  std::string output_ = out_dir_.file("rendered_00003.mp4");
  std::string argv_log_ = tmp_.file("argv.log");
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path()};
  ScopedEnv rife_dir_{"TVL_RIFE_DIR", world().runtime};
  ScopedEnv log_env_{"RIFE_STANDIN_ARGV_LOG", argv_log_};
};

}  // namespace

TEST_F(RifeRun, StretchesAClipWithTheFirstProfile) {
  std::string log;
  ASSERT_EQ(run(10, &log), "<no error>") << log;
  // The rate stays at 30/1 while the frames go from 6 to 10, so the clip lasts a third of a second
  // instead of a fifth.
  EXPECT_EQ(tvl::media::probe_video_contract(output_), (tvl::media::VideoContract{10, "30/1"}));
  EXPECT_EQ(ip::assert_bt709_color_contract(output_), (ip::ColorRecord{"yuv420p", "tv", "bt709", "bt709", "bt709"}));
  EXPECT_NE(log.find("[RIFE] 精确补帧: 6 -> 10 frames @ 30/1\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[RIFE] 执行配置 1/7: 自动 GPU（balanced）, workers=1:2:2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[RIFE] 全帧视觉核验 10 帧: chroma "), std::string::npos) << log;
  EXPECT_NE(log.find("[RIFE] 自动 GPU（balanced） 输出核验通过。\n"), std::string::npos) << log;
  // The exact command line, with absolute paths.
  const auto lines = attempts();
  ASSERT_EQ(lines.size(), 1u);
  const std::vector<std::string>& args = lines[0];
  ASSERT_EQ(args.size(), 12u);
  EXPECT_EQ(args[0], "-i");
  EXPECT_EQ(tvl::paths::basename(args[1]), "frames_in");
  // The job folder's name is not fixed, so only its beginning is compared. A result of 0 from
  // rfind with position 0 means "starts with".
  EXPECT_EQ(args[1].rfind(tmp_.path() + "/tvl-render-workspaces/job-", 0), 0u) << args[1];
  // The worker setting is that of the first profile, and neither -g nor -u appears because that
  // profile names no device and has the low-memory mode off.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()),
            (std::vector<std::string>{"-n", "10", "-j", "1:2:2", "-f", "%08d.png", "-m",
                                      world().runtime + "/rife-v4.6"}));
  // Nothing is left behind but the output.
  EXPECT_TRUE(workspace_leftovers().size() <= 1u);  // the registry lock file at most
  EXPECT_EQ(tvl::test::files_in(out_dir_.path()), (std::vector<std::string>{"rendered_00003.mp4"}));
  // The key has to be formed from the same executable path as in the run, otherwise at() finds no
  // entry and throws.
  const auto key = ip::rife_execution_profiles(kRender, world().runtime + "/rife-ncnn-vulkan").runtime_key;
  EXPECT_EQ(ip::rife_profile_cache().at(key).label, "自动 GPU（balanced）");
}

TEST_F(RifeRun, PreparationErrorsLeaveTheOutputAlone) {
  std::ofstream(output_) << "earlier";
  struct Case {
    const char* name;
    std::string rife_dir;
    std::int64_t target;
    std::string input;
    std::string error;
  };
  // The first row is wrong in two ways, with no folder and target 0. The expected text shows that
  // the runtime is checked before the target.
  const std::vector<Case> cases = {
      {"no trusted runtime, even with target 0", "", 0, "", "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略"},
      {"untrusted folder", world().app.path(), 10, "", "可信 RIFE 运行时不可用，已拒绝改用其他补帧策略"},
      {"target 0", world().runtime, 0, "", "RIFE 目标帧数无效"},
      {"one-frame source", world().runtime, 4, world().single, "RIFE 至少需要 2 帧输入，实际为 1 帧"},
      {"33 from 2 frames", world().runtime, 33, world().two, "RIFE 目标过大 (2 -> 33)，拒绝生成海量图片"},
      {"18001 frames", world().runtime, 18001, "", "RIFE 目标过大 (6 -> 18001)，拒绝生成海量图片"},
  };
  for (const Case& c : cases) {
    // Replaces the fixture's value for one row only.
    ScopedEnv dir("TVL_RIFE_DIR", c.rife_dir);
    EXPECT_EQ(run(c.target, nullptr, c.input), c.error) << c.name;
    // A refusal at this stage keeps the earlier file, unlike a failure after the interpolator has
    // been started.
    EXPECT_EQ(tvl::fs::read_file(output_), "earlier") << c.name;
  }
  EXPECT_TRUE(attempts().empty());
  // The checks come before the work folder is created, so not even its parent may exist.
  EXPECT_FALSE(tvl::paths::exists(tmp_.path() + "/tvl-render-workspaces"));
}

TEST_F(RifeRun, DeviceFailureMovesOnAndTheWinnerIsTriedFirstNextTime) {
  {
    ScopedEnv fail("RIFE_STANDIN_DEVICE_FAIL", "1");
    // Limits the fault to these two keys, which makes GPU 1 in low-memory mode the first profile
    // that can pass.
    ScopedEnv only("RIFE_STANDIN_PROFILES", "auto,auto+u");
    std::string log;
    ASSERT_EQ(run(10, &log), "<no error>") << log;
    EXPECT_EQ(attempt_keys(), (std::vector<std::string>{"auto", "auto+u", "1+u"}));
    // The process output is quoted with its line break, and the remark about trying the next
    // device follows directly on its last line.
    EXPECT_NE(log.find("[RIFE] 自动 GPU（balanced）: 进程失败 (exit 1):\n[0 Fake GPU]  queueC=0[1]  queueG=0[1]  "
                       "queueT=0[1]\nvkAllocateMemory failed -2，继续尝试其他 RIFE 执行设备。\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[RIFE] GPU 1（低显存/UHD） 输出核验通过。\n"), std::string::npos) << log;
  }
  std::string log;
  ASSERT_EQ(run(12, &log), "<no error>") << log;
  // The log still holds the three attempts of the first run, so only the fourth is new. The fault
  // is off by now, so starting with "1+u" can only come from the cache.
  EXPECT_EQ(attempt_keys(), (std::vector<std::string>{"auto", "auto+u", "1+u", "1+u"}));
  // The count stays at seven because the remembered profile replaces its twin instead of being
  // added.
  EXPECT_NE(log.find("[RIFE] 执行配置 1/7: GPU 1（低显存/UHD）, workers=1:1:1\n"), std::string::npos) << log;
}

// Each fault hits the first profile only; the second one passes.
void RifeRun::expect_cured(const std::vector<CurableFault>& cases) {
  for (const CurableFault& c : cases) {
    // The previous case left "auto+u" in the cache. It would be tried first and pass, and the
    // fault would not be met.
    ip::rife_profile_cache().clear();
    // The log is appended to by each start, so without this the keys of earlier cases would be
    // counted too.
    tvl::fs::remove_file(argv_log_);
    ScopedEnv fault(c.variable, c.value);
    ScopedEnv only("RIFE_STANDIN_PROFILES", "auto");
    std::string log;
    // A failed ASSERT leaves only this helper, which skips the remaining cases.
    ASSERT_EQ(run(10, &log), "<no error>") << c.name << "\n" << log;
    EXPECT_EQ(attempt_keys(), (std::vector<std::string>{"auto", "auto+u"})) << c.name;
    EXPECT_NE(log.find("[RIFE] 自动 GPU（balanced）: " + c.failure), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(tvl::media::probe_video_contract(output_).frame_count, 10) << c.name;
  }
}

TEST_F(RifeRun, WrongFramesOrASignalMoveOn) {
  // A wrong number of frames is refused in both directions although the process itself ended
  // normally. Death by a signal is reported as the negative signal number, so 9 becomes -9.
  expect_cured({
      {"one frame too few", "RIFE_STANDIN_FRAME_DELTA", "-1", "输出帧序列不匹配目标 10"},
      {"one frame too many", "RIFE_STANDIN_FRAME_DELTA", "+1", "输出帧序列不匹配目标 10"},
      {"killed by a signal", "RIFE_STANDIN_SIGNAL", "9", "进程失败 (exit -9):\n"},
      {"another size", "RIFE_STANDIN_SIZE", "32x32", "RIFE 输出尺寸不一致: source=(64, 48), output=(32, 32)"},
  });
}

TEST_F(RifeRun, VisualCorruptionMovesOn) {
  // The number after the colon is the index of the spoiled frame, counted from 0. With a target of
  // 10, the rows include the first frame (0) and the last (9).
  expect_cured({
      {"black frame", "RIFE_STANDIN_BAD_FRAME", "black:4", "RIFE 插值帧异常黑屏: frame=4"},
      {"white frame", "RIFE_STANDIN_BAD_FRAME", "white:0", "RIFE 插值帧异常白屏: frame=0"},
      {"gray frame", "RIFE_STANDIN_BAD_FRAME", "gray:9", "RIFE 插值帧异常灰度化: frame=9"},
      {"flat frame", "RIFE_STANDIN_BAD_FRAME", "flat:5", "RIFE 插值帧退化为纯色画面: frame=5"},
  });
}

TEST_F(RifeRun, FatalFailureStopsWithoutFallback) {
  std::ofstream(output_) << "earlier";
  // No profile list is set, so the fault would hit every profile. The single attempt below
  // therefore shows that the text itself ended the run.
  ScopedEnv fatal("RIFE_STANDIN_FATAL", "vkQueueSubmit: Read-only file system");
  // A fatal failure is passed on bare, without the profile's label or the summary used when all
  // profiles fail.
  EXPECT_EQ(run(10), "进程失败 (exit 1):\nvkQueueSubmit: Read-only file system");
  EXPECT_EQ(attempt_keys(), (std::vector<std::string>{"auto"}));
  // Once attempts have begun, the earlier file is gone. A failed run must not leave something that
  // looks like its result.
  EXPECT_FALSE(tvl::paths::exists(output_));
  EXPECT_TRUE(workspace_leftovers().size() <= 1u);
  EXPECT_TRUE(ip::rife_profile_cache().empty());
}

TEST_F(RifeRun, EveryProfileFailing) {
  std::ofstream(output_) << "earlier";
  ScopedEnv delta("RIFE_STANDIN_FRAME_DELTA", "-1");
  std::string log;
  // All seven profiles are tried, but the message quotes only the last four failures. The first
  // three appear in the list of keys below.
  EXPECT_EQ(run(10, &log),
            "所有 RIFE 执行配置均失败；未回退帧融合。GPU 0（低显存/UHD）: 输出帧序列不匹配目标 10 | "
            "GPU 2（低显存/UHD）: 输出帧序列不匹配目标 10 | GPU 3（低显存/UHD）: 输出帧序列不匹配目标 10 | "
            "CPU RIFE: 输出帧序列不匹配目标 10");
  EXPECT_EQ(attempt_keys(), (std::vector<std::string>{"auto", "auto+u", "1+u", "0+u", "2+u", "3+u", "-1"}));
  EXPECT_FALSE(tvl::paths::exists(output_));
  EXPECT_EQ(tvl::test::files_in(out_dir_.path()), std::vector<std::string>{});
}

TEST_F(RifeRun, LargeOutputQuotesOnlyItsTail) {
  ScopedEnv spam("RIFE_STANDIN_SPAM", "20000");
  ScopedEnv fatal("RIFE_STANDIN_FATAL", "out of memory: disk full");
  const std::string error = run(10);
  const auto lines = tvl::test::split_lines(error);
  // One heading, ten lines of stdout, the empty line and one line of stderr make 13.
  ASSERT_EQ(lines.size(), 13u) << error.substr(0, 200);
  EXPECT_EQ(lines[0], "进程失败 (exit 1):");
  // stdout's last ten lines, the empty line where stdout and stderr meet, stderr.
  EXPECT_EQ(lines[1], "spam line 19990 of the interpolator");
  EXPECT_EQ(lines[10], "spam line 19999 of the interpolator");
  EXPECT_EQ(lines[11], "");
  EXPECT_EQ(lines[12], "out of memory: disk full");
  // The fatal marker is searched in the whole output, spam or not.
  tvl::fs::remove_file(argv_log_);
  // Overrides the value set above for the rest of the test. Both variables are read by the next
  // run.
  ScopedEnv early("RIFE_STANDIN_FATAL", "permission denied");
  ScopedEnv more("RIFE_STANDIN_SPAM", "30");
  EXPECT_EQ(tvl::test::split_lines(run(10)).back(), "permission denied");
  // The log was removed before this run, so one key means that it stopped after its first profile.
  EXPECT_EQ(attempt_keys().size(), 1u);
}

TEST_F(RifeRun, SharedTemporaryFolderMustBePrivate) {
  const std::string root = tmp_.path() + "/tvl-render-workspaces";
  // The open mode is set by chmod afterwards, because the umask does not apply to it.
  tvl::fs::make_dirs(root);
  ::chmod(root.c_str(), 0777);
  std::ofstream(output_) << "earlier";
  EXPECT_EQ(run(10), "RIFE 临时工作目录不安全（须为当前用户独占的真实目录）: " + root);
  EXPECT_EQ(tvl::fs::read_file(output_), "earlier");
  EXPECT_TRUE(attempts().empty());
  ::rmdir(root.c_str());
  // A link in its place is refused as well.
  TempDir elsewhere;
  // The link can only be made if the rmdir above has removed the folder, since symlink does not
  // replace an existing name.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), root.c_str()), 0);
  EXPECT_EQ(run(10), "RIFE 临时工作目录不安全（须为当前用户独占的真实目录）: " + root);
  // The link's target must stay empty: the refusal comes before anything is written through it.
  EXPECT_EQ(tvl::test::files_in(elsewhere.path()), std::vector<std::string>{});
}

TEST_F(RifeRun, AFailedFinalMoveLeavesNoOutput) {
  // Acts as if source and target lay on different file systems, the case in which a plain rename
  // fails with EXDEV.
  ip::set_output_rename([](const std::string& from, const std::string& to) {
    throw tvl::OsError(EXDEV, tvl::os_error_text(EXDEV, from, to));
  });
  const std::string error = run(10);
  // The finished video first gets a hidden name in the output folder itself. The rest of that name
  // varies, so only the beginning is compared.
  EXPECT_EQ(error.rfind("[Errno 18] Invalid cross-device link: '" + out_dir_.path() + "/.rendered_00003_rife_", 0), 0u)
      << error;
  // Neither the output nor the hidden file may remain.
  EXPECT_EQ(tvl::test::files_in(out_dir_.path()), std::vector<std::string>{});
  // The frames were fine, yet the profile is not remembered: that happens only after the output is
  // in place.
  EXPECT_TRUE(ip::rife_profile_cache().empty());
}
