// Start-up of the real executables: banner, session line, log files, .env,
// portable ffmpeg, local-provider output filter and the early exits.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "runtime/crypt_logger.hpp"
#include "support/backend_runner.hpp"
#include "support/test_paths.hpp"
#include "support/test_util.hpp"

namespace stdfs = std::filesystem;
using tvl::test::BackendRequest;
using tvl::test::BackendResult;
using tvl::test::run_backend;

namespace {

// Matches a prefix such as "[2024-01-31 09:05:00] ", trailing space included. It is not anchored,
// so regex_search finds it anywhere in a line.
const std::regex kStamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");

// Replaces each stamp in the text, not just the first: a record with two prefixes becomes "[T] [T]
// ...", which the plain-log test counts on.
std::string untimed(const std::string& text) { return std::regex_replace(text, kStamp, "[T] "); }


// canonical() resolves symbolic links and throws when the path does not exist, so the directory
// must be there first. Expected paths are compared as text with what the executable prints, and an
// unresolved link would make them differ.
std::string real(const std::string& p) { return stdfs::canonical(p).string(); }

// Turns a failed read into "", so a missing log shows up as a failed expectation on its content
// instead of an exception that ends the test.
std::string read_or_empty(const std::string& path) {
  try {
    return tvl::fs::read_file(path);
  } catch (const std::exception&) {
    return "";
  }
}

// Gives each test its own temporary directory. The runtime folder, the copied executables and the
// .env files go below it, so one test does not see another's logs.
class Startup : public ::testing::Test {
 protected:
  void SetUp() override { tmp_ = real(tvl::fs::make_temp_dir("startup_test_")); }
  void TearDown() override { tvl::fs::remove_all(tmp_); }

  // The executable copied into dir (created), as the packaged layout has it.
  std::string place_executable(bool production, const std::string& dir) {
    // copy_file does not create parent folders, so the directory has to be made first.
    tvl::fs::make_dirs(dir);
    std::string target = dir + "/" + (production ? "tovalin-backend-prod" : "tovalin-backend");
    stdfs::copy_file(tvl::test::backend_executable(production), target,
                     stdfs::copy_options::overwrite_existing);
    return target;
  }
  // The runtime folder is redirected to tmp_/rt, where the tests look for logs/. COLUMNS=80 fixes
  // the width at which usage text wraps, which has to agree with the usage_80 and help_80
  // fixtures.
  BackendRequest request(std::vector<std::string> args, bool production = false) {
    BackendRequest r;
    r.args = std::move(args);
    r.production = production;
    r.env = {{"TVL_RUNTIME_DIR", tmp_ + "/rt"}, {"COLUMNS", "80"}};
    return r;
  }
  // Canonical path from SetUp, so strings built on it can be compared exactly with the APP_ROOT
  // the executable prints.
  std::string tmp_;
};

TEST_F(Startup, DevelopmentBannerSessionLineAndPlainLog) {
  // An unknown action still ends with status 0, so it runs the whole start-up without needing any
  // real work or input.
  BackendResult r = run_backend(request({"--action", "no_such_action"}));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // In development the root is the parent of the executable's folder: a binary in /x/build gives
  // /x.
  const std::string app_root = tvl::paths::dirname(real(tvl::test::binary_dir()));
  std::vector<std::string> out = tvl::test::split_lines(r.out);
  // Stops the test here when lines are missing, since out[0] to out[2] are indexed below.
  ASSERT_GE(out.size(), 3u) << r.out;
  EXPECT_EQ(out[0], "DEBUG: Tovalin Starting. IS_PROD=False, APP_ROOT=" + app_root);
  std::smatch m;
  // On stdout the session line has no time prefix, while its copy in the log has one. Group 1 is
  // the pid and group 2 the root.
  ASSERT_TRUE(std::regex_match(out[1], m, std::regex(R"(\[LOG_SESSION_START\] pid=(\d+) prod=False app_root=(.*))")));
  EXPECT_EQ(m[2].str(), app_root);
  // Kept to show below that the log's first record comes from this same process.
  const std::string pid = m[1].str();
  EXPECT_EQ(untimed(out[2]), "[T] Warning: Portable FFmpeg not found at " + app_root +
                                 "/backend/ffmpeg/bin. Relying on system PATH.");

  std::vector<std::string> log = tvl::test::split_lines(tvl::fs::read_file(tmp_ + "/rt/logs/backend.log"));
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(untimed(log[0]),
            "[T] [LOG_SESSION_START] pid=" + pid + " prod=False app_root=" + app_root);
  // debug_log records carry the tee's and their own time prefix.
  EXPECT_EQ(untimed(log[1]).rfind("[T] [T] Warning: Portable FFmpeg not found at ", 0), 0u);
  EXPECT_EQ(r.out.find("DEBUG: Tovalin Starting"), 0u);
  // The banner goes to stdout but not into the log, whose first record is the session line.
  EXPECT_EQ(tvl::fs::read_file(tmp_ + "/rt/logs/backend.log").find("DEBUG: Tovalin"), std::string::npos);
  EXPECT_FALSE(tvl::paths::exists(tmp_ + "/rt/logs/backend.dat"));
}

// Runs the production executable, then decrypts its log in two ways, with the library call and
// with the command-line tool, and expects the same text from both.
TEST_F(Startup, ProductionLogIsEncryptedAndReadsBack) {
  BackendResult r = run_backend(request({"--action", "no_such_action"}, true));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("IS_PROD=True"), std::string::npos);
  const std::string dat = tmp_ + "/rt/logs/backend.dat";
  const std::string content = tvl::fs::read_file(dat);
  EXPECT_EQ(content.find("LOG_SESSION_START"), std::string::npos);  // no clear text
  EXPECT_FALSE(tvl::paths::exists(tmp_ + "/rt/logs/backend.log"));

