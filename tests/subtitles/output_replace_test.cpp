/*
 * Tests how a finished render replaces its target: it is written to a temporary sibling, then
 * renamed over the target, with retries while the rename fails. The rename and the wait are passed
 * in as `ReplaceEffects`, so the retry tests run without real delays and can choose the error
 * number. `TempOutput` guards the temporary file from construction until it is published or the
 * guard ends. When the attempts run out, callers see the busy error, which `is_output_busy`
 * recognises by type or by text.
 */
#include "subtitles/output_replace.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/render_constants.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

namespace {

using namespace tvl::subtitles;

TEST(OutputReplace, TemporarySiblingNames) {
  struct Case {
    std::string path, suffix, want;
  };
  // An empty path resolves to the working folder, which the relative case needs as its prefix.
  const std::string cwd = tvl::paths::abspath("");
  // The name is an underscore, the stem and the suffix, in the target's normalised folder. Only
  // the last extension is dropped, so "clip.final.mp4" keeps "clip.final", and a name that starts
  // with its only dot, ".mp4", counts as all stem.
  const std::vector<Case> cases = {
      {"/videos/final.mp4", "_render_tmp.mp4", "/videos/_final_render_tmp.mp4"},
      {"/videos/final.mp4", "_x.mp4", "/videos/_final_x.mp4"},
      {"out/final.mp4", "_render_tmp.mp4", cwd + "/out/_final_render_tmp.mp4"},
      {"/work/a/../b/final.mp4", "_render_tmp.mp4", "/work/b/_final_render_tmp.mp4"},
      {"/v/clip.final.mp4", "_render_tmp.mp4", "/v/_clip.final_render_tmp.mp4"},
      {"/v/movie", "_render_tmp.mp4", "/v/_movie_render_tmp.mp4"},
      {"/v/.mp4", "_render_tmp.mp4", "/v/_.mp4_render_tmp.mp4"},
      {"/v//x/./y.mp4", "_t.mp4", "/v/x/_y_t.mp4"},
  };
  for (const Case& c : cases) EXPECT_EQ(temp_output_path(c.path, c.suffix), c.want) << c.path;
  EXPECT_EQ(temp_output_path("/videos/final.mp4"), "/videos/_final_render_tmp.mp4");
}

// A rename that fails `failures` times with EBUSY, then succeeds.
struct FakeMove {
  int failures = 0;
  int calls = 0;
  std::vector<double> waits;
  // The callbacks hold a pointer to this object, so it must outlive the effects and stay in place
  // while they are used.
  ReplaceEffects effects() {
    // Counts before comparing: with failures = 2, calls 1 and 2 return EBUSY and call 3 returns 0,
    // which means success.
    return ReplaceEffects{[this](const std::string&, const std::string&) { return ++calls <= failures ? EBUSY : 0; },
                          [this](double s) { waits.push_back(s); }};
  }
};

TEST(OutputReplace, RetriesWithGrowingWaits) {
  struct Case {
    int failures;
    std::string label;
    std::vector<double> waits;
    bool succeeds;
  };
  // The n-th wait is n * 0.5 seconds. Six failures already mean defeat, so there is no seventh
  // attempt, and the sixth failure is still followed by its wait of 3.0; a full run of waits adds
  // up to 10.5 seconds.
  const std::vector<Case> cases = {
      {0, "Output", {}, true},
      {2, "Mixer", {0.5, 1.0}, true},
      {6, "Output", {0.5, 1.0, 1.5, 2.0, 2.5, 3.0}, false},
      {100, "Subtitles", {0.5, 1.0, 1.5, 2.0, 2.5, 3.0}, false},
  };
  for (const Case& c : cases) {
    FakeMove move{c.failures, 0, {}};
    std::string error = "<no error>";
    const auto out = tvl::test::capture_output([&] {
      try {
        EXPECT_TRUE(replace_with_retry("/a/src.mp4", "/a/dst.mp4", c.label, move.effects()));
      } catch (const tvl::RuntimeError& e) {
        error = e.what();
      }
    });
    EXPECT_EQ(move.waits, c.waits) << c.failures;
    EXPECT_EQ(error, c.succeeds ? "<no error>" : std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE));
    const std::vector<std::string> lines = tvl::test::split_lines(out.out);
    // One line per wait, none for the success. Asserted so that the indexing below stays within
    // the case.
    ASSERT_EQ(lines.size(), c.waits.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      EXPECT_EQ(lines[i], "[" + c.label + "] Output file busy, retrying (" + std::to_string(i + 1) +
                              "/6) ... [Errno 16] Device or resource busy: '/a/src.mp4' -> '/a/dst.mp4'");
    }
  }
}

