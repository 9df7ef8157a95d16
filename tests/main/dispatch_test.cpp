/*
 * Checks how an action name and its options become at most one result envelope on standard output,
 * in cloud mode and in local-provider mode. The first tests call run_action in process with either
 * the real table or a small one of lambdas, which write their answer into the RunState. A
 * replaceable envelope reader stands between the local mode and its handlers. Later tests start
 * the real executables and compare whole outputs, with times and process ids normalised. The local
 * mode flag and the reader are shared by the process, so each test has to leave them reset.
 */
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "main/dispatch.hpp"
#include "main/envelope.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "providers/cloud_manager.hpp"
#include "providers/local/errors.hpp"
#include "timeline/render_timeline.hpp"
#include "tts/contracts.hpp"
#include "runtime/log_tee.hpp"
#include "runtime/result.hpp"
#include "support/backend_runner.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_paths.hpp"

using tvl::Json;
using tvl::main::Options;
using tvl::main::RunState;

namespace {

const std::string kMismatch =
    R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "当前操作不支持本地服务。"})";

// The expected output has one line feed more than envelope_text returns, as the Envelope test
// shows; the in-process runs see it, while the executable in local mode drops it.
std::string envelope(const std::string& json) {
  return "\n__JSON_START__\n" + json + "\n__JSON_END__\n\n";
}

// Time prefixes of debug_log replaced by "[T] ".
std::string untimed(const std::string& text) {
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
  return std::regex_replace(text, stamp, "[T] ");
}

const std::string kNoToken = "[T] Warning: No --token provided. Backend will use local .env fallback.\n";

tvl::main::Options opts(const std::string& action, bool json = true, bool local = false) {
  tvl::main::Options o;
  o.action = action;
  o.json = json;
  o.local_provider_stdin = local;
  return o;
}

// The envelope reader the runs of a test are given (none: the build has
// none).
tvl::main::LocalConfigReader& reader() {
  // One instance serves the whole process. A test that assigns it directly has to clear it again;
  // a ReaderSpy made later in the same test does so when it is destroyed.
  static tvl::main::LocalConfigReader current;
  return current;
}

tvl::test::Captured run(const tvl::main::Options& o, const std::vector<tvl::main::DispatchRow>& table) {
  // The mode is process-wide, so it is set around the call and cleared afterwards. An exception
  // out of run_action would skip the clearing, which is why the test of the exit request does
  // these steps itself.
  tvl::runtime::set_local_provider_mode(o.local_provider_stdin);
  auto c = tvl::test::capture_output([&] { tvl::main::run_action(o, table, reader()); });
  tvl::runtime::set_local_provider_mode(false);
  return c;
}
tvl::test::Captured run(const tvl::main::Options& o) { return run(o, tvl::main::dispatch_table()); }

// The counter lives outside the provider because the provider may be gone together with its
// RunState by the time the test looks at it.
struct CountingProvider : tvl::main::ClosableProvider {
  int* closes;
  explicit CountingProvider(int* c) : closes(c) {}
  void close() override { ++*closes; }
};

// A reader that accepts every envelope and records the stage asked for.
struct ReaderSpy {
  int calls = 0;
  std::optional<std::string> stage;
  void install() {
    // The lambda holds a pointer to the spy, so the spy must stay in place while it is installed;
    // its destructor removes the reader.
    reader() = [this](const std::optional<std::string>& s) {
      ++calls;
      stage = s;
      // The aliasing constructor with an empty owner gives a non-null pointer that owns nothing
      // and deletes nothing. It really points at the spy, so a handler may test it for null but
      // must not read through it.
      return std::shared_ptr<const tvl::providers::local::LocalProviderConfig>(
          std::shared_ptr<const tvl::providers::local::LocalProviderConfig>(), reinterpret_cast<const tvl::providers::local::LocalProviderConfig*>(this));
    };
  }
  ~ReaderSpy() { reader() = nullptr; }
};

}  // namespace