  // The key file lies beside the built binaries; the library call and the tool both read this one.
  const std::string key_file = tvl::test::binary_dir() + "/log_key.hex";
  const std::string key = tvl::runtime::parse_log_key_hex(tvl::fs::read_file(key_file));
  std::vector<std::string> records;
  // One line is one complete encrypted record, so lines can be decrypted independently. The Base64
  // pattern is asserted first, so clear text fails here with the line shown.
  for (const auto& line : tvl::test::split_lines(content)) {
    ASSERT_TRUE(std::regex_match(line, std::regex(R"([A-Za-z0-9+/]+=*)"))) << line;
    records.push_back(tvl::runtime::decrypt_log_with(key, line));
  }
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::regex_match(untimed(records[0]),
                               std::regex(R"(\[T\] \[LOG_SESSION_START\] pid=\d+ prod=True app_root=.*)")))
      << records[0];
  // A record containing this marker would be one that did not decrypt.
  for (const auto& rec : records) EXPECT_EQ(rec.find("[DECRYPT_ERROR]"), std::string::npos);

  // The developer tool reads the same file back.
  tvl::proc::RunResult tool = tvl::proc::run(
      {tvl::test::binary_dir() + "/tovalin-decrypt-log", "--key-file", key_file, dat});
  EXPECT_EQ(tool.exit_code, 0) << tool.stderr_text;
  // The tool prints the records in file order, each followed by a newline, so the last one ends
  // with a newline too.
  std::string joined;
  for (const auto& rec : records) joined += rec + "\n";
  EXPECT_EQ(tool.stdout_text, joined);
}

TEST_F(Startup, LocalProviderModeLetsOnlyProtocolLinesOut) {
  // status is the expected exit code; what labels the case in failure messages.
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* what;
  };
  const std::vector<Case> cases = {
      {{"--action", "no_such_action", "--json", "--local_provider_stdin"}, 0, "flag"},
      // The parser then rejects the line; its usage text is filtered out too.
      {{"--action", "no_such_action", "--json", "--input", "--local_provider_stdin"}, 2,
       "the exact word as another option's value"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's output, so that the checks on logs/ below speak about this run
    // alone.
    tvl::fs::remove_all(tmp_ + "/rt");
    BackendRequest req = request(c.args);
    req.stdin_text = "{}";
    BackendResult r = run_backend(req);
    EXPECT_EQ(r.exit_code, c.status) << c.what;
    EXPECT_EQ(r.out.find("DEBUG: Tovalin"), std::string::npos) << c.what;
    EXPECT_EQ(r.out.find("LOG_SESSION_START"), std::string::npos) << c.what;
    EXPECT_EQ(r.out.find("Portable FFmpeg"), std::string::npos) << c.what;
    // rfind(text, 0) == 0 is a prefix test. Stdout may be empty, or must open with the newline and
    // marker of the JSON envelope, with nothing ahead of them.
    EXPECT_TRUE(r.out.empty() || r.out.rfind("\n__JSON_START__\n", 0) == 0) << c.what << r.out;
    // Holds for the status 2 case as well, where the parser's complaint would otherwise appear
    // here.
    EXPECT_TRUE(r.err.empty()) << c.what << r.err;
    // The logs folder is still created in this mode, but no backend.log is put in it.
    EXPECT_TRUE(tvl::paths::is_dir(tmp_ + "/rt/logs")) << c.what;
    EXPECT_FALSE(tvl::paths::exists(tmp_ + "/rt/logs/backend.log")) << c.what;
  }
  // Any other spelling keeps the normal output: "=1" is no local-provider word
  // (and the parser rejects it).
  BackendResult joined = run_backend(request({"--action", "x", "--local_provider_stdin=1"}));
  EXPECT_EQ(joined.exit_code, 2);
  // The banner is back at the very start of stdout, which shows that the filter was not switched
  // on.
  EXPECT_EQ(joined.out.rfind("DEBUG: Tovalin Starting.", 0), 0u);
}