TEST(OutputReplace, RealRenames) {
  tvl::test::TempDir dir;
  const std::string src = dir.file("_out_render_tmp.mp4");
  const std::string dst = dir.file("out.mp4");
  tvl::fs::write_file_atomic(src, "new");
  tvl::fs::write_file_atomic(dst, "old");
  // Uses the default label and effects, so this is a real rename over an existing file.
  EXPECT_TRUE(replace_with_retry(src, dst));
  EXPECT_EQ(tvl::fs::read_file(dst), "new");
  EXPECT_FALSE(tvl::paths::exists(src));

  // A target that cannot be replaced (a non-empty folder) and a vanished
  // source both cost every attempt; the source stays where it was.
  std::vector<double> waits;
  // Keeps the system's rename but records the waits instead of sleeping, which saves 10.5 seconds
  // per failing call.
  const ReplaceEffects no_wait{system_replace_effects().rename, [&](double s) { waits.push_back(s); }};
  tvl::fs::write_file_atomic(src, "newer");
  tvl::fs::make_dirs(dir.file("busy.mp4/inner"));
  auto out = tvl::test::capture_output([&] {
    EXPECT_EQ(tvl::test::error_of([&] { replace_with_retry(src, dir.file("busy.mp4"), "Mixer", no_wait); }),
              std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE));
  });
  EXPECT_EQ(tvl::test::split_lines(out.out).size(), 6u);
  // The reason comes from the operating system: renaming a file onto a folder is reported as error
  // 21.
  EXPECT_NE(out.out.find("[Errno 21] Is a directory"), std::string::npos) << out.out;
  EXPECT_EQ(tvl::fs::read_file(src), "newer");
  EXPECT_EQ(waits.size(), 6u);

  out = tvl::test::capture_output([&] {
    EXPECT_EQ(tvl::test::error_of([&] { replace_with_retry(dir.file("gone.mp4"), dst, "Output", no_wait); }),
              std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE));
  });
  EXPECT_NE(out.out.find("(6/6) ... [Errno 2] No such file or directory"), std::string::npos) << out.out;
  // `dst` still holds the content from the first rename, so a vanished source costs the target
  // nothing.
  EXPECT_EQ(tvl::fs::read_file(dst), "new");
}

// Giving up raises the busy error: callers find the outcome by its type, its
// text is the busy message alone, and trace lines name it as the run-time
// error it is.
TEST(OutputReplace, GivingUpRaisesTheBusyErrorByType) {
  const ReplaceEffects refused{[](const std::string&, const std::string&) { return EBUSY; }, [](double) {}};
  bool busy = false;
  std::string text;
  std::string class_name;
  tvl::test::capture_output([&] {
    try {
      // The error is caught inside the capture, and by reference, so its dynamic type is kept for
      // `error_class_name`. An error of another type would pass this handler and fail the test.
      replace_with_retry("/a/src.mp4", "/a/dst.mp4", "Output", refused);
    } catch (const OutputFileBusy& e) {
      busy = true;
      text = e.what();
      class_name = tvl::error_class_name(e);
    }
  });
  EXPECT_TRUE(busy);
  EXPECT_EQ(text, std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE));
  EXPECT_EQ(class_name, "RuntimeError");
}

// The busy outcome of a failed merge: the busy error, or any error whose
// text holds the busy message; no other.
TEST(OutputReplace, BusyOutcomeIsTheBusyErrorOrItsMessage) {
  const std::string busy(tvl::media::OUTPUT_FILE_BUSY_MESSAGE);
  EXPECT_TRUE(tvl::subtitles::is_output_busy(OutputFileBusy()));
  // The message may stand anywhere in the text, with words before and after it.
  EXPECT_TRUE(tvl::subtitles::is_output_busy(tvl::RuntimeError("渲染失败: " + busy + " (2)")));
  EXPECT_TRUE(tvl::subtitles::is_output_busy(tvl::ValueError(busy)));
  // With its last three bytes cut off the message is no longer contained whole, and a RuntimeError
  // as such is not enough.
  EXPECT_FALSE(tvl::subtitles::is_output_busy(tvl::RuntimeError(busy.substr(0, busy.size() - 3))));
  EXPECT_FALSE(tvl::subtitles::is_output_busy(tvl::RuntimeError("")));
}