TEST(Dispatch, TableHoldsEveryActionInOrder) {
  std::vector<std::vector<std::string>> names;
  for (const auto& row : tvl::main::dispatch_table()) names.push_back(row.names);
  // The comparison covers the order of the rows and of the aliases within a row, so a new action
  // has to be entered here at the same position.
  const std::vector<std::vector<std::string>> want = {
      {"asr", "test_asr"},
      {"translate", "translate_text"},
      {"compress_translation"},
      {"build_translation_context", "translation_context"},
      {"test_local_provider"},
      {"generate_single_tts"},
      {"tts", "generate_batch_tts"},
      {"vocal_separation"},
      {"combine_cue_audio"},
      {"render_timeline_preview"},
      {"merge", "merge_video"},
      {"export_subtitle_video"},
      {"analyze", "analyze_video"},
      {"transcode_video"},
  };
  EXPECT_EQ(names, want);
}

TEST(Dispatch, LocalStageTable) {
  struct Case {
    std::string action;
    bool supported;
    std::optional<std::string> stage;
  };
  // "test_local_provider" is supported but has no stage of its own, which differs from an
  // unsupported action, where the stage is empty as well. "ASR" shows that names are matched with
  // their case.
  const std::vector<Case> cases = {
      {"translate", true, "llm"},        {"translate_text", true, "llm"},
      {"compress_translation", true, "llm"}, {"build_translation_context", true, "llm"},
      {"translation_context", true, "llm"}, {"asr", true, "asr"},
      {"test_asr", true, "asr"},           {"generate_single_tts", true, "tts"},
      {"tts", true, "tts"},                {"generate_batch_tts", true, "tts"},
      {"test_local_provider", true, std::nullopt}, {"merge", false, std::nullopt},
      {"analyze", false, std::nullopt},    {"ASR", false, std::nullopt},
      {"nonsense", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto s = tvl::main::local_stage_for(c.action);
    EXPECT_EQ(s.supported, c.supported) << c.action;
    EXPECT_EQ(s.stage, c.stage) << c.action;
  }
}

TEST(Dispatch, UnknownActionsInCloudMode) {
  // "Analyze" differs from a real action in its case alone and is still unknown; the name is
  // repeated in the error exactly as given, even when it is empty.
  for (const std::string& action : {std::string("Analyze"), std::string(""), std::string("vocal_daemon")}) {
    auto c = run(opts(action));
    EXPECT_EQ(untimed(c.out),
              kNoToken + envelope(R"({"success": false, "error": "Unknown action: )" + action + "\"}"))
        << action;
    EXPECT_EQ(c.err, "");
  }
  // Without --json nothing but the log.
  EXPECT_EQ(untimed(run(opts("nope", false)).out), kNoToken);
  // An empty token is no token: the warning, and no sync is tried.
  tvl::main::Options o = opts("nope");
  o.token = "";
  auto c = run(o);
  EXPECT_EQ(untimed(c.out), kNoToken + envelope(R"({"success": false, "error": "Unknown action: nope"})"));
  EXPECT_EQ(c.err, "");
}

TEST(Dispatch, LocalModeRefusesActionsWithoutLocalSupport) {
  ReaderSpy spy;
  spy.install();
  // An unknown name such as "made_up" gets the same refusal as a known action without local
  // support, not the "Unknown action" of cloud mode. Without --json the refusal prints nothing.
  for (const std::string action : {"merge", "analyze", "made_up", "Translate"}) {
    tvl::main::Options o = opts(action, true, true);
    o.token = "tok";
    auto c = run(o);
    EXPECT_EQ(c.out, envelope(kMismatch)) << action;
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(run(opts(action, false, true)).out, "");
  }
  EXPECT_EQ(spy.calls, 0);  // standard input was never read
  // A token was passed with each of these runs, yet none may reach the cloud manager.
  EXPECT_FALSE(tvl::providers::cloud_manager().get_token().has_value());
}