TEST_F(Startup, EnvFileFillsOnlyUnsetVariables) {
  // Executable in <app>/backend, .env one level up: found by walking upwards.
  const std::string exe = place_executable(false, tmp_ + "/app/backend");
  tvl::fs::write_file_atomic(tmp_ + "/app/.env", "TVL_LOG_DIR=" + tmp_ + "/env_logs\n");
  // The child inherits this process's environment without TVL_LOG_DIR.
  ::unsetenv("TVL_LOG_DIR");
  tvl::proc::RunOptions o;
  // TVL_LOG_DIR is left out on purpose: with the variable also removed from this process, a log in
  // env_logs can only come from the .env file.
  o.env = {{"TVL_RUNTIME_DIR", tmp_ + "/rt"}};
  {
    tvl::proc::RunResult r = tvl::proc::run({exe, "--action", "no_such_action"}, o);
    EXPECT_EQ(r.exit_code, 0) << r.stderr_text;
  }
  EXPECT_TRUE(tvl::paths::exists(tmp_ + "/env_logs/backend.log"));
  EXPECT_FALSE(tvl::paths::exists(tmp_ + "/rt/logs/backend.log"));

  // A value given by the caller wins over the file.
  BackendRequest given = request({"--action", "no_such_action"});
  // Runs the copy below tmp_/app instead of the built executable, so the same .env is in reach and
  // the caller's value has something to win against.
  given.executable = exe;
  given.env.emplace_back("TVL_LOG_DIR", tmp_ + "/given_logs");
  BackendResult r = run_backend(given);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(tvl::paths::exists(tmp_ + "/given_logs/backend.log"));

  // A .env beside the executable is nearer than the parent's.
  tvl::fs::write_file_atomic(tmp_ + "/app/backend/.env", "TVL_LOG_DIR=" + tmp_ + "/near_logs\n");
  // The parent's .env still names env_logs, so a log in near_logs proves which of the two files
  // was used.
  EXPECT_EQ(tvl::proc::run({exe, "--action", "no_such_action"}, o).exit_code, 0);
  EXPECT_TRUE(tvl::paths::exists(tmp_ + "/near_logs/backend.log"));
}

TEST_F(Startup, EnvFileThatCannotBeLoadedEndsTheStartUp) {
  // loaded tells whether the TVL_LOG_DIR from the file took effect, seen by a log appearing in
  // env_logs.
  struct Case {
    std::string content;
    int status;
    bool loaded;
    const char* what;
  };
  // Both files begin with the same valid assignment and differ in the comment after it. The byte
  // 0xff cannot occur in UTF-8, and it rejects the whole file: the good first line is not applied
  // either.
  const std::vector<Case> cases = {
      {"TVL_LOG_DIR=" + tmp_ + "/env_logs\n# \xe4\xb8\xad\xe6\x96\x87\n", 0, true, "UTF-8 text"},
      {"TVL_LOG_DIR=" + tmp_ + "/env_logs\n# \xff\xfe\n", 1, false, "not UTF-8"},
  };
  const std::string exe = place_executable(false, tmp_ + "/app/backend");
  for (const auto& c : cases) {
    // Removes the log of the previous case, which would otherwise make a failed load look
    // successful.
    tvl::fs::remove_all(tmp_ + "/env_logs");
    tvl::fs::write_file_atomic(tmp_ + "/app/backend/.env", c.content);
    ::unsetenv("TVL_LOG_DIR");  // left to the file
    tvl::proc::RunOptions o;
    o.env = {{"TVL_RUNTIME_DIR", tmp_ + "/rt"}};
    tvl::proc::RunResult r = tvl::proc::run({exe, "--action", "no_such_action"}, o);
    EXPECT_EQ(r.exit_code, c.status) << c.what << r.stderr_text;
    EXPECT_EQ(tvl::paths::exists(tmp_ + "/env_logs/backend.log"), c.loaded) << c.what;
    if (c.status == 1) {
      EXPECT_NE(r.stderr_text.find("Traceback"), std::string::npos) << c.what << r.stderr_text;
      EXPECT_EQ(r.stdout_text, "") << c.what;  // it fails before the banner
    }
  }
}

