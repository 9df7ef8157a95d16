// Hostile and unlucky runs of the real executable: full disks, cancelled
// runs, unwritable logs, forged protocol lines, strangers' .env files,
// symbolic links where the program writes, paths that read as protocols,
// unbounded input, file modes, and the error texts of small corner cases.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "support/backend_runner.hpp"
#include "support/fake_tool.hpp"
#include "support/media.hpp"
#include "support/skip.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

namespace {

namespace stdfs = std::filesystem;
using tvl::Json;
using namespace std::chrono_literals;

// The line breaks at both ends matter: wherever this text is printed raw, its markers land on
// lines of their own and read as a complete envelope. The made-up result claims success, so a test
// whose real result is a failure can tell the two apart. It holds no slash, so it also fits inside
// a single file or folder name.
constexpr const char* kFakeEnvelope = "\n__JSON_START__\n{\"success\": true, \"forged\": 1}\n__JSON_END__\n";

// Protocol lines of the front end: "__JSON_START__" as a line of its own.
std::size_t envelopes_in(const std::string& out) {
  // A marker at the very start of the output has no line break before it, so the loop's search
  // text cannot match it and it is counted here, without being counted twice.
  std::size_t n = out.rfind("__JSON_START__\n", 0) == 0 ? 1 : 0;
  // The search resumes one character after a match, not after the whole marker, because two
  // markers in a row share a line break. In "\n__JSON_START__\n__JSON_START__\n" the second match
  // begins at index 15, the break that ends the first.
  for (std::size_t at = out.find("\n__JSON_START__\n"); at != std::string::npos;
       at = out.find("\n__JSON_START__\n", at + 1))
    ++n;
  return n;
}

// Matches may overlap, since the search moves on by one character: "aa" is found twice in "aaa".
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The result between the (first) envelope markers; null when there is none.
Json result_of(const std::string& out) {
  // The line break belongs to the opening marker, so the text cut out below begins right at the
  // JSON. Unlike envelopes_in, the search does not ask for the marker to start a line.
  const std::string open = "__JSON_START__\n";
  const auto a = out.find(open);
  // The end marker is looked for from the opening one onwards, so an earlier stray end marker
  // cannot give a negative length. Without an opening marker the search starts at 0 just to have a
  // valid position; the next line then returns null.
  const auto b = out.find("\n__JSON_END__", a == std::string::npos ? 0 : a);
  if (a == std::string::npos || b == std::string::npos) return Json();
  // With the opening marker at 0 (15 characters including its line break) and "{}" after it, the
  // end is found at 17 and substr(15, 2) gives "{}".
  return tvl::pyjson::loads(out.substr(a + open.size(), b - a - open.size()));
}

// The stream is a temporary, so it is flushed and closed before the function returns, and a
// program started next reads the full text. An existing file is truncated.
void write_text(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Any failure to read gives "<missing>" instead of an exception, which lets the waiting loops poll
// for a file that does not exist yet and keeps an absent file distinct from an empty one.
std::string read_text(const std::string& path) {
  try {
    return tvl::fs::read_file(path);
  } catch (...) {
    return "<missing>";
  }
}

// Signal 0 delivers nothing and just tests whether the pid can be signalled. A process that has
// ended but has not been reaped still counts as alive, and one this user may not signal counts as
// gone.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Waits until `path` holds a pid; 0 when none appears in time.
pid_t wait_for_pid_file(const std::string& path, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    const std::string text = read_text(path);
    // The shell creates the file before echo fills it, so an empty text, or one without its final
    // line break, is a pid still being written and is read again on the next turn. Converting it
    // early could throw or give a shortened number.
    if (text != "<missing>" && !text.empty() && text.back() == '\n') return static_cast<pid_t>(std::stol(text));
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

bool wait_until_gone(pid_t pid, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  // One last look after the deadline, so a process that ended during the final sleep is still
  // reported as gone.
  return !alive(pid);
}

// The error_code form makes a missing folder yield an empty list instead of an exception;
// scratch() below needs that when no workspace folder has been made. The order of the names is
// whatever the file system gives.
std::vector<std::string> names_in(const std::string& dir, const std::string& prefix) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0) out.push_back(name);
  }
  return out;
}

// Base of all the fixtures here. GoogleTest builds a new object for each test, so each one gets
// its own temporary folder, and through run() its own runtime folder with logs and caches. Within
// one test, successive runs share that runtime folder, which the tests of sweeping depend on.
class Hardening : public ::testing::Test {
 protected:
  tvl::test::TempDir work{"tvl_hardening_"};
  // Must stay declared after work: members are initialised in declaration order, and this one
  // calls work.file().
  std::string runtime = work.file("runtime");