TEST(Dispatch, LocalModeReadsTheEnvelopeForTheActionsStage) {
  // No reader in this build: a clear coded failure, no handler run.
  {
    int ran = 0;
    std::vector<tvl::main::DispatchRow> table = {{{"translate"}, [&](const tvl::main::Options&, tvl::main::RunState&) { ++ran; }}};
    // The shared reader is empty at this point, so the run must stop before the handler even
    // though the table has a row for the action.
    auto c = run(opts("translate", true, true), table);
    EXPECT_EQ(c.out, envelope(R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "此版本暂不支持本地服务模式，无法读取本地服务配置。"})"));
    EXPECT_EQ(ran, 0);
  }
  // A refusing reader: its error is the result.
  reader() = [](const std::optional<std::string>&) -> std::shared_ptr<const tvl::providers::local::LocalProviderConfig> {
    throw tvl::providers::local::LocalProviderError("LOCAL_CAPABILITY_MISMATCH", "本地服务配置与当前处理阶段不匹配。");
  };
  // A coded error from the reader keeps its code and message; the run without --json below ends
  // silently.
  EXPECT_EQ(run(opts("translate", true, true)).out,
            envelope(R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "本地服务配置与当前处理阶段不匹配。"})"));
  EXPECT_EQ(run(opts("translate", false, true)).out, "");
  // Any other error of the read gives the fixed result.
  reader() = [](const std::optional<std::string>&) -> std::shared_ptr<const tvl::providers::local::LocalProviderConfig> {
    throw std::runtime_error("boom sk-secret");
  };
  // The text of an ordinary exception could contain a key, as "sk-secret" does here, so a fixed
  // message takes its place.
  EXPECT_EQ(run(opts("asr", true, true)).out,
            envelope(R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务返回了客户端无法处理的结果。"})"));

  // Replaces the throwing reader set above and clears it when the test ends.
  ReaderSpy spy;
  spy.install();
  int ran = 0;
  std::vector<tvl::main::DispatchRow> table = {
      {{"translate"}, [&](const tvl::main::Options&, tvl::main::RunState& s) {
         ++ran;
         EXPECT_TRUE(s.local_config);
         // The stage looked up for the action goes two ways: to the reader as its argument and to
         // the handler through the state.
         EXPECT_EQ(s.expected_stage, "llm");
         s.result = Json{{"success", true}};
       }},
      {{"test_local_provider"}, [&](const tvl::main::Options&, tvl::main::RunState& s) { ++ran; s.result = Json{{"success", true}}; }},
  };
  tvl::main::Options o = opts("translate", true, true);
  o.token = "tok";
  auto c = run(o, table);
  EXPECT_EQ(c.out, envelope(R"({"success": true})"));
  EXPECT_EQ(spy.stage, "llm");
  EXPECT_FALSE(tvl::providers::cloud_manager().get_token().has_value());  // no cloud session in local mode
  run(opts("test_local_provider", true, true), table);
  // An action without a stage calls the reader with none, and this overwrites the "llm" recorded
  // by the run before.
  EXPECT_EQ(spy.stage, std::nullopt);
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(spy.calls, 2);
}