TEST_F(Startup, PortableFfmpegFolderAndApplicationRoot) {
  // exe_dir is where the executable is placed, app_root the root it should report from there, and
  // make_ffmpeg whether the portable folder is prepared.
  struct Case {
    bool production;
    std::string exe_dir;     // relative to tmp_
    std::string app_root;    // relative to tmp_
    bool make_ffmpeg;
  };
  // For "a/Backend" the root is tmp_/a, and ffmpeg is looked for in tmp_/a/backend/ffmpeg/bin,
  // with "backend" in lower case whatever the executable's folder is called. For "c/bin" the root
  // is the folder itself, giving tmp_/c/bin/backend/ffmpeg/bin.
  const std::vector<Case> cases = {
      {true, "a/Backend", "a", true},        // any letter case of "backend"
      {true, "b/BACKEND", "b", false},
      {true, "c/bin", "c/bin", true},       // other names: the folder itself
      {false, "d/backend", "d", true},       // development: the parent of its own folder
  };
  for (const auto& c : cases) {
    const std::string exe = place_executable(c.production, tmp_ + "/" + c.exe_dir);
    const std::string root = tmp_ + "/" + c.app_root;
    const std::string bin = root + "/backend/ffmpeg/bin";
    if (c.make_ffmpeg) tvl::fs::make_dirs(bin + "/ffmpeg");  // a directory counts
    BackendRequest req = request({"--action", "no_such_action"}, c.production);
    req.executable = exe;
    BackendResult r = run_backend(req);
    EXPECT_EQ(r.exit_code, 0) << c.exe_dir << r.err;
    std::vector<std::string> out = tvl::test::split_lines(r.out);
    ASSERT_GE(out.size(), 3u) << c.exe_dir;
    EXPECT_EQ(out[0], std::string("DEBUG: Tovalin Starting. IS_PROD=") +
                          (c.production ? "True" : "False") + ", APP_ROOT=" + root);
    // The third line of output is the ffmpeg message, after the banner and the session line. Both
    // variants name the same folder, found or not.
    EXPECT_EQ(untimed(out[2]), c.make_ffmpeg
                                   ? "[T] Using portable FFmpeg: " + bin
                                   : "[T] Warning: Portable FFmpeg not found at " + bin +
                                         ". Relying on system PATH.")
        << c.exe_dir;
  }
}

TEST_F(Startup, EarlyExitsAndParserExits) {
  // Self-check: its own line and its own status.
  BackendResult check = run_backend(request({"--self-check"}));
  std::vector<std::string> out = tvl::test::split_lines(check.out);
  ASSERT_FALSE(out.empty());
  // Start-up lines come first, so the self-check's JSON is the last line. The reference stays
  // valid because out is not changed afterwards.
  const std::string& last = out.back();
  EXPECT_EQ(last.rfind("{\"success\": ", 0), 0u) << last;
  // Whether the self-check succeeds may depend on the machine, so the test does not demand
  // success. It ties the status to the printed result: 0 with true, 1 otherwise.
  EXPECT_EQ(check.exit_code, last.rfind("{\"success\": true", 0) == 0 ? 0 : 1);
  EXPECT_NE(read_or_empty(tmp_ + "/rt/logs/backend.log").find("{\"success\": "), std::string::npos);

  // Daemon: returns at the end of its input, status 0.
  BackendRequest daemon = request({"--action", "vocal_daemon"});
  // Empty input means end of file at once, so the daemon returns instead of waiting for requests.
  daemon.stdin_text = "";
  EXPECT_EQ(run_backend(daemon).exit_code, 0);

  // Not exactly the early-exit words: the parser decides.
  const std::string usage =
      tvl::fs::read_file(tvl::test::source_dir() + "/tests/fixtures/options/usage_80.txt");
  // One more word is enough to leave the self-check path. The parser then misses --action and
  // exits with 2.
  BackendResult extra = run_backend(request({"--self-check", "--json"}));
  EXPECT_EQ(extra.exit_code, 2);
  EXPECT_EQ(extra.err, usage +
                           "tovalin-backend: error: the following arguments are required: --action\n");
  // The leading "] " is the end of a time prefix, so this finds the error as a stamped record of
  // its own, without the usage text before it.
  EXPECT_NE(read_or_empty(tmp_ + "/rt/logs/backend.log")
                .find("] tovalin-backend: error: the following arguments are required: --action"),
            std::string::npos);
  EXPECT_EQ(run_backend(request({"--action", "vocal_daemon", "--json"})).exit_code, 0);

  BackendResult help = run_backend(request({"--help"}));
  EXPECT_EQ(help.exit_code, 0);
  const std::string help_text =
      tvl::fs::read_file(tvl::test::source_dir() + "/tests/fixtures/options/help_80.txt");
  // Guards the subtraction below: with a shorter output the unsigned difference would wrap around
  // and substr would throw.
  ASSERT_GE(help.out.size(), help_text.size());
  // The start-up lines precede the help text, so just the tail of stdout is compared.
  EXPECT_EQ(help.out.substr(help.out.size() - help_text.size()), help_text);
  EXPECT_TRUE(help.err.empty());
}