  tvl::test::BackendResult run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {},
                               std::optional<std::string> executable = std::nullopt,
                               std::chrono::milliseconds timeout = 60s) {
    tvl::test::BackendRequest req;
    req.args = std::move(args);
    req.env = {{"TVL_RUNTIME_DIR", runtime}};
    req.env.insert(req.env.end(), env.begin(), env.end());
    // Relative names in the arguments resolve in the test's folder; the protocol test passes a
    // bare "concat:tone.wav" and counts on this.
    req.cwd = work.path();
    req.executable = std::move(executable);
    req.timeout = timeout;
    return tvl::test::run_backend(req);
  }

  // A folder holding stand-in tools, put first on PATH.
  std::string fake_bin() {
    // Repeated calls return the same folder, so a test can install a tool, let it leave marker
    // files beside itself and find them again by the same path.
    const std::string dir = work.file("fakebin");
    tvl::fs::make_dirs(dir);
    return dir;
  }
  std::string path_with(const std::string& dir) { return dir + ":/usr/bin:/bin"; }

  // Each call overwrites the same items.json, so a returned path stands for the latest list and
  // must be used before the next call.
  std::string cue_list(const std::vector<std::pair<std::string, double>>& items) {
    Json list = Json::array();
    for (const auto& [path, offset] : items) list.push_back(Json{{"path", path}, {"offset", offset}});
    const std::string ref = work.file("items.json");
    write_text(ref, tvl::pyjson::dumps(list));
    return ref;
  }
};

// ---------------------------------------------------------------------------
// 1. A mix that cannot fit is refused before anything is written; one that
//    may outgrow RIFF sizes is written as RF64.

TEST_F(Hardening, MixThatCannotFitIsRefusedAndWritesNothing) {
  // The output goes below /proc, a file system that reports no free space on
  // every machine, so the check is tried whatever this disk holds.
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const std::string bin = fake_bin();
  tvl::test::write_fake_tool(bin, "ffmpeg", "touch \"$(dirname \"$0\")/ran\"; exit 1");
  const std::string output_dir = "/proc/tvl-hardening-no-room/out";
  // The expected message names 0 free bytes, so this precondition is asserted first; otherwise a
  // kernel reporting something else would look like a wrong error text.
  ASSERT_EQ(tvl::fs::free_bytes("/proc"), std::optional<std::uint64_t>(0));
  struct Case {
    const char* name;
    double offset;
  };
  for (const Case c : {Case{"a 7-day mix", 604800}, Case{"a one-second mix", 1}}) {
    // The bound is 4 bytes for each 1/44100 second up to the cue's offset, plus 80. One second
    // gives 176480; seven days give 106686720080, which does not fit in 32 bits, hence the cast
    // before multiplying. The clip's own 0.1 seconds are not counted, in keeping with the
    // message's "at least".
    const std::uint64_t needed = 80 + static_cast<std::uint64_t>(c.offset * 44100) * 4;
    const auto r = run({"--action", "combine_cue_audio", "--json", "--ref", cue_list({{work.file("a.wav"), c.offset}}),
                        "--output", output_dir + "/mix.wav"},
                       {{"PATH", path_with(bin)}});
    // A refused action still exits with 0; the failure is told in the envelope alone.
    ASSERT_EQ(r.exit_code, 0) << c.name << ": " << r.err;
    const Json result = result_of(r.out);
    EXPECT_EQ(result["success"], false) << c.name << ": " << r.out;
    EXPECT_EQ(result["error"], "配音合并输出至少需要 " + std::to_string(needed) + " 字节，输出位置只剩 0 字节可用")
        << c.name << ": " << r.out;
    EXPECT_FALSE(stdfs::exists(bin + "/ran")) << c.name << ": no child may run";
    EXPECT_FALSE(stdfs::exists(output_dir)) << c.name << ": nothing may be written";
  }
}

TEST_F(Hardening, MixThatMayOutgrowRiffIsWrittenAsRf64) {
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const std::string bin = fake_bin();
  tvl::test::write_fake_tool(bin, "ffmpeg", "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/args\"; exit 1");
  struct Case {
    double offset;
    bool rf64;
  };
  for (const Case c : {Case{30000, true}, Case{1, false}}) {
    // An offset of 30000 seconds needs 5292000080 bytes, more than the 4294967296 that a 32-bit
    // RIFF size can count; one second needs 176480. The two cases thus lie on either side of the
    // limit.
    const std::uint64_t needed = 80 + static_cast<std::uint64_t>(c.offset * 44100) * 4;
    const auto free_now = tvl::fs::free_bytes(work.path());
    // With too little room the action would refuse before starting ffmpeg, as in the test above,
    // and there would be no arguments to look at. The 64 MiB on top leave a margin for other
    // writers on the same disk.
    if (!free_now || *free_now < needed + (64ull << 20)) TVL_SKIP_UNAVAILABLE("not enough room for the case");
    // Removes the earlier case's record, so that it cannot be taken for this run's arguments.
    tvl::fs::remove_file(bin + "/args");
    const auto r = run({"--action", "combine_cue_audio", "--json", "--ref", cue_list({{work.file("a.wav"), c.offset}}),
                        "--output", work.file("mix.wav")},
                       {{"PATH", path_with(bin)}});
    const std::string args = read_text(bin + "/args");
    // The line breaks around the search text make it match whole arguments, with "auto" directly
    // after "-rf64", and not a part of some path.
    EXPECT_EQ(args.find("\n-rf64\nauto\n") != std::string::npos, c.rf64) << c.offset << ": " << args;
    EXPECT_TRUE(names_in(work.path(), "._tvl_cue_audio_").empty()) << c.offset;
  }
}

// ---------------------------------------------------------------------------
// 2. A cancelled run leaves no child and no temporary file behind.