TEST(Dispatch, HandlerErrorsBecomeResults) {
  std::vector<tvl::main::DispatchRow> table = {
      {{"empty"}, [](const tvl::main::Options&, tvl::main::RunState&) { throw tvl::ValueError(""); }},
      {{"msg"}, [](const tvl::main::Options&, tvl::main::RunState&) { throw tvl::RuntimeError("视频合并异常: 第一行\n第二行"); }},
      {{"local"}, [](const tvl::main::Options&, tvl::main::RunState&) { throw tvl::providers::local::LocalProviderError("LOCAL_TIMEOUT", "超时", {"", {}, 504}); }},
  };
  auto c = run(opts("empty"), table);
  // With an empty message the log line is the bare class name without a colon, and the result
  // still carries an "error" key with an empty string.
  EXPECT_EQ(untimed(c.out), kNoToken + "[T] Error: ValueError\n" + envelope(R"({"success": false, "error": ""})"));
  c = run(opts("msg"), table);
  // The log keeps the line break of the message as it is, while the envelope holds it as the
  // escape \n, so the JSON stays on one line.
  EXPECT_EQ(untimed(c.out), kNoToken + "[T] Error: RuntimeError: 视频合并异常: 第一行\n第二行\n" +
                                envelope(R"({"success": false, "error": "视频合并异常: 第一行\n第二行"})"));

  ReaderSpy spy;
  spy.install();
  // Local mode: the error's contract result; nothing of an ordinary error shows.
  std::vector<tvl::main::DispatchRow> staged = {
      {{"translate"}, [](const tvl::main::Options&, tvl::main::RunState&) { throw tvl::RuntimeError("secret text"); }},
      {{"asr"}, [](const tvl::main::Options&, tvl::main::RunState&) { throw tvl::providers::local::LocalProviderError("LOCAL_TIMEOUT", "超时", {"", {}, 504}); }},
  };
  c = run(opts("translate", true, true), staged);
  // The handler did throw "secret text", but neither the envelope nor stderr shows it. The message
  // is the same fixed one as for a failed read of the envelope.
  EXPECT_EQ(c.out, envelope(R"({"success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务返回了客户端无法处理的结果。"})"));
  EXPECT_EQ(c.err, "");
  c = run(opts("asr", true, true), staged);
  // A coded error passes through with its own code, and the status 504 from its details is added
  // as "http_status".
  EXPECT_EQ(c.out, envelope(R"({"success": false, "code": "LOCAL_TIMEOUT", "error_code": "LOCAL_TIMEOUT", "error": "超时", "http_status": 504})"));
}

TEST(Dispatch, ProviderIsClosedWhateverHappens) {
  ReaderSpy spy;
  spy.install();
  // The count runs on over all four cases, so each expected value is one more than the last: 1, 2,
  // 3, 4.
  int closes = 0;
  std::vector<tvl::main::DispatchRow> table = {
      {{"translate"}, [&](const tvl::main::Options&, tvl::main::RunState& s) {
         s.local_provider = std::make_shared<CountingProvider>(&closes);
         s.result = Json{{"success", true}};
       }},
      {{"asr"}, [&](const tvl::main::Options&, tvl::main::RunState& s) {
         s.local_provider = std::make_shared<CountingProvider>(&closes);
         throw tvl::RuntimeError("x");
       }},
      {{"tts"}, [&](const tvl::main::Options&, tvl::main::RunState& s) {
         // Closes its own adapter and clears the slot: not closed again.
         auto p = std::make_shared<CountingProvider>(&closes);
         // This call is the single close counted for the action. If the dispatcher closed the
         // provider again the count would be 4 instead of 3.
         p->close();
         s.local_provider = nullptr;
         s.result = Json{{"success", true}};
       }},
      {{"test_local_provider"}, [&](const tvl::main::Options&, tvl::main::RunState& s) {
         s.local_provider = std::make_shared<CountingProvider>(&closes);
         s.result = Json{{"success", true}};
         throw tvl::main::ParserExit{0};  // an exit request passes through
       }},
  };
  run(opts("translate", true, true), table);
  EXPECT_EQ(closes, 1);
  run(opts("asr", true, true), table);
  EXPECT_EQ(closes, 2);
  run(opts("tts", true, true), table);
  EXPECT_EQ(closes, 3);
  std::string out;
  bool exited = false;
  // Not done through run, because the exit request leaves run_action as an exception and the mode
  // must be cleared after the catch.
  tvl::runtime::set_local_provider_mode(true);
  try {
    out = tvl::test::capture_output([&] { tvl::main::run_action(opts("test_local_provider", true, true), table, reader()); }).out;
  } catch (const tvl::main::ParserExit& e) {
    exited = e.status == 0;
  }
  tvl::runtime::set_local_provider_mode(false);
  EXPECT_TRUE(exited);
  EXPECT_EQ(out, "");  // no envelope
  // The provider is closed even though the exception goes on to the caller.
  EXPECT_EQ(closes, 4);
}

TEST(Dispatch, HandlerWithoutResultPrintsNothing) {
  // Being asked for JSON is not enough: a handler that leaves the result unset gives no envelope
  // and no error either.
  std::vector<tvl::main::DispatchRow> table = {{{"quiet"}, [](const tvl::main::Options&, tvl::main::RunState&) {}}};
  EXPECT_EQ(untimed(run(opts("quiet"), table).out), kNoToken);
}