TEST_F(Startup, LogsDirectoryThatCannotBeMadeCostsOneWarning) {
  // Like an unwritable log file: one warning, no log file, the action runs
  // and its envelope is printed.
  tvl::fs::write_file_atomic(tmp_ + "/blocker", "x");
  struct Case {
    const char* what;
    std::string log_dir;
  };
  // In the first case the log directory's own path is a regular file; in the second its parent is,
  // so the directory cannot be created below it.
  const std::vector<Case> cases = {
      {"a file in its place", tmp_ + "/blocker"},
      {"a file on its way", tmp_ + "/blocker/logs"},
  };
  for (const Case& c : cases) {
    BackendRequest req = request({"--action", "no_such_action", "--json"});
    req.env.emplace_back("TVL_LOG_DIR", c.log_dir);
    BackendResult r = run_backend(req);
    EXPECT_EQ(r.exit_code, 0) << c.what << r.err;
    EXPECT_EQ(r.err.find("Traceback"), std::string::npos) << c.what << r.err;
    // Stops at the opening parenthesis because the text after it is not compared.
    const std::string warning = "Warning: cannot write the log file '" + c.log_dir + "/backend.log' (";
    const auto first = r.err.find(warning);
    EXPECT_NE(first, std::string::npos) << c.what << r.err;
    // Searches again from one character past the first hit, so a second copy of the warning would
    // be found.
    EXPECT_EQ(r.err.find(warning, first + 1), std::string::npos) << c.what << r.err;
    EXPECT_EQ(tvl::test::envelope_result(r.out),
              (tvl::Json{{"success", false}, {"error", "Unknown action: no_such_action"}}))
        << c.what << r.out;
    // The file in the way must keep its content and not be replaced by a directory or a log.
    EXPECT_EQ(tvl::fs::read_file(tmp_ + "/blocker"), "x") << c.what;
  }
}

TEST_F(Startup, ProcessesShareTheLogFile) {
  // Sized before the threads start: they write through references to the elements, which growing
  // the vector would invalidate. Each thread has its own element, so no lock is needed.
  std::vector<BackendResult> results(4);
  std::vector<std::thread> threads;
  for (auto& res : results)
    threads.emplace_back([&] { res = run_backend(request({"--action", "no_such_action"})); });
  // All processes must have ended before the shared log is read, and the results are complete only
  // after the joins.
  for (auto& t : threads) t.join();
  const std::string log = tvl::fs::read_file(tmp_ + "/rt/logs/backend.log");
  for (const auto& res : results) {
    EXPECT_EQ(res.exit_code, 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(res.out, m, std::regex(R"(pid=(\d+))")));
    // The space after the pid keeps 12 from matching a line with pid=123.
    EXPECT_NE(log.find("[LOG_SESSION_START] pid=" + m[1].str() + " "), std::string::npos);
  }
  // A record broken up by another process's write could leave a line without a time prefix, which
  // fails here.
  for (const auto& line : tvl::test::split_lines(log)) EXPECT_TRUE(std::regex_search(line, kStamp) || line.empty()) << line;
}

}  // namespace