class CancelledRun : public Hardening {
 protected:
  // Starts the back end on a mix whose ffmpeg records its pid and sleeps.
  std::unique_ptr<tvl::proc::StreamingChild> start_slow_mix(const std::string& out_dir) {
    tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
    const std::string bin = fake_bin();
    // The shell writes its own pid and exec then turns that same process into sleep, so the
    // recorded pid is the one to watch and no further child exists. The 30 seconds exceed the 5
    // that wait_until_gone allows, so a sleep that ends by itself is not mistaken for one that was
    // stopped.
    tvl::test::write_fake_tool(bin, "ffmpeg", "echo $$ > \"$(dirname \"$0\")/ffmpeg.pid\"; exec sleep 30");
    const std::string ref = cue_list({{work.file("a.wav"), 0}});
    // env replaces itself with the back end and keeps the pid, so signals sent to the child's
    // pid() reach the back end directly and wait() reports how the back end itself ended.
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + path_with(bin), "TVL_RUNTIME_DIR=" + runtime,
                                      "TVL_LOG_DIR=",  "TVL_CACHE_DIR=",          "TVL_OUTPUT_DIR=",
                                      tvl::test::backend_executable(false), "--action", "combine_cue_audio", "--json",
                                      "--ref", ref, "--output", out_dir + "/mix.wav"};
    return std::make_unique<tvl::proc::StreamingChild>(argv);
  }
};

TEST_F(CancelledRun, TerminationEndsChildrenAndRemovesTemporaryFiles) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    // Each signal gets its own output folder, so a leftover of one round cannot change the counts
    // of the next.
    const std::string out = work.file("out" + std::to_string(sig));
    tvl::fs::make_dirs(out);
    // A pid file from the previous round would satisfy the wait at once, with the pid of a process
    // that is already gone.
    tvl::fs::remove_file(work.file("fakebin/ffmpeg.pid"));
    auto backend = start_slow_mix(out);
    const pid_t ffmpeg = wait_for_pid_file(work.file("fakebin/ffmpeg.pid"));
    ASSERT_GT(ffmpeg, 0) << sig;
    // Shows that the temporary file exists before the signal is sent; without this, the empty
    // folder checked at the end would prove nothing.
    EXPECT_EQ(names_in(out, "._tvl_cue_audio_").size(), 1u) << sig;
    ::kill(backend->pid(), sig);
    // The back end cleans up and still ends by the signal itself, not by an ordinary exit, so its
    // parent can see the cancellation: for SIGTERM, signal 15, wait() gives -15.
    EXPECT_EQ(backend->wait(), -sig);
    EXPECT_TRUE(wait_until_gone(ffmpeg)) << "ffmpeg outlived the back end (signal " << sig << ")";
    EXPECT_TRUE(names_in(out, "._tvl_cue_audio_").empty()) << sig;
  }
}

// SIGKILL cannot be caught, so no handler of the back end gets to run. ffmpeg must therefore end
// without the back end's help, and the temporary file is left for a later run.
TEST_F(CancelledRun, KilledOutrightChildrenDieAndTheNextRunSweepsTheTemporaryFile) {
  const std::string out = work.file("out");
  tvl::fs::make_dirs(out);
  auto backend = start_slow_mix(out);
  const pid_t ffmpeg = wait_for_pid_file(work.file("fakebin/ffmpeg.pid"));
  ASSERT_GT(ffmpeg, 0);
  ::kill(backend->pid(), SIGKILL);
  // Reaps the back end. Until then its pid would still exist, and the next run could not tell that
  // the owner of the temporary file is gone.
  backend->wait();
  EXPECT_TRUE(wait_until_gone(ffmpeg)) << "ffmpeg outlived the killed back end";
  ASSERT_EQ(names_in(out, "._tvl_cue_audio_").size(), 1u) << "its temporary file stays until the next run";

  // The next mix into that folder removes the orphan (its process is gone).
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  const auto r = run({"--action", "combine_cue_audio", "--json", "--ref", cue_list({{work.file("a.wav"), 0}}),
                      "--output", out + "/mix.wav"});
  EXPECT_EQ(result_of(r.out)["success"], true) << r.out;
  EXPECT_TRUE(names_in(out, "._tvl_cue_audio_").empty());
}

TEST_F(CancelledRun, KilledTranscodeKeepsTheEarlierOutput) {
  const std::string bin = fake_bin();
  // A stand-in encoder that writes half a file to its last argument, then hangs.
  tvl::test::write_fake_tool(bin, "ffmpeg",
                             "for a; do last=$a; done; printf partial > \"$last\"; "
                             "echo $$ > \"$(dirname \"$0\")/ffmpeg.pid\"; exec sleep 30");
  write_text(work.file("in.mp4"), "x");
  write_text(work.file("out.mp4"), "good earlier output");
  std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + path_with(bin), "TVL_RUNTIME_DIR=" + runtime,
                                    "TVL_LOG_DIR=", tvl::test::backend_executable(false), "--action",
                                    "transcode_video", "--json", "--input", work.file("in.mp4"), "--output",
                                    work.file("out.mp4")};
  tvl::proc::StreamingChild backend(argv);
  const pid_t ffmpeg = wait_for_pid_file(bin + "/ffmpeg.pid");
  ASSERT_GT(ffmpeg, 0);
  ::kill(backend.pid(), SIGKILL);
  backend.wait();
  EXPECT_TRUE(wait_until_gone(ffmpeg));
  // Holds as long as the encoder is given some other path than the final one. Were ffmpeg pointed
  // at out.mp4 itself, the text here would be "partial".
  EXPECT_EQ(read_text(work.file("out.mp4")), "good earlier output");
}

