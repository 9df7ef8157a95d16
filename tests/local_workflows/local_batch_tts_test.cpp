// Local batch synthesis against the stand-in clone service: completion-order
// lines, task-order records, bounded concurrency and the task records.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "main/tts_requests.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"
#include "local_workflows/batch_synthesis.hpp"
#include "support/local_service.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/stub_server.hpp"
#include "support/test_util.hpp"

using tvl::Json;
using tvl::local_workflows::LocalBatchTtsRequest;
using tvl::test::make_reply;
using tvl::test::StubServer;

namespace {

// Sets up one test's service, folder, source recording and provider settings. The route is handed
// to the stub in the constructor, yet the tests set its delay and read its counters afterwards, so
// it has to live as long as the stub serves requests. dir is declared before source because the
// latter's initializer uses it.
struct Fixture {
  StubServer stub;
  tvl::test::SynthesisRoute route;
  tvl::test::TempDir dir;
  std::string source = dir.file("source.wav");
  tvl::providers::local::LocalProviderConfig config;

  Fixture() {
    // The recording lasts 13 s because one task below cuts its reference from 10 s to 12.5 s.
    tvl::test::make_sine_wav(source, 13.0, 24000, 1);
    tvl::test::serve_synthesis(stub, route);
    config = tvl::test::local_service_config(stub.base_url(), "tts", "tvl_tts_v1");
  }
  // Builds a request with the fixture's defaults; tests override single fields on the returned
  // copy. The output folder is only named here, not created.
  tvl::local_workflows::LocalBatchTtsRequest batch(Json tasks) const {
    tvl::local_workflows::LocalBatchTtsRequest r;
    r.tasks = tvl::main::decode_local_batch_tasks(tasks);
    r.input_path = source;
    r.output_dir = dir.file("out");
    r.default_language = "English";
    return r;
  }
};

// Holds both views of a batch: the returned records and the lines printed meanwhile.
struct BatchRun {
  Json results;
  std::vector<std::string> lines;
};

// Runs the batch inside the capture, so lines holds what it wrote to standard output.
BatchRun run_batch(const tvl::providers::local::LocalProviderConfig& config, const tvl::local_workflows::LocalBatchTtsRequest& request) {
  BatchRun run;
  const auto captured = tvl::test::capture_output([&] { run.results = tvl::local_workflows::run_local_batch_tts(config, request); });
  run.lines = tvl::test::split_lines(captured.out);
  return run;
}

// The text "t<index>" lets the delay hooks tell which cue a request belongs to. With the default
// start, each reference is the first half second of the source.
Json cue(int index, double start = 0.0) {
  return Json{{"index", index}, {"text", "t" + std::to_string(index)}, {"start", start}, {"duration", 0.5}};
}

}  // namespace

