// The two roads of the simple merge's mix to its stream-copy mux, through the
// real executable: a named pipe read by a mux started early, or the mix file
// read by a mux started at its turn. When the pipe or the early mux cannot be
// made, or the pipe cannot be written (the system refuses it:
// tools/refusal_shim.cpp preloaded), the merge takes the file road and
// publishes the same bytes; the pipe road holds no
// more memory than the file road.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/refusal_shim.hpp"
#include "support/test_paths.hpp"
#include "support/test_util.hpp"

extern char** environ;

namespace {

using tvl::Json;

struct MeasuredRun {
  int status = -1;
  std::string out;
  std::string err;
  long peak_kb = 0;  // the largest resident set of the back end and its children
};

// The back end run as the front end runs it, with `env` added to this
// process's environment, waited for with wait4 so that the peak resident
// set of the run (its own, or that of a child it waited for) is known.
MeasuredRun run_measured(const tvl::test::TempDir& dir, const std::vector<std::string>& args,
                         std::vector<std::pair<std::string, std::string>> env) {
  env.insert(env.end(), {{"TVL_LOG_DIR", ""}, {"TVL_CACHE_DIR", ""}, {"TVL_OUTPUT_DIR", ""},
                         {"TVL_RUNTIME_DIR", dir.file("runtime")}});
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    for (const auto& [name, value] : env) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env_text.push_back(entry);
  }
  for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
  std::vector<std::string> argv_text = {tvl::test::backend_executable(false)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (std::string& a : argv_text) argv.push_back(a.data());
  for (std::string& e : env_text) envp.push_back(e.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  const std::string out_path = dir.file("run.out");
  const std::string err_path = dir.file("run.err");
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(126);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  MeasuredRun run;
  if (pid < 0) return run;
  rusage usage{};
  int status = 0;
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.out = tvl::fs::read_file(out_path);
  run.err = tvl::fs::read_file(err_path);
  run.peak_kb = usage.ru_maxrss;
  EXPECT_EQ(run.err.find(": runtime error: "), std::string::npos) << run.err;
  return run;
}

class MixRoads : public ::testing::Test {
 protected:
  tvl::test::TempDir dir{"tvl_mix_roads_"};
  tvl::test::TempDir scratch{"tvl_mix_roads_tmp_"};

  MeasuredRun merge(const std::string& source, const std::string& cues, const std::string& output,
                    const std::string& refusal) {
    auto env = tvl::test::refusal_env(refusal);
    env.emplace_back("TMPDIR", scratch.path());
    return run_measured(dir, {"--action", "merge", "--json", "--input", source, "--ref", cues, "--output", output},
                        env);
  }
  std::string write_cues(const Json& cues) {
    const std::string path = dir.file("cues.json");
    tvl::fs::write_file_atomic(path, tvl::pyjson::dumps(cues));
    return path;
  }
};

TEST_F(MixRoads, EachFallbackPublishesWhatThePipePublishes) {
  const std::string video = dir.file("source.mp4");
  tvl::test::make_test_video(video, 3.0, 30, 160, 120, true);
  tvl::test::make_sine_wav(dir.file("dub0.wav"), 0.6, 24000, 1, 330);
  tvl::test::make_sine_wav(dir.file("dub1.wav"), 1.5, 44100, 2, 550);
  const std::string cues = write_cues(Json::array(
      {{{"start", 0.5}, {"end", 1.2}, {"path", dir.file("dub0.wav")}},
       {{"start", 1.5}, {"duration", 0.8}, {"path", dir.file("dub1.wav")}}}));
  struct Case {
    const char* what;
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"the named pipe", ""},
      {"no named pipe can be made", "mkfifo"},
      {"the early mux cannot be started", "fifo_argument"},
      {"the mix cannot be written into the pipe", "fifo_writer"},
  };
  std::string piped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string output = dir.file("dubbed.mp4");
    const MeasuredRun r = merge(video, cues, output, c.refusal);
    EXPECT_EQ(tvl::test::envelope_result(r.out), (Json{{"success", true}, {"output", output}})) << r.out << r.err;
    const std::string published = tvl::paths::exists(output) ? tvl::fs::read_file(output) : "";
    if (piped.empty()) piped = published;
    EXPECT_FALSE(published.empty());
    EXPECT_TRUE(published == piped) << "the output differs from the named pipe's";
    EXPECT_EQ(tvl::test::files_in(scratch.path()), std::vector<std::string>{});
    tvl::fs::remove_all(output);
  }
}

// The mix goes into the pipe a block at a time: a source of a few minutes
// (tens of megabytes of WAV) peaks no higher on the pipe road than on the
// file road.
TEST_F(MixRoads, ThePipeHoldsNoMoreMemoryThanTheMixFile) {
  const std::string video = dir.file("long.mp4");
  tvl::test::make_test_video(video, 150.0, 1, 32, 32, false);
  tvl::test::make_sine_wav(dir.file("dub.wav"), 1.0, 44100, 2, 440);
  const std::string cues = write_cues(Json::array({{{"start", 1.0}, {"path", dir.file("dub.wav")}}}));
  long peak_kb[2] = {0, 0};
  for (int road = 0; road < 2; ++road) {
    const std::string output = dir.file("long_dub.mp4");
    const MeasuredRun r = merge(video, cues, output, road == 0 ? "" : "mkfifo");
    EXPECT_EQ(tvl::test::envelope_result(r.out), (Json{{"success", true}, {"output", output}})) << r.out << r.err;
    peak_kb[road] = r.peak_kb;
    tvl::fs::remove_all(output);
  }
  std::cerr << "peak kB: pipe " << peak_kb[0] << ", file " << peak_kb[1] << "\n";
  EXPECT_LE(peak_kb[0], peak_kb[1] + 2048);
}

}  // namespace