// Merges and exports through a stand-in ffmpeg that hangs on the call whose
// arguments hold a given text (and runs the real one otherwise). The target
// folder and the temporary folder hold nothing else, so whatever is in them
// is the run's scratch.
class CancelledRender : public CancelledRun {
 protected:
  std::string source = work.file("source/clip.mp4");
  std::string cues = work.file("source/cues.json");
  std::string out_dir = work.file("out");
  std::string tmp = work.file("tmp");

  void SetUp() override {
    TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
    tvl::fs::make_dirs(work.file("source"));
    tvl::fs::make_dirs(out_dir);
    tvl::fs::make_dirs(tmp);
    tvl::test::make_test_video(source, 1.0, 30, 64, 48, true);
    tvl::test::make_sine_wav(work.file("source/dub.wav"), 0.4, 44100, 2, 440);
    write_text(cues, tvl::pyjson::dumps(Json::array(
                         {{{"start", 0.1}, {"end", 0.6}, {"path", work.file("source/dub.wav")}, {"text", "hello"}}})));
  }
  std::string workspaces = runtime + "/.cache/render-workspaces";
  // Maps a case name to its arguments. "merge" and "exact merge" differ by the added strategy, and
  // "preview" takes no output path. Any other name falls through to the subtitle export, so a
  // misspelt case would silently run that one.
  std::vector<std::string> action(const std::string& name) const {
    if (name == "merge" || name == "exact merge") {
      std::vector<std::string> args = {"--action", "merge", "--json", "--input", source, "--ref", cues, "--output",
                                       out_dir + "/out.mp4", "--subtitle_style", "{\"enabled\": true}"};
      if (name == "exact merge") args.insert(args.end(), {"--strategy", "freeze_frame"});
      return args;
    }
    if (name == "preview") {
      return {"--action", "render_timeline_preview", "--json", "--input", source, "--ref", cues, "--strategy",
              "frame_blend"};
    }
    return {"--action", "export_subtitle_video", "--json", "--input", source, "--ref", cues, "--output",
            out_dir + "/out.mp4"};
  }
  std::unique_ptr<tvl::proc::StreamingChild> start_hanging(const std::string& name, const std::string& hang_on) {
    const std::string bin = fake_bin();
    // A round must not see the pid of the one before it; see wait_for_pid_file, which returns as
    // soon as it finds a complete line.
    tvl::fs::remove_file(bin + "/ffmpeg.pid");
    // The script compares each argument with the pattern *hang_on* and hangs on the first match;
    // otherwise it hands over to the real ffmpeg. That one is named by its full path, since a bare
    // "ffmpeg" would find this script again through PATH. hang_on goes into the pattern unquoted,
    // so it must not contain shell pattern characters.
    tvl::test::write_fake_tool(bin, "ffmpeg",
                               "for a; do case \"$a\" in *" + hang_on +
                                   "*) echo $$ > \"$(dirname \"$0\")/ffmpeg.pid\"; exec sleep 30;; esac; done\n"
                                   "exec '" + tvl::test::program_path("ffmpeg") + "' \"$@\"");
    std::vector<std::string> argv = {"/usr/bin/env", "PATH=" + path_with(bin), "TVL_RUNTIME_DIR=" + runtime,
                                     "TMPDIR=" + tmp, "TVL_LOG_DIR=", "TVL_CACHE_DIR=", "TVL_OUTPUT_DIR=",
                                     tvl::test::backend_executable(false)};
    const std::vector<std::string> args = action(name);
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<tvl::proc::StreamingChild>(argv);
  }
  // The entries of the target folder and of the temporary folder, and the
  // job folders of the render workspaces.
  std::vector<std::string> scratch() const {
    std::vector<std::string> names;
    for (const std::string& dir : {out_dir, tmp}) {
      for (const std::string& name : tvl::test::files_in(dir)) names.push_back(dir + "/" + name);
    }
    // Just the "job-" entries are listed, so other files the program keeps in the workspace root
    // do not count as scratch.
    for (const std::string& name : names_in(workspaces, "job-")) names.push_back(workspaces + "/" + name);
    return names;
  }
  static bool any_starts(const std::vector<std::string>& names, const std::string& start) {
    for (const std::string& name : names) {
      if (name.rfind(start, 0) == 0) return true;
    }
    return false;
  }
  struct Case {
    const char* action;
    const char* hang_on;  // the ffmpeg call the run is cancelled in
    int sig;
    // Beginnings of full paths, compared by any_starts, so the rest of each name is left open.
    std::vector<std::string> scratch;  // starts of what the run has made by then
  };
  // A function, not a static table, because the expected paths contain this test's own temporary
  // folder.
  std::vector<Case> cases() const {
    return {
        {"merge", "_std.wav", SIGTERM, {out_dir + "/_out_", tmp + "/tvl_mix_"}},
        {"merge", "_render_tmp.mp4", SIGINT,
         {out_dir + "/_out_", out_dir + "/_tvl_auto_subtitles_", tmp + "/tvl_mix_"}},
        {"export", "_burn_tmp.mp4", SIGHUP, {out_dir + "/_tvl_subtitle_export_"}},
        // Cancelled in the first ffmpeg call that writes into the job folder.
        {"exact merge", "render-workspaces", SIGTERM, {out_dir + "/_out_", workspaces + "/job-"}},
        {"preview", "render-workspaces", SIGINT, {workspaces + "/job-"}},
    };
  }
};