TEST(LocalBatchTts, LinesInCompletionOrderRecordsInTaskOrder) {
  Fixture f;
  // Eight workers for seven tasks give each task its own. With a single worker, the wait for task
  // 0 would run into its deadline, because no other task could progress.
  f.config.max_concurrency = 8;
  // Task 0 is answered once the lines of every other task have been written
  // (at most 5 s later), so its line comes last.
  f.route.delay = [](const tvl::test::RecordedRequest& r) {
    if (tvl::test::form_value(r, "text") != "t0") return std::chrono::milliseconds(0);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Six other tasks write two lines each, so 12 lines mean that they are done. The deadline
    // keeps a regression from hanging the test.
    while (tvl::test::split_lines(tvl::test::captured_out_so_far()).size() < 12 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return std::chrono::milliseconds(0);
  };
  Json tasks = Json::array();
  for (int i = 0; i < 7; ++i) tasks.push_back(cue(i));
  const BatchRun run = run_batch(f.config, f.batch(tasks));

  ASSERT_EQ(run.lines.size(), 14u);
  std::vector<std::string> progress;
  std::vector<int> order;
  // Steps by two because each task prints its record and then the progress as a pair; another
  // worker's line between them would fail the prefix checks. The prefixes are 10 and 11 characters
  // long, which the substr calls skip.
  for (std::size_t k = 0; k < run.lines.size(); k += 2) {
    ASSERT_EQ(run.lines[k].rfind("[PARTIAL] ", 0), 0u) << run.lines[k];
    order.push_back(tvl::pyjson::loads(run.lines[k].substr(10))["index"].get<int>());
    ASSERT_EQ(run.lines[k + 1].rfind("[PROGRESS] ", 0), 0u) << run.lines[k + 1];
    progress.push_back(run.lines[k + 1].substr(11));
  }
  // Percentages are cut off, not rounded: 2 of 7 is 28.57 and prints 28, 6 of 7 is 85.71 and
  // prints 85.
  EXPECT_EQ(progress, (std::vector<std::string>{"14", "28", "42", "57", "71", "85", "100"}));
  EXPECT_EQ(order.back(), 0);
  // Seven distinct indexes in seven records mean that no task was reported twice or lost.
  EXPECT_EQ(std::set<int>(order.begin(), order.end()).size(), 7u);
  ASSERT_EQ(run.results.size(), 7u);
  for (int i = 0; i < 7; ++i) {
    const Json& r = run.results[i];
    EXPECT_EQ(r["index"], i);
    EXPECT_EQ(r["audio_path"], f.dir.file("out/dub_" + std::to_string(i) + ".wav"));
    EXPECT_NEAR(r["duration"].get<double>(), 0.5, 0.01);
  }
  // The event is the record, written with non-ASCII text as it is.
  EXPECT_EQ(run.lines[0].substr(10), tvl::pyjson::dumps(run.results[order[0]]));
}

TEST(LocalBatchTts, WorkersAreBoundedByTheConcurrency) {
  struct Case {
    int concurrency;
    int tasks;
    int peak;
  };
  // The peak is the smaller of the two numbers: eight allowed workers with five tasks reach five.
  for (const Case& c : {Case{2, 6, 2}, Case{8, 5, 5}, Case{1, 3, 1}}) {
    Fixture f;
    f.config.max_concurrency = c.concurrency;
    // Each request waits (at most 3 s) until the expected number is in
    // flight, so the peak shows the bound however slowly the workers start.
    auto& route = f.route;
    const int peak = c.peak;
    // The hook captures the route by reference to read the live in-flight counter.
    f.route.delay = [&route, peak](const tvl::test::RecordedRequest&) {
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (route.in_flight.load() < peak && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // Holding each request a little longer gives a surplus worker time to show up in the peak.
      return std::chrono::milliseconds(50);
    };
    const std::string fixed = f.dir.file("fixed.wav");
    // With a fixed reference no clip is cut from the source, so the cues go straight to the
    // service. The content is never decoded here, so filler bytes will do.
    tvl::fs::write_file_atomic(fixed, std::string(1500, 'f'));
    Json tasks = Json::array();
    for (int i = 0; i < c.tasks; ++i) tasks.push_back(cue(i));
    tvl::local_workflows::LocalBatchTtsRequest request = f.batch(tasks);
    request.fixed_reference_audio = fixed;
    const BatchRun run = run_batch(f.config, request);
    EXPECT_EQ(f.route.peak.load(), c.peak) << c.concurrency << " " << c.tasks;
    std::vector<std::string> progress;
    for (const std::string& line : run.lines) {
      if (line.rfind("[PROGRESS] ", 0) == 0) progress.push_back(line.substr(11));
    }
    // Checked for the three-task case alone: 2 of 3 is 66.67 and prints 66.
    if (c.tasks == 3) {
      EXPECT_EQ(progress, (std::vector<std::string>{"33", "66", "100"}));
    }
  }
}

TEST(LocalBatchTts, ASlowCueHoldsBackOnlyItsOwnWorker) {
  struct Case {
    int concurrency;
    int tasks;
    int slow;  // the cue whose reply waits until every other cue has been asked for
  };
  // With two workers and four cues, cue 0 occupies one worker while the other handles 1, 2 and 3.
  // If cues were handed out in fixed groups of two, cues 2 and 3 would wait for cue 0, and the
  // hook would run into its deadline.
  for (const Case& c : {Case{2, 4, 0}, Case{3, 7, 1}}) {
    Fixture f;
    f.config.max_concurrency = c.concurrency;
    // Atomic because overlapping requests can run the hook at the same time.
    std::atomic<int> others_asked{0};
    std::atomic<bool> all_asked_meanwhile{false};
    const std::string slow_text = "t" + std::to_string(c.slow);
    const int others = c.tasks - 1;
    f.route.delay = [&](const tvl::test::RecordedRequest& r) {
      if (tvl::test::form_value(r, "text") != slow_text) {
        ++others_asked;
        return std::chrono::milliseconds(20);
      }
      // The other workers take the remaining cues as they become free; cues
      // that waited for this one would never arrive while it is in flight.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (others_asked.load() < others && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      // False if the loop ended by its deadline with cues still not asked for.
      all_asked_meanwhile = others_asked.load() == others;
      return std::chrono::milliseconds(0);
    };
    Json tasks = Json::array();
    for (int i = 0; i < c.tasks; ++i) tasks.push_back(cue(i));
    const BatchRun run = run_batch(f.config, f.batch(tasks));

    EXPECT_TRUE(all_asked_meanwhile.load()) << c.concurrency << " " << c.tasks;
    ASSERT_EQ(run.lines.size(), 2u * c.tasks);
    EXPECT_EQ(run.lines.back(), "[PROGRESS] 100");
    ASSERT_EQ(run.results.size(), static_cast<std::size_t>(c.tasks));
    for (int i = 0; i < c.tasks; ++i) EXPECT_EQ(run.results[i]["index"], i);
    // The peak must not exceed the limit, even while free workers pick up the remaining cues.
    EXPECT_LE(f.route.peak.load(), c.concurrency);
  }
}

TEST(LocalBatchTts, TaskRecords) {
  Fixture f;
  f.config.response_format = "wav";
  tvl::local_workflows::LocalBatchTtsRequest request = f.batch(Json::array());
  // The tag is added at the end of a record. The entry that is not an object is the exception: its
  // record carries none.
  request.progress_tag = "run-7";
  const std::string out = f.dir.file("out");
  const std::string no_range = "本地克隆配音缺少参考音频范围。";
  struct Case {
    std::string task;
    std::string want;  // the record; "<out>" stands for the output folder
  };
  // A task without an index takes its position in the list, which gives 1 for the second entry and
  // 8 for the last. An index may also be text, as "o9" shows, and becomes part of the file name.
  // output_path wins over path, but an empty one is skipped. An unusable end means that no range
  // is known, whereas an unusable start yields the generic answer. One failed entry does not stop
  // the others.
  const std::vector<Case> cases = {
      {R"({"index": 7, "text": "a", "start": 0, "duration": 0.5})",
       R"({"success": true, "index": 7, "audio_path": "<out>/dub_7.wav", "duration": 0.5, "tag": "run-7"})"},
      {R"({"text": "a", "start": 0, "duration": 0.5})",
       R"({"success": true, "index": 1, "audio_path": "<out>/dub_1.wav", "duration": 0.5, "tag": "run-7"})"},
      {R"({"original_index": "o9", "text": "a", "start": 0, "duration": 0.5})",
       R"({"success": true, "index": "o9", "audio_path": "<out>/dub_o9.wav", "duration": 0.5, "tag": "run-7"})"},
      {R"({"index": 3, "output_path": "", "path": "<out>/p.wav", "text": "a", "start": 0, "duration": 0.5})",
       R"({"success": true, "index": 3, "audio_path": "<out>/p.wav", "duration": 0.5, "tag": "run-7"})"},
      {R"({"index": 4, "output_path": "<out>/o.wav", "path": "<out>/p.wav", "text": "a", "start": 10, "end": 12.5})",
       R"({"success": true, "index": 4, "audio_path": "<out>/o.wav", "duration": 0.5, "tag": "run-7"})"},
      {R"({"index": 5, "text": "a", "start": 10, "end": "x"})",
       R"({"index": 5, "success": false, "code": "LOCAL_CAPABILITY_MISMATCH", "error_code": "LOCAL_CAPABILITY_MISMATCH", "error": ")" +
           no_range + R"(", "tag": "run-7"})"},
      {R"({"index": 6, "text": "a", "start": "abc", "duration": 1})",
       R"({"index": 6, "success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务返回了客户端无法处理的结果。", "tag": "run-7"})"},
      {R"({"index": 8, "text": "", "start": 0, "duration": 0.5})",
       R"({"index": 8, "success": false, "code": "LOCAL_INPUT_INVALID", "error_code": "LOCAL_INPUT_INVALID", "error": "待配音文本不能为空。", "tag": "run-7"})"},
      {R"([1, 2])",
       R"({"success": false, "index": 8, "code": "LOCAL_INPUT_INVALID", "error_code": "LOCAL_INPUT_INVALID", "error": "配音条目格式无效。"})"},
  };
  Json tasks = Json::array();
  for (const Case& c : cases) {
    std::string t = c.task;
    // Puts the real folder into the task text; the 5 is the length of "<out>". The loop ends
    // because the folder's path does not contain the marker itself.
    for (auto at = t.find("<out>"); at != std::string::npos; at = t.find("<out>")) t.replace(at, 5, out);
    tasks.push_back(tvl::pyjson::loads(t));
  }
  request.tasks = tvl::main::decode_local_batch_tasks(tasks);
  const BatchRun run = run_batch(f.config, request);
  ASSERT_EQ(run.results.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    Json got = run.results[i];
    if (got.contains("duration") && got["duration"].is_number()) {
      // Measured durations may differ slightly from 0.5, so they are rounded to two decimals
      // before the records are compared as text. Failed records have no duration and are left
      // alone.
      got["duration"] = std::round(got["duration"].get<double>() * 100) / 100;
    }
    std::string text = tvl::pyjson::dumps(got);
    // The reverse replacement, so that the wanted records need not know the temporary folder.
    for (auto at = text.find(out); at != std::string::npos; at = text.find(out)) text.replace(at, out.size(), "<out>");
    EXPECT_EQ(text, cases[i].want) << i;
  }
  // The references: 0.5 s from the duration, 2.5 s from end - start.
  double longest = 0;
  for (const auto& r : f.stub.requests()) {
    const std::string ref = tvl::test::form_value(r, "reference_audio");
    // A 44-byte WAV header is followed by 24000 samples a second of two bytes each, so 48000 bytes
    // make one second. The 2.5 s clip has 120044 bytes: (120044 - 44) / 48000 = 2.5.
    longest = std::max(longest, static_cast<double>(ref.size() - 44) / 48000.0);
    EXPECT_EQ(tvl::test::form_value(r, "language"), "English");
  }
  EXPECT_NEAR(longest, 2.5, 0.01);
  // Every clip was removed; only the outputs remain.
  EXPECT_EQ(tvl::test::files_in(out),
            (std::vector<std::string>{"dub_1.wav", "dub_7.wav", "dub_o9.wav", "o.wav", "p.wav"}));
}