// Every capability of the media side is part of the build: without input
// they fail on their own terms, never as a missing capability. (Actions that
// would reach an outside service without a token are left out here.)
TEST(Dispatch, MediaActionsAreAllBuilt) {
  for (const char* action : {"vocal_separation", "merge", "export_subtitle_video", "combine_cue_audio",
                             "render_timeline_preview", "analyze", "transcode_video"}) {
    const std::string out = untimed(run(opts(action)).out);
    EXPECT_EQ(out.find("is not part of this build yet"), std::string::npos) << action << ": " << out;
    // Needed beside the check above, which an action that printed nothing at all would also pass.
    EXPECT_NE(out.find("\"success\": false"), std::string::npos) << action << ": " << out;
  }
}

namespace {

// A handler that answers that its subsystem is missing, in the form of each
// mode: the coded form in local-provider mode, the plain failure otherwise.
tvl::main::ActionHandler missing_subsystem(std::string capability) {
  return [capability = std::move(capability)](const Options& options, RunState& state) {
    const std::string message = "Action " + options.action + " is not available: " + capability +
                                " is not part of this build yet.";
    // The form follows from whether the state holds a local configuration, which the spy's
    // non-null pointer provides in local mode.
    if (state.local_config) {
      state.result = tvl::providers::local::LocalProviderError(tvl::providers::local::LOCAL_CAPABILITY_MISMATCH, message)
                         .to_result();
    } else {
      state.result = tvl::runtime::failure_result(message);
    }
  };
}

}  // namespace

TEST(Dispatch, UnavailableSubsystemAnswersInTheFormOfEachMode) {
  ReaderSpy spy;
  spy.install();
  std::vector<tvl::main::DispatchRow> table = {
      {{"translate"}, missing_subsystem("translation")},
      {{"merge"}, missing_subsystem("the video merge")},
  };
  struct Case {
    std::string action;
    bool local;
    std::string out;  // without the token warning
  };
  // There is no local case for "merge", since that mode refuses it before any handler runs.
  const std::vector<Case> cases = {
      {"merge", false,
       envelope(R"({"success": false, "error": "Action merge is not available: the video merge is not part of this build yet."})")},
      {"translate", false,
       envelope(R"({"success": false, "error": "Action translate is not available: translation is not part of this build yet."})")},
      // Local-provider mode: the coded form of every failure of that mode.
      {"translate", true,
       envelope(R"({"success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": "Action translate is not available: translation is not part of this build yet."})")},
  };
  for (const auto& c : cases) {
    auto r = run(opts(c.action, true, c.local), table);
    EXPECT_EQ(untimed(r.out), (c.local ? "" : kNoToken) + c.out) << c.action << " local=" << c.local;
  }
}

// Keys keep the order in which they were set, and text outside ASCII is not escaped. 1.0 keeps its
// decimal point, and the values that standard JSON lacks are spelled as Python does, NaN and
// -Infinity. Line breaks inside strings are escaped, so the object takes exactly one line between
// the markers.
TEST(Envelope, OneLineOfPythonShapedJson) {
  Json r = Json::object();
  r["success"] = true;
  r["text"] = "第一行\n\"二\"\t\\";
  r["n"] = 1.0;
  r["x"] = 0.1;
  r["nan"] = std::numeric_limits<double>::quiet_NaN();
  r["inf"] = -std::numeric_limits<double>::infinity();
  r["list"] = Json::array({1, nullptr, false});
  EXPECT_EQ(tvl::main::envelope_text(r),
            "\n__JSON_START__\n"
            R"({"success": true, "text": "第一行\n\"二\"\t\\", "n": 1.0, "x": 0.1, "nan": NaN, "inf": -Infinity, "list": [1, null, false]})"
            "\n__JSON_END__\n");
}

// ---- The real executables, byte for byte --------------------------------