TEST_F(CancelledRender, TerminationRemovesTheScratchOfMergesAndExports) {
  for (const Case& c : cases()) {
    auto backend = start_hanging(c.action, c.hang_on);
    // The wait is longer than the default 10 seconds because the real ffmpeg may have several
    // calls to finish before the one that hangs.
    const pid_t ffmpeg = wait_for_pid_file(work.file("fakebin/ffmpeg.pid"), 60s);
    ASSERT_GT(ffmpeg, 0) << c.action << " " << c.hang_on;
    // Taken while ffmpeg hangs, this list proves that the run had made its scratch by the time it
    // was cancelled.
    const std::vector<std::string> made = scratch();
    for (const std::string& start : c.scratch) EXPECT_TRUE(any_starts(made, start)) << start;
    ::kill(backend->pid(), c.sig);
    EXPECT_EQ(backend->wait(), -c.sig) << c.hang_on;
    EXPECT_TRUE(wait_until_gone(ffmpeg)) << c.hang_on;
    // An empty list also says that no out.mp4 was published, as the target folder is among those
    // listed.
    EXPECT_EQ(scratch(), std::vector<std::string>{}) << c.action << " " << c.hang_on;
  }
}

TEST_F(CancelledRender, TheNextRunSweepsTheScratchOfAKilledOne) {
  for (const Case& c : cases()) {
    auto backend = start_hanging(c.action, c.hang_on);
    const pid_t ffmpeg = wait_for_pid_file(work.file("fakebin/ffmpeg.pid"), 60s);
    ASSERT_GT(ffmpeg, 0) << c.action << " " << c.hang_on;
    ::kill(backend->pid(), SIGKILL);
    backend->wait();
    EXPECT_TRUE(wait_until_gone(ffmpeg)) << c.hang_on;
    const std::vector<std::string> left = scratch();
    for (const std::string& start : c.scratch) EXPECT_TRUE(any_starts(left, start)) << start;

    // The same TMPDIR and runtime folder as the killed run, so this one meets its leftovers; PATH
    // is not replaced, so no call hangs.
    const auto r = run(action(c.action), {{"TMPDIR", tmp}});
    EXPECT_EQ(result_of(r.out)["success"], true) << c.action << r.out;
    const bool publishes = std::string(c.action) != "preview";
    // A merge or export leaves its published out.mp4 and nothing else. A preview has no output
    // path, so neither of the two folders may hold anything, and its job folder must be gone too.
    EXPECT_EQ(scratch(), publishes ? std::vector<std::string>{out_dir + "/out.mp4"} : std::vector<std::string>{})
        << c.action << " " << c.hang_on;
    // The next case starts again from an empty target folder, as scratch() counts whatever lies
    // there.
    tvl::fs::remove_file(out_dir + "/out.mp4");
  }
}

// ---------------------------------------------------------------------------
// 3. A log folder that cannot be written costs one warning, never the action.

TEST_F(Hardening, UnwritableLogNeverFailsTheAction) {
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> make;  // makes <dir>/backend.log unusable
  };
  // The two cases fail at different moments: the device node can be opened and refuses the data
  // written to it, while a folder cannot be opened for writing in the first place.
  const std::vector<Case> cases = {
      {"a full device", [](const std::string& log) { return ::mknod(log.c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0; }},
      {"a folder in its place", [](const std::string& log) { return ::mkdir(log.c_str(), 0700) == 0; }},
  };
  for (const auto& c : cases) {
    // The index comes from the element's address (logs_0, logs_1), which works because the loop
    // takes each case by reference; a copy would have an unrelated address.
    const std::string logs = work.file("logs_" + std::to_string(&c - cases.data()));
    tvl::fs::make_dirs(logs);
    // A case that cannot be prepared, for instance where mknod is not permitted, is recorded as a
    // failure and the remaining case still runs.
    if (!c.make(logs + "/backend.log")) {
      ADD_FAILURE() << "cannot set up " << c.what;
      continue;
    }
    const auto r = run({"--action", "analyze", "--json", "--input", work.file("a.wav")}, {{"TVL_LOG_DIR", logs}});
    EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
    EXPECT_EQ(envelopes_in(r.out), 1u) << c.what;
    EXPECT_EQ(result_of(r.out)["success"], true) << c.what << r.out;
    // Exactly one warning is expected for the whole run, not one for each line that could not be
    // logged.
    EXPECT_EQ(count_of(r.err, "Warning: cannot write the log file"), 1u) << c.what << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << c.what << r.err;
  }
}

// ---------------------------------------------------------------------------
// 4. Outside text in log lines cannot start a protocol line.

TEST_F(Hardening, PathsWithLineBreaksCannotForgeAnEnvelope) {
  // Line breaks are legal in Linux file names, so this is a valid path to a file that does not
  // exist. The action fails on it, and the real result can be told from the forged one by its
  // "success": false.
  const std::string forged = std::string("in") + kFakeEnvelope + ".mp4";
  // Through the actions that log a path they are given.
  {
    const auto r = run({"--action", "transcode_video", "--json", "--input", forged, "--output", work.file("o.mp4")});
    EXPECT_EQ(envelopes_in(r.out), 1u) << r.out;
    EXPECT_EQ(result_of(r.out)["success"], false);
  }
  // Through the start-up lines that name where the program lives.
  const std::string app = work.file(std::string("app") + kFakeEnvelope);
  tvl::fs::make_dirs(app + "/backend");
  const std::string exe = app + "/backend/tovalin-backend";
  // A hard link gives the executable a real name inside the forged folder; through a symbolic link
  // the system would report the original location instead. It needs both names on one file system,
  // and errno is shown for the case where they are not.
  ASSERT_EQ(::link(tvl::test::backend_executable(false).c_str(), exe.c_str()), 0) << std::strerror(errno);
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const auto r = run({"--action", "analyze", "--json", "--input", work.file("a.wav")}, {}, exe);
  EXPECT_EQ(envelopes_in(r.out), 1u) << r.out;
  EXPECT_EQ(result_of(r.out)["success"], true) << r.out;
}