TEST(LocalBatchTts, LanguagesPromptsAndFixedReference) {
  Fixture f;
  const std::string fixed = f.dir.file("fixed.wav");
  tvl::fs::write_file_atomic(fixed, std::string(1500, 'f'));
  // These tasks have no start or duration, which works because the fixed reference makes a range
  // unnecessary.
  Json tasks = Json::array({Json{{"index", 0}, {"text", "a"}, {"language", "German"}, {"prompt_text", "p0"}},
                            Json{{"index", 1}, {"text", "b"}, {"language", ""}, {"prompt_text", "p1"}}});
  tvl::local_workflows::LocalBatchTtsRequest request = f.batch(tasks);
  request.fixed_reference_audio = fixed;
  request.default_language = "French";
  // A single worker sends the requests in task order, so seen[i] below belongs to task i.
  f.config.max_concurrency = 1;
  const BatchRun run = run_batch(f.config, request);
  EXPECT_EQ(run.results[0]["success"], true);
  auto seen = f.stub.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // The empty language of the second task falls back to the request's default, French.
    EXPECT_EQ(tvl::test::form_value(seen[i], "language"), i == 0 ? "German" : "French");
    // The prompt texts are dropped along with the cut references: p0 and p1 must not be sent with
    // a recording that they do not describe.
    EXPECT_EQ(tvl::test::form_value(seen[i], "prompt_text"), "");
    EXPECT_EQ(tvl::test::form_value(seen[i], "reference_audio"), std::string(1500, 'f'));
  }
  // Without the fixed reference the prompt texts are sent.
  f.stub.clear_requests();
  // Without a fixed reference the task needs a range of its own to cut from the source.
  tasks[0]["start"] = 0;
  tasks[0]["duration"] = 0.5;
  run_batch(f.config, f.batch(Json::array({tasks[0]})));
  EXPECT_EQ(tvl::test::form_value(f.stub.requests().at(0), "prompt_text"), "p0");
}