namespace {

// Each test has its own runtime directory, which receives the log of the runs and is removed
// afterwards.
class BackendProcess : public ::testing::Test {
 protected:
  std::string runtime_dir = tvl::fs::make_temp_dir("dispatch_proc_");
  void TearDown() override { tvl::fs::remove_all(runtime_dir); }

  tvl::test::BackendResult run_exe(std::vector<std::string> args,
                                      std::vector<std::pair<std::string, std::string>> env = {},
                                      std::optional<std::string> stdin_text = std::nullopt,
                                      bool production = false) {
    tvl::test::BackendRequest req;
    req.args = std::move(args);
    req.env = std::move(env);
    // Added after the caller's variables, so each run of the fixture writes below the directory
    // that TearDown removes.
    req.env.emplace_back("TVL_RUNTIME_DIR", runtime_dir);
    req.stdin_text = std::move(stdin_text);
    req.production = production;
    return tvl::test::run_backend(req);
  }

  // The start-up lines of a development build, with "pid=N" and "[T] ".
  static std::string startup_lines() {
    // The application root is the parent of the directory with the binaries, with links resolved.
    // The executable prints the same path, so both have to be in resolved form to match.
    const std::string root = tvl::paths::dirname(tvl::paths::realpath(tvl::test::binary_dir()));
    const std::string bin = root + "/backend/ffmpeg/bin";
    // Which line is printed depends on the machine, so the expected text is chosen by the same
    // test for the file.
    std::string ffmpeg_line = tvl::paths::exists(bin + "/ffmpeg")
                                  ? "[T] Using portable FFmpeg: " + bin + "\n"
                                  : "[T] Warning: Portable FFmpeg not found at " + bin + ". Relying on system PATH.\n";
    return "DEBUG: Tovalin Starting. IS_PROD=False, APP_ROOT=" + root + "\n" +
           "[LOG_SESSION_START] pid=N prod=False app_root=" + root + "\n" + ffmpeg_line;
  }

  // Replaces what differs between runs: "pid=4711 " becomes "pid=N ", and then the time stamps
  // become "[T] ".
  static std::string normalised(const std::string& out) {
    static const std::regex pid(R"(pid=\d+ )");
    return untimed(std::regex_replace(out, pid, "pid=N "));
  }
};

}  // namespace