// ---------------------------------------------------------------------------
// 5. .env files: from the program's folder up to the application root only,
//    and only a regular file of this user (or root).

TEST_F(Hardening, EnvFilesAboveTheApplicationRootOrNotRegularAreNotRead) {
  // TVL_LOG_DIR is left unset for the program, so that a .env may set it.
  auto run_unset = [&](const std::string& exe, std::chrono::milliseconds timeout = 60s) {
    // env drops the variable and then starts exe, which is why env is passed as the executable and
    // the program as one of its arguments.
    return run({"-u", "TVL_LOG_DIR", exe, "--action", "analyze", "--json", "--input", work.file("a.wav")}, {},
               "/usr/bin/env", timeout);
  };
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const std::string root = work.file("shared");
  // The program sits in shared/app/backend, so shared/app is the application root and shared lies
  // one level above it. The steps below put a .env into each of the three folders, one after
  // another.
  tvl::fs::make_dirs(root + "/app/backend");
  const std::string exe = root + "/app/backend/tovalin-backend";
  ASSERT_EQ(::link(tvl::test::backend_executable(false).c_str(), exe.c_str()), 0);
  // Two folders above the program: a stranger's settings.
  write_text(root + "/.env", "TVL_LOG_DIR=" + work.file("stranger_logs") + "\n");
  auto r = run_unset(exe);
  EXPECT_EQ(result_of(r.out)["success"], true) << r.out;
  // Reading a .env shows by its effect: had the file been used, the program would have made its
  // log folder at the place named there.
  EXPECT_FALSE(stdfs::exists(work.file("stranger_logs"))) << "a .env above the application root was read";

  // The application root's own .env is read.
  write_text(root + "/app/.env", "TVL_LOG_DIR=" + work.file("app_logs") + "\n");
  r = run_unset(exe);
  // This is the counterpart of the check above: it shows that a .env can set the log folder at
  // all, so the absence of stranger_logs is due to where that file lies.
  EXPECT_TRUE(stdfs::exists(work.file("app_logs/backend.log")));

  // A FIFO named .env beside the program is passed over with a warning (it
  // would block start-up for ever).
  ASSERT_EQ(::mkfifo((root + "/app/backend/.env").c_str(), 0600), 0);
  // Opening a FIFO for reading waits until somebody opens it for writing, which never happens
  // here. The shorter limit turns such a hang into timed_out instead of a minute's wait.
  r = run_unset(exe, 20s);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(result_of(r.out)["success"], true) << r.out;
  EXPECT_NE(r.err.find("Warning: ignoring '" + root + "/app/backend/.env'"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------------------
// 6. Links where the program writes are not followed.

class LinkedPaths : public Hardening {
 protected:
  // Also makes v.mp4 and dub.wav, which preview() and the tests with their own cue documents use,
  // so it must be called before them. The cue leaves out "end" and "text".
  std::string preview_cues() {
    tvl::test::make_test_video(work.file("v.mp4"), 1.0, 30, 64, 48, false);
    tvl::test::make_sine_wav(work.file("dub.wav"), 0.3);
    const std::string ref = work.file("cues.json");
    write_text(ref, tvl::pyjson::dumps(Json::array({Json{{"start", 0.2}, {"path", work.file("dub.wav")}}})));
    return ref;
  }
  tvl::test::BackendResult preview(const std::string& ref, const std::string& cache_dir) {
    return run({"--action", "render_timeline_preview", "--json", "--input", work.file("v.mp4"), "--ref", ref,
                "--strategy", "freeze_frame"},
               {{"TVL_CACHE_DIR", cache_dir}});
  }
};

TEST_F(LinkedPaths, LinkedWorkspaceRootIsRefusedAndForeignFoldersStay) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  const std::string ref = preview_cues();
  const std::string foreign = work.file("foreign");
  // The folder is named like a render job, so a sweep that followed the link would take it for an
  // orphan and delete it together with its file.
  tvl::fs::make_dirs(foreign + "/job-abcdefgh");
  write_text(foreign + "/job-abcdefgh/precious", "keep me");
  tvl::fs::make_dirs(work.file("cache"));
  ASSERT_EQ(::symlink(foreign.c_str(), work.file("cache/render-workspaces").c_str()), 0);
  const auto r = preview(ref, work.file("cache"));
  EXPECT_EQ(result_of(r.out)["success"], false) << r.out;
  EXPECT_EQ(read_text(foreign + "/job-abcdefgh/precious"), "keep me");

  // A root that others may write to is refused as well.
  tvl::fs::make_dirs(work.file("open_cache/render-workspaces"));
  ::chmod(work.file("open_cache/render-workspaces").c_str(), 0777);
  // The mode was set by chmod and not at creation, because the umask would have taken the write
  // bits for others away again.
  EXPECT_EQ(result_of(preview(ref, work.file("open_cache")).out)["success"], false);
  // A private one works.
  EXPECT_EQ(result_of(preview(ref, work.file("own_cache")).out)["success"], true);
}

TEST_F(LinkedPaths, LockAndLogLinksAreNotFollowed) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  const std::string ref = preview_cues();
  // A dangling link in place of the registry lock must not create its target.
  const std::string root = work.file("cache/render-workspaces");
  // The root is private, unlike the one refused in the test above, so the link at the lock's place
  // is what remains to make this run fail.
  tvl::fs::make_dirs(root);
  ::chmod(root.c_str(), 0700);
  // Opening the lock with permission to create it, and following the link, would make the file
  // created_by_lock; its absence shows that the link was not followed.
  ASSERT_EQ(::symlink(work.file("created_by_lock").c_str(), (root + "/.registry-lock").c_str()), 0);
  const auto r = preview(ref, work.file("cache"));
  EXPECT_EQ(result_of(r.out)["success"], false) << r.out;
  EXPECT_FALSE(stdfs::exists(work.file("created_by_lock")));

  // A link in place of the log file is not written through.
  const std::string logs = work.file("logs");
  tvl::fs::make_dirs(logs);
  write_text(work.file("victim"), "untouched");
  ASSERT_EQ(::symlink(work.file("victim").c_str(), (logs + "/backend.log").c_str()), 0);
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const auto a = run({"--action", "analyze", "--json", "--input", work.file("a.wav")}, {{"TVL_LOG_DIR", logs}});
  // The two links are treated differently: a lock that cannot be taken fails the preview, while a
  // log that cannot be opened leaves the action successful.
  EXPECT_EQ(result_of(a.out)["success"], true) << a.out;
  EXPECT_EQ(read_text(work.file("victim")), "untouched");
}

// ---------------------------------------------------------------------------
// 7. Outside paths never read as ffmpeg protocols.

TEST_F(Hardening, PathsThatLookLikeProtocolsAreFiles) {
  TVL_SKIP_UNLESS_PROGRAMS("ffprobe");
  tvl::test::make_silence_wav(work.file("concat:tone.wav"), 0.2);
  // The name is relative on purpose. With a folder in front it would start with a slash and could
  // not be read as ffmpeg's concat protocol.
  auto r = run({"--action", "analyze", "--json", "--input", "concat:tone.wav"});
  EXPECT_EQ(result_of(r.out)["success"], true) << r.out;
  // The codec shows that ffprobe opened this very WAV file and did not merely return some result.
  EXPECT_EQ(result_of(r.out)["info"]["audio_codec"], "pcm_s16le") << r.out;

  tvl::test::StubServer server;
  server.on("GET", "/clip.wav", tvl::test::make_reply(200, "RIFF"));
  r = run({"--action", "analyze", "--json", "--input", server.url("/clip.wav")});
  EXPECT_EQ(result_of(r.out)["success"], false) << r.out;
  // The failure alone would not be enough, since "RIFF" is no complete WAV file and would fail
  // after a download as well. The request count shows that nothing was fetched.
  EXPECT_EQ(server.request_count(), 0u) << "ffprobe fetched the URL";
}

// ---------------------------------------------------------------------------
// 8. Unbounded input is capped.

TEST_F(Hardening, EndlessRefDocumentIsRefused) {
  // A device is no document: refused before it is read.
  auto r = run({"--action", "combine_cue_audio", "--json", "--ref", "/dev/zero", "--output", work.file("m.wav")}, {},
               std::nullopt, 30s);
  // Checked first, because reading an endless device would show up as a timeout and leave no
  // result to compare.
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(tvl::pyjson::dumps(result_of(r.out)),
            R"({"success": false, "error": "[Errno 22] Invalid argument: '/dev/zero'"})");
  // A file larger than any document is read no further than the bound.
  const std::string huge = work.file("huge.json");
  // truncate() needs an existing file, so an empty one is made before it is stretched.
  write_text(huge, "");
  // 67108865 bytes, one more than 64 MiB, so the smallest size over the bound is what gets tried.
  ASSERT_EQ(::truncate(huge.c_str(), (64 << 20) + 1), 0);  // sparse: no disk is used
  r = run({"--action", "combine_cue_audio", "--json", "--ref", huge, "--output", work.file("m.wav")}, {}, std::nullopt,
          30s);
  ASSERT_FALSE(r.timed_out);
  // The error number tells the two refusals apart: 22 for something that is not a regular file, 27
  // for a file beyond the bound.
  EXPECT_EQ(tvl::pyjson::dumps(result_of(r.out)),
            R"({"success": false, "error": "[Errno 27] File too large: ')" + huge + R"('"})");
}

TEST_F(Hardening, OversizedSyncReplyIsAFailedSync) {
  tvl::test::StubServer server;
  // The value alone has 9437184 characters, more than the 8388608 bytes named in the expected
  // message, so the reply is too large whatever surrounds it.
  server.on("GET", "/auth/config/keys",
            tvl::test::make_reply(200, "{\"success\": true, \"keys\": {\"X\": \"" + std::string(9u << 20, 'a') + "\"}}",
                                  {}, "application/json"));
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  const auto r = run({"--action", "analyze", "--json", "--token", "tok", "--input", work.file("a.wav")},
                     {{"TVL_CLOUD_BASE_URL", server.base_url()}});
  EXPECT_NE(r.out.find("❌ [CloudManager] Exception during sync: response body larger than 8388608 bytes"),
            std::string::npos)
      << r.out.substr(0, 2000);
  // A failed sync is reported in the output but does not stop the action that was asked for.
  EXPECT_EQ(result_of(r.out)["success"], true);
}

// ---------------------------------------------------------------------------
// 9. File modes.

TEST_F(Hardening, OutputsGetNormalBitsAndLogsArePrivate) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  tvl::test::make_silence_wav(work.file("a.wav"), 0.1);
  // The child inherits this umask, so the expected 0644 (0666 without the bits of 022) does not
  // depend on the shell that started the tests. It is restored right after the run, before an
  // assertion can leave the function.
  const mode_t old = ::umask(022);
  const auto r = run({"--action", "combine_cue_audio", "--json", "--ref", cue_list({{work.file("a.wav"), 0}}),
                      "--output", work.file("mix.wav")});
  ::umask(old);
  ASSERT_EQ(result_of(r.out)["success"], true) << r.out;
  struct stat st {};
  ASSERT_EQ(::stat(work.file("mix.wav").c_str(), &st), 0);
  // The mask removes the file type bits from st_mode and keeps the permissions. An output that had
  // kept the mode of a private temporary file would show 0600 here.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((runtime + "/logs").c_str(), &st), 0);
  // Under the umask of 022 a folder made with default bits would be 0755 and a file 0644, so the
  // log's modes must have been set deliberately.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_EQ(::stat((runtime + "/logs/backend.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// ---------------------------------------------------------------------------
// 10. Error texts of small corner cases.

TEST_F(LinkedPaths, PreviewErrorTexts) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  const std::string ref = preview_cues();
  write_text(work.file("plain"), "a file");
  auto error_of = [&](const Json& cues, std::vector<std::pair<std::string, std::string>> env) {
    const std::string doc = work.file("case.json");
    write_text(doc, tvl::pyjson::dumps(cues));
    // Each case starts without a runtime folder, so nothing an earlier case left there can
    // influence its error.
    tvl::fs::remove_all(runtime);
    const auto r = run({"--action", "render_timeline_preview", "--json", "--input", work.file("v.mp4"), "--ref", doc,
                        "--strategy", "freeze_frame"},
                       std::move(env));
    return result_of(r.out)["error"];
  };
  const Json good = Json::array({Json{{"start", 0.2}, {"path", work.file("dub.wav")}}});
  struct Case {
    const char* what;
    Json cues;
    std::vector<std::pair<std::string, std::string>> env;
    Json error;
  };
  // Takes any JSON value as the start time, so lists, objects and text that is no number can be
  // tried with an otherwise valid cue.
  auto with_start = [&](Json start) { return Json::array({Json{{"start", start}, {"path", work.file("dub.wav")}}}); };
  // The PATH of the first case names a folder that is never made, so ffprobe cannot be found. The
  // second puts the cache below a regular file. The others follow the wording of Python's float(),
  // including its quoted form of a tab as a backslash and a t.
  const std::vector<Case> cases = {
      {"no ffprobe", good, {{"PATH", work.file("empty")}}, "[Errno 2] No such file or directory: 'ffprobe'"},
      {"workspace under a file", good, {{"TVL_CACHE_DIR", work.file("plain/c")}},
       "[Errno 20] Not a directory: '" + work.file("plain/c") + "'"},
      {"start []", with_start(Json::array()), {}, "float() argument must be a string or a real number, not 'list'"},
      {"start {}", with_start(Json::object()), {}, "float() argument must be a string or a real number, not 'dict'"},
      {"start tab", with_start("\t"), {}, "could not convert string to float: '\\t'"},
      {"start abc", with_start("abc"), {}, "could not convert string to float: 'abc'"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.cues, c.env), c.error) << c.what;
}