TEST(LocalBatchTts, FailuresOfTheServiceAreRecordsWithoutCredentials) {
  Fixture f;
  // Replaces the synthesis route, so both cues get a failure whose body contains a key.
  f.stub.on("POST", "/tts/generate", make_reply(500, "engine crashed, key sk-live", {}, "text/plain"));
  const BatchRun run = run_batch(f.config, f.batch(Json::array({cue(0), cue(1)})));
  for (const Json& r : run.results) {
    // The service's text is passed on as user_detail with the key masked, and the HTTP status is
    // kept as a number. The whole record is compared, so an extra field would also fail.
    EXPECT_EQ(tvl::pyjson::dumps(r),
              R"({"index": )" + std::to_string(r["index"].get<int>()) +
                  R"(, "success": false, "code": "LOCAL_RESPONSE_INVALID", "error_code": "LOCAL_RESPONSE_INVALID", "error": "本地服务请求失败（HTTP 500）。", "user_detail": "engine crashed, key [REDACTED]", "http_status": 500})");
  }
  // The printed events are checked separately from the records, since they reach a reader by
  // another way.
  for (const std::string& line : run.lines) EXPECT_EQ(line.find("sk-live"), std::string::npos);
  // A reply that is no audio still succeeds; its duration is null.
  f.stub.on("POST", "/tts/generate", make_reply(200, "NOT AUDIO", {}, "audio/wav"));
  // Success depends on the reply's status here; the length of the clip is extra information that
  // may be unknown.
  const BatchRun odd = run_batch(f.config, f.batch(Json::array({cue(0)})));
  EXPECT_EQ(tvl::pyjson::dumps(odd.results[0]),
            R"({"success": true, "index": 0, "audio_path": ")" + f.dir.file("out/dub_0.wav") + R"(", "duration": null})");
}