TEST_F(BackendProcess, UnknownActionInCloudMode) {
  auto r = run_exe({"--action", "Analyze", "--json"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(normalised(r.out),
            startup_lines() + kNoToken + envelope(R"({"success": false, "error": "Unknown action: Analyze"})"));
  EXPECT_EQ(r.err, "");
}

TEST_F(BackendProcess, LocalRefusalIsTheEnvelopeAlone) {
  // In local mode the start-up lines are absent too, in the development build as in the production
  // one, because a caller has to find nothing but the envelope on standard output.
  for (bool production : {false, true}) {
    auto r = run_exe({"--action", "merge", "--json", "--local_provider_stdin", "--token", "tok"}, {},
                     R"({"schema_version": 1})", production);
    EXPECT_EQ(r.exit_code, 0);
    // The line feed after the envelope is dropped by the protocol filter.
    EXPECT_EQ(r.out, "\n__JSON_START__\n" + kMismatch + "\n__JSON_END__\n") << production;
    EXPECT_EQ(r.err, "");
    auto quiet = run_exe({"--action", "merge", "--local_provider_stdin"}, {}, "{}", production);
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");
  }
}

TEST_F(BackendProcess, CloudSyncFailureIsOneLogLineAndTheTokenStaysPrivate) {
  tvl::test::StubServer server;
  server.on("GET", "/auth/config/keys", [](const tvl::test::RecordedRequest&) {
    tvl::test::StubReply reply;
    reply.status = 500;
    reply.body = "boom";
    return reply;
  });
  const std::string token = "tok-secret-7f3a";
  auto r = run_exe({"--action", "nope", "--json", "--token", token},
                   {{"TVL_CLOUD_BASE_URL", server.base_url()}, {"TVL_CLIENT_VERSION", " 3.1.0 "}});
  EXPECT_EQ(r.exit_code, 0);
  // A failed sync does not end the run: the action is still dispatched and gives its own result.
  // With a token present, the warning about a missing one is not printed.
  EXPECT_EQ(normalised(r.out), startup_lines() + "❌ [CloudManager] Sync failed: boom\n" +
                                   envelope(R"({"success": false, "error": "Unknown action: nope"})"));
  EXPECT_EQ(r.err, "");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + token);
  // The version is set as " 3.1.0 " with blanks around it and must be sent trimmed.
  EXPECT_EQ(seen[0].header("X-TVL-Client-Version"), "3.1.0");
  std::string log = tvl::fs::read_file(runtime_dir + "/logs/backend.log");
  EXPECT_NE(log.find("Sync failed: boom"), std::string::npos);
  // The token went out in the header, as checked above, but must appear neither in the log file
  // nor on standard output.
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(r.out.find(token), std::string::npos);
}

TEST_F(BackendProcess, SelfCheckNamesTheMissingRuntime) {
  // Unlike a failed action, which exits with 0, a failed self-check is reported through the exit
  // code as well.
  auto r = run_exe({"--self-check"}, {{"TVL_ONNXRUNTIME_LIB", runtime_dir + "/none/libonnxruntime.so.1"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(normalised(r.out), startup_lines() + "{\"success\": false, \"missing\": [\"onnxruntime\"]}\n");
  auto ok = run_exe({"--self-check"});
  // The machine may have no runtime installed. The full result is therefore compared only when the
  // second run does not name it as missing.
  if (ok.out.find("\"onnxruntime\"") == std::string::npos) {
    EXPECT_EQ(ok.exit_code, 0);
    EXPECT_EQ(normalised(ok.out), startup_lines() + "{\"success\": true, \"missing\": []}\n");
  }
}

TEST_F(BackendProcess, AnalyzeAliasesAnswerAlike) {
  const std::string wav = runtime_dir + "/tone.wav";
  auto made = tvl::proc::run({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=duration=0.5", wav});
  ASSERT_EQ(made.exit_code, 0);
  auto a = run_exe({"--action", "analyze", "--input", wav, "--json"});
  auto b = run_exe({"--action", "analyze_video", "--input", wav, "--json"});
  EXPECT_EQ(normalised(a.out), normalised(b.out));
  // A file with sound alone is still a success: width and height are 0 and the video codec is
  // null.
  EXPECT_NE(a.out.find(R"({"success": true, "info": {"duration": 0.5, "width": 0, "height": 0, "video_codec": null, "audio_codec": "pcm_s16le"}})"),
            std::string::npos)
      << a.out;
}

// Trace lines name this program's error types by their class name, whatever
// folder namespace holds them, and keep others' qualified names.
TEST(ErrorTrace, OwnTypesByClassNameOthersQualified) {
  struct Row {
    std::exception_ptr error;
    std::string trace;
  };
  // An empty message gives the class name without a colon. For std::bad_alloc the text appears
  // twice, once as the qualified type name and once as the message from what().
  const std::vector<Row> rows = {
      {std::make_exception_ptr(tvl::ValueError("bad")), "ValueError: bad"},
      {std::make_exception_ptr(tvl::RuntimeError("")), "RuntimeError"},
      {std::make_exception_ptr(tvl::providers::local::LocalProviderError("LOCAL_BUSY", "忙")), "LocalProviderError: 忙"},
      {std::make_exception_ptr(tvl::timeline::TimelineInvariantError("gap")), "TimelineInvariantError: gap"},
      {std::make_exception_ptr(tvl::tts::QuotaExceededError("quota")), "QuotaExceededError: quota"},
      {std::make_exception_ptr(std::bad_alloc()), "std::bad_alloc: std::bad_alloc"},
  };
  for (const Row& row : rows) {
    try {
      // Caught as the base class, so error_trace has to find the name from the dynamic type of the
      // object and not from the type it is passed as.
      std::rethrow_exception(row.error);
    } catch (const std::exception& e) {
      EXPECT_EQ(tvl::main::error_trace(e), row.trace);
    }
  }
}