TEST_F(LinkedPaths, CueTextsTakeTheirTextForm) {
  TVL_SKIP_UNLESS_PROGRAMS("ffmpeg");
  // Called for the video and the sound it makes; the cue document it returns is not needed, as
  // each case writes its own.
  preview_cues();
  struct Case {
    Json text;
    std::string want;
  };
  // The expected texts are those of Python's str(), except that null becomes an empty text and not
  // "None". Most values count as false in Python, which shows that they are converted and not
  // replaced by an empty default; 0 and 0.0 must also stay distinct.
  const std::vector<Case> cases = {{false, "False"}, {0, "0"}, {0.0, "0.0"}, {Json::array(), "[]"},
                                   {Json::object(), "{}"}, {nullptr, ""}, {"", ""}, {"hi", "hi"}};
  for (const auto& c : cases) {
    const std::string doc = work.file("text.json");
    write_text(doc, tvl::pyjson::dumps(
                        Json::array({Json{{"start", 0.2}, {"path", work.file("dub.wav")}, {"text", c.text}}})));
    const auto r = run({"--action", "render_timeline_preview", "--json", "--input", work.file("v.mp4"), "--ref", doc,
                        "--strategy", "freeze_frame"});
    const Json result = result_of(r.out);
    ASSERT_EQ(result["success"], true) << r.out;
    EXPECT_EQ(result["cues"][0]["text"], c.want) << c.text.dump();
  }
}

}  // namespace