TEST(OutputReplace, TemporaryOutputsBelongToTheirRun) {
  tvl::test::TempDir dir;
  const std::string pid = std::to_string(::getpid());
  // One target twice, and two targets that share a stem: three names.
  std::optional<TempOutput> first(dir.file("out.mp4"));
  std::optional<TempOutput> second(dir.file("out.mp4"));
  std::optional<TempOutput> other(dir.file("out.mov"));
  // The name carries the process id and eight drawn characters between the stem and the suffix.
  // The .mov target gets an .mp4 temporary too, since the suffix does not follow the target's
  // extension.
  const std::regex own(dir.path() + "/_out_" + pid + "_[a-z0-9_]{8}_render_tmp\\.mp4");
  // Pointers let the loop visit the guards without copying them.
  for (const TempOutput* t : {&*first, &*second, &*other}) {
    EXPECT_TRUE(std::regex_match(t->path(), own)) << t->path();
    struct stat st {};
    ASSERT_EQ(::stat(t->path().c_str(), &st), 0) << t->path();
    // The file exists, empty, as soon as the guard does; that is what reserves the name against
    // other runs. Its mode is the ordinary one for new files, which the target will have after the
    // rename.
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(st.st_mode & 0777, tvl::fs::default_file_mode()) << t->path();
  }
  EXPECT_NE(first->path(), second->path());
  EXPECT_NE(first->path(), other->path());
  EXPECT_NE(second->path(), other->path());

  // Published: the file is the target's and outlives the guard.
  tvl::fs::write_file_atomic(first->path(), "first");
  first->publish(dir.file("out.mp4"), "Mixer");
  first.reset();
  EXPECT_EQ(tvl::fs::read_file(dir.file("out.mp4")), "first");

  // A publication that gives up leaves the file to its guard, which removes it.
  const std::string path = second->path();
  const ReplaceEffects refused{[](const std::string&, const std::string&) { return EACCES; }, [](double) {}};
  tvl::test::capture_output([&] {
    EXPECT_EQ(tvl::test::error_of([&] { second->publish(dir.file("out.mp4"), "Mixer", refused); }),
              std::string(tvl::media::OUTPUT_FILE_BUSY_MESSAGE));
  });
  // Checked before the reset: the failed publication itself must leave the file in place, and only
  // the end of the guard removes it.
  EXPECT_TRUE(tvl::paths::exists(path));
  second.reset();
  other.reset();
  // `other` was never published, so its file goes with its guard as well; only the published
  // target is left.
  EXPECT_EQ(tvl::test::files_in(dir.path()), std::vector<std::string>{"out.mp4"});
}

// A drawn name that another file already holds is left to that file: the
// run takes the next name, and its guard removes only its own file. When no
// name can be had, the error names the folder.
TEST(OutputReplace, TemporaryOutputNeverTakesAnExistingFile) {
  tvl::test::TempDir dir;
  // The part of the name that a run cannot vary. The drawn eight characters follow, then the
  // suffix with its own underscore, so "taken___" yields "taken____render_tmp.mp4".
  const std::string start = dir.file("_out_" + std::to_string(::getpid()) + "_");
  const std::string taken = start + "taken____render_tmp.mp4";
  tvl::fs::write_file_atomic(taken, "another run's output");
  {
    const TempOutput output(dir.file("out.mp4"), "_render_tmp.mp4", tvl::test::names_in_turn({"taken___", "free____"}));
    EXPECT_EQ(output.path(), start + "free_____render_tmp.mp4");
    EXPECT_EQ(tvl::fs::read_file(taken), "another run's output");
  }
  EXPECT_EQ(tvl::fs::read_file(taken), "another run's output");
  EXPECT_FALSE(tvl::paths::exists(start + "free_____render_tmp.mp4"));
  EXPECT_EQ(tvl::test::error_of([&] {
              // The only name on offer is taken, so the constructor throws and there is no guard
              // to clean up.
              const TempOutput output(dir.file("out.mp4"), "_render_tmp.mp4", tvl::test::names_in_turn({"taken___"}));
            }),
            "[Errno 17] File exists: '" + dir.path() + "'");
  EXPECT_EQ(tvl::fs::read_file(taken), "another run's output");
}

TEST(OutputReplace, TargetsAreCheckedAndTheirFoldersMade) {
  tvl::test::TempDir dir;
  tvl::fs::make_dirs(dir.file("folder.mp4"));
  tvl::fs::write_file_atomic(dir.file("file"), "x");
  struct Case {
    std::string target;
    std::string error;  // "<no error>": accepted, its folder then exists
  };
  // The errors name the path that stood in the way, not always the target. For "file/out.mp4" the
  // parent itself is a plain file, so making it reports error 17. For "file/deeper/out.mp4" the
  // folder "deeper" cannot be made under a file, which is error 20 on that folder. The trailing
  // slash of "folder.mp4/" stays in the text.
  const std::vector<Case> cases = {
      {dir.file("out.mp4"), "<no error>"},
      {dir.file("a/b/c/out.mp4"), "<no error>"},
      {dir.file("folder.mp4"), "[Errno 21] Is a directory: '" + dir.file("folder.mp4") + "'"},
      {dir.file("folder.mp4/"), "[Errno 21] Is a directory: '" + dir.file("folder.mp4/") + "'"},
      {dir.file("file/out.mp4"), "[Errno 17] File exists: '" + dir.file("file") + "'"},
      {dir.file("file/deeper/out.mp4"), "[Errno 20] Not a directory: '" + dir.file("file/deeper") + "'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tvl::test::error_of([&] { prepare_output_target(c.target); }), c.error) << c.target;
    if (c.error == "<no error>") {
      EXPECT_TRUE(tvl::paths::is_dir(tvl::paths::dirname(c.target))) << c.target;
    }
  }
  // The plain file that blocked two targets must not have been replaced by a folder.
  EXPECT_EQ(tvl::fs::read_file(dir.file("file")), "x");
}

}  // namespace