TEST(LocalBatchTts, EmptyAndMalformedTaskLists) {
  Fixture f;
  const BatchRun empty = run_batch(f.config, f.batch(Json::array()));
  EXPECT_EQ(empty.results, Json::array());
  EXPECT_TRUE(empty.lines.empty());
  // An empty list is a valid batch: it prints nothing, but still creates the output folder.
  EXPECT_TRUE(tvl::paths::is_dir(f.dir.file("out")));
  try {
    tvl::local_workflows::LocalBatchTtsRequest bad = f.batch(Json::object());
    // A different folder is needed because "out" already exists from the run above and could not
    // show whether the bad request created anything.
    bad.output_dir = f.dir.file("never");
    tvl::local_workflows::run_local_batch_tts(f.config, bad);
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.code + "|" + e.message, "LOCAL_INPUT_INVALID|本地批量配音清单格式无效。");
  }
  EXPECT_FALSE(tvl::paths::exists(f.dir.file("never")));
}

TEST(LocalBatchTts, Answer) {
  const std::string failed1 = R"({"index": 0, "success": false, "code": "LOCAL_BUSY", "error_code": "LOCAL_BUSY", "error": "忙", "user_detail": "queue", "http_status": 429})";
  const std::string failed2 = R"({"index": 1, "success": false, "code": "LOCAL_TIMEOUT", "error_code": "LOCAL_TIMEOUT", "error": "慢"})";
  const std::string ok = R"({"success": true, "index": 2, "audio_path": "a.wav", "duration": 1.0})";
  struct Case {
    std::string results;
    // The tail covers the fields after the results; the loop below derives the leading success
    // flag itself.
    std::string want_tail;  // after "results": [...]
  };
  // An empty batch counts as failed, with a fixed message and no code. If all records failed, the
  // first one supplies the error, its code and any details, so failed1 wins over failed2. An empty
  // error text is replaced by a general message, and a null detail is dropped. As soon as one
  // record succeeded, no error fields are added.
  const std::vector<Case> cases = {
      {"[]", R"("success_count": 0, "total": 0, "error": "All TTS segments failed.")"},
      {"[" + failed1 + ", " + failed2 + "]",
       R"("success_count": 0, "total": 2, "error": "忙", "code": "LOCAL_BUSY", "error_code": "LOCAL_BUSY", "user_detail": "queue", "http_status": 429)"},
      {"[" + failed2 + "]",
       R"("success_count": 0, "total": 1, "error": "慢", "code": "LOCAL_TIMEOUT", "error_code": "LOCAL_TIMEOUT")"},
      {R"([{"index": 0, "success": false, "error": "", "user_detail": null}])",
       R"("success_count": 0, "total": 1, "error": "本地批量配音全部失败。")"},
      {"[" + failed1 + ", " + ok + "]", R"("success_count": 1, "total": 2)"},
  };
  for (const Case& c : cases) {
    const Json answer = tvl::local_workflows::local_batch_answer(tvl::pyjson::loads(c.results));
    const std::string success = answer["success_count"].get<int>() > 0 ? "true" : "false";
    // The input records appear in the expected text word for word, so loading and dumping must
    // keep their key order, spacing and non-ASCII characters.
    EXPECT_EQ(tvl::pyjson::dumps(answer),
              R"({"success": )" + success + R"(, "results": )" + c.results + ", " + c.want_tail + "}");
  }
}
