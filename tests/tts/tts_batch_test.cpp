// Batch synthesis against the proxy stand-in: protocol lines and percents,
// completion order, the quota stop, leaders and blocked groups, the speaker
// reference rebuild with its cache keys, worker counts and staggers, fixed
// reference failures, duplicate indexes, and the batch action end to end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main/tts_actions.hpp"
#include "main/tts_requests.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "support/backend_runner.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/synthesis_stub.hpp"
#include "support/test_util.hpp"
#include "tts/batch.hpp"

using tvl::Json;
namespace tts = tvl::tts;
using tvl::test::SynthesisStub;
using tvl::test::TempDir;
using std::chrono::milliseconds;

namespace {

// Writes a mono 16-bit tone of 250 Hz at 24 kHz. The frame count is rounded, not cut, so 40.0 s
// gives exactly 960000 frames and a length that is not exact in binary cannot lose its last frame.
void write_tone(const std::string& path, double seconds) {
  const auto frames = static_cast<std::int64_t>(std::llround(seconds * 24000));
  tvl::test::write_wav(path, frames, 24000, 1, SF_FORMAT_PCM_16,
                       [](std::size_t k) { return 0.3f * std::sin(2.0 * M_PI * 250.0 * k / 24000.0); });
}

Json J(const std::string& text) { return tvl::pyjson::loads(text); }

// What the process has written to standard output so far: while run()
// captures it, descriptor 1 is a file that can be read from the start.
std::string written_so_far() {
  std::string out;
  char buf[4096];
  off_t at = 0;
  for (ssize_t n; (n = ::pread(STDOUT_FILENO, buf, sizeof buf, at)) > 0; at += n) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// What one run() left behind. records is the return value of the batch, while the other lists are
// read from its captured output or from the replaced sleep. partials and partial_texts run in
// parallel: the same bodies, once parsed and once as raw text.
struct BatchRun {
  std::vector<Json> records;
  std::vector<std::string> lines;
  std::string out;
  std::vector<double> sleeps;
  // The [PARTIAL] bodies in order, and the [PROGRESS] numbers.
  std::vector<Json> partials;
  std::vector<std::string> partial_texts;
  std::vector<int> percents;
  std::vector<Json> indexes() const {
    std::vector<Json> out;
    for (const Json& r : records) out.push_back(r["index"]);
    return out;
  }
};

class TtsBatch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    source_dir_ = new TempDir("tvl_batch_src_");
    write_tone(source_dir_->file("source.wav"), 40.0);
  }
  static void TearDownTestSuite() { delete source_dir_; }
  static TempDir* source_dir_;

  SynthesisStub stub;
  TempDir dir;
  std::string source() const { return source_dir_->file("source.wav"); }

  // Turns JSON task text into a request through the same decoder that the action code offers, so
  // odd fields (null, missing, wrong type) arrive as they would from a manifest. batch_size and
  // options keep their defaults unless a test sets them.
  tts::BatchRequest request(const std::string& tasks, const std::string& service = "indextts2") {
    tts::BatchRequest r;
    r.tasks = tvl::main::decode_synthesis_tasks(J(tasks));
    r.input_path = source();
    r.output_dir = dir.file("out");
    r.service = service;
    return r;
  }

  // Runs the batch with its output captured, then splits that output into the protocol pieces. The
  // request is taken by value because its sleep is replaced here with one that refers to locals of
  // this call.
  BatchRun run(tts::BatchRequest r) {
    BatchRun b;
    std::mutex m;
    // Records the wait and returns at once, so tests can check the staggers without spending the
    // time. The lock allows for calls from more than one thread.
    r.sleep = [&](double s) {
      std::lock_guard<std::mutex> lk(m);
      b.sleeps.push_back(s);
    };
    b.out = tvl::test::capture_output([&] { b.records = tts::run_batch_tts(r); }).out;
    b.lines = tvl::test::split_lines(b.out);
    for (std::size_t i = 0; i < b.lines.size(); ++i) {
      // "[PARTIAL] " is 10 characters and "[PROGRESS] " is 11, hence the two substr offsets. The
      // number is taken from the very next line, so another thread's log line between the two
      // would fail the check: the pair has to be written as one unit.
      if (b.lines[i].rfind("[PARTIAL] ", 0) == 0) {
        b.partial_texts.push_back(b.lines[i].substr(10));
        b.partials.push_back(J(b.lines[i].substr(10)));
        EXPECT_LT(i + 1, b.lines.size());
        EXPECT_EQ(b.lines[i + 1].rfind("[PROGRESS] ", 0), 0u) << "a PARTIAL line must be followed by its PROGRESS line";
        if (i + 1 < b.lines.size()) b.percents.push_back(std::stoi(b.lines[i + 1].substr(11)));
      }
    }
    return b;
  }

  std::vector<std::string> cache_keys() {
    std::vector<std::string> keys;
    for (const auto& r : stub.requests(tvl::test::kCadrixRoute)) {
      const Json b = SynthesisStub::body(r);
      keys.push_back(b.contains("voice_cache_key") ? b["voice_cache_key"].get<std::string>() : "<none>");
    }
    return keys;
  }

  // Delays per cue text ("slow" 1.5 s, else 50 ms).
  void delay_by_text() {
    stub.respond(tvl::test::kIndexRoute, [](const tvl::test::RecordedRequest& r) {
      const std::string text = SynthesisStub::body(r)["target_text"];
      return tvl::test::mp3_reply(milliseconds(text == "slow" ? 1500 : 50));
    });
  }
};
TempDir* TtsBatch::source_dir_ = nullptr;

// Matches the whole line, not a part of it, so a changed count or an added suffix makes the check
// fail.
bool contains_line(const BatchRun& b, const std::string& line) {
  return std::find(b.lines.begin(), b.lines.end(), line) != b.lines.end();
}

TEST(TtsBatchCounts, PercentsAndWorkerCounts) {
  // The odd-looking values pin the arithmetic: divide first in floating point, then truncate.
  // 29/100 * 100 comes out just under 29 and gives 28, and 58/100 gives 57. Integer math such as
  // done * 100 / total would give 29 and 58. An empty batch (0 of 0) must give 0 and not divide by
  // zero.
  const std::vector<std::tuple<std::size_t, std::size_t, int>> percents = {
      {1, 3, 33}, {2, 3, 66}, {3, 3, 100}, {29, 100, 28}, {58, 100, 57}, {29, 50, 57}, {0, 0, 0}};
  for (const auto& [done, total, want] : percents) EXPECT_EQ(tts::progress_percent(done, total), want) << done << "/" << total;

  struct Case {
    std::string service;
    bool force;
    std::vector<std::string> languages;
    std::int64_t batch_size;
    std::int64_t want;
  };
  // Without the serial flag the count is the smallest of batch size, task count and 10, but at
  // least 1: 30 tasks at size 50 give 10, 3 tasks give 3, and size 0 or -4 or an empty list gives
  // 1. With the flag it is 1, except that one Japanese task in an elevenlabs batch lifts the flag.
  // The same mix on indextts2 stays at 1.
  const std::vector<Case> cases = {
      {"elevenlabs", true, {"English", "English"}, 5, 1},
      {"elevenlabs", true, {"English", "Japanese"}, 5, 2},
      {"indextts2", true, {"Japanese", "English"}, 5, 1},
      {"indextts2", false, std::vector<std::string>(8, "English"), 5, 5},
      {"elevenlabs", false, std::vector<std::string>(30, "Korean"), 50, 10},
      {"elevenlabs", false, {"a", "b", "c"}, 50, 3},
      {"elevenlabs", false, {"a", "b", "c"}, 0, 1},
      {"elevenlabs", false, {"a", "b", "c"}, -4, 1},
      {"elevenlabs", false, {}, 5, 1},
      {"cadrix", false, std::vector<std::string>(8, "English"), 5, 5},  // before the voice-clone cap
  };
  for (const auto& c : cases) {
    tts::BatchRequest r;
    r.service = c.service;
    r.batch_size = c.batch_size;
    r.options = tvl::main::decode_batch_options(Json{{"force_serial_tts", c.force}});
    for (const auto& l : c.languages) r.tasks.push_back(tvl::main::decode_synthesis_task(Json{{"language", l}}));
    EXPECT_EQ(tts::requested_workers(r), c.want) << c.service << " " << c.force << " " << c.batch_size;
  }
  // A task without a language takes the batch language, else English.
  tts::BatchRequest r;
  // batch_size is left at its default here. The single task gives 1 because of the task count, so
  // only the two-task request shows that the batch language Japanese lifted the serial flag.
  // Dropping that language afterwards brings the count back to 1.
  r.service = "elevenlabs";
  r.options = tvl::main::decode_batch_options(Json{{"force_serial_tts", true}, {"language", "Japanese"}});
  r.tasks = tvl::main::decode_synthesis_tasks(J(R"([{"text": "x"}])"));
  EXPECT_EQ(tts::requested_workers(r), 1);  // min(5, 1 task)
  r.tasks = tvl::main::decode_synthesis_tasks(J(R"([{"text": "x"}, {"text": "y"}])"));
  EXPECT_EQ(tts::requested_workers(r), 2);
  r.options = tvl::main::decode_batch_options(Json{{"force_serial_tts", true}});
  EXPECT_EQ(tts::requested_workers(r), 1);
}

TEST_F(TtsBatch, CompletionOrderAndProtocolLines) {
  delay_by_text();
  auto r = request(R"([{"index": 10, "text": "slow", "start": 0, "duration": 1.0},
                       {"index": 11, "text": "fast", "start": 2, "duration": 1.0},
                       {"index": 12, "text": "fast", "start": 4, "end": 5.5}])");
  // Three workers for three cues, so the two 50 ms cues can finish while the 1.5 s cue is still in
  // flight. With fewer workers the finishing order would depend on the queue.
  r.batch_size = 3;
  r.options = tvl::main::decode_batch_options(J(R"({"progress_tag": "job-7", "language": "English", "strategy": "auto_speedup"})"));
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 3u);
  // Only the last place is checked, because cues 11 and 12 take equally long and may finish in
  // either order.
  EXPECT_EQ(b.records.back()["index"], 10) << b.out;  // the slow cue finished last
  EXPECT_EQ(b.percents, (std::vector<int>{33, 66, 100}));
  ASSERT_EQ(b.partials.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(b.partials[i], b.records[i]);  // handed out in the order written
    const Json& rec = b.records[i];
    EXPECT_EQ(rec.back(), "job-7");  // "tag" is the last key
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    // The keys are compared as an ordered list, so this fixes their order in the written line and
    // not just their presence.
    EXPECT_EQ(keys, (std::vector<std::string>{"index", "audio_path", "success", "duration", "tag"}));
    EXPECT_EQ(rec["audio_path"], tvl::paths::join(dir.file("out"), "dub_" + std::to_string(rec["index"].get<int>()) + ".wav"));
    // This holds for cue 12 as well, whose window is 1.5 s, so the recorded duration is not simply
    // the length of the cue's window.
    EXPECT_NEAR(rec["duration"].get<double>(), 1.0, 0.1);
  }
  // One wait between neighbouring submissions and none after the last: three cues give two waits.
  EXPECT_EQ(b.sleeps, (std::vector<double>{0.3, 0.3}));
  EXPECT_TRUE(contains_line(b, "[BatchTTS] Starting 3 tasks with 3 concurrent workers..."));
  EXPECT_EQ(b.lines.back(), "[BatchTTS] Complete: 3/3 succeeded.");
  // The counter in brackets is the place in the submission order, while idx is the cue's own
  // index, so the first cue shows as 1/3 with idx 10.
  EXPECT_TRUE(contains_line(b, "Synthesizing [1/3] (idx=10): 'slow...' (Lang: English)"));
  // The cue of "end" without "duration" was cut with 1.5 s.
  EXPECT_TRUE(tvl::paths::exists(dir.file("out/dub_12_ref.wav")));
}

TEST_F(TtsBatch, TaskFieldsAndFallbacks) {
  Json tasks = J(R"([{"text": "a twenty-five char text!!", "start": 0, "duration": 1, "language": ""},
                     {"original_index": 8, "text": "b", "start": 0, "duration": 1, "path": "PATH",
                      "usage_segment_id": "own"},
                     {"index": null, "text": "c", "start": 0, "duration": 1, "prompt_text": "p"}])");
  // The temporary directory is known only at run time, so the placeholder in the JSON is replaced
  // here.
  tasks[1]["path"] = dir.file("custom/b.wav");
  auto r = request(tasks.dump());
  // One worker makes the order of records and requests equal to the order of tasks, which the
  // positional checks below rely on.
  r.batch_size = 1;
  // The run id alone is 150 characters, longer than the 128 allowed, so the generated
  // usage_segment_id has to be cut. An id given on the task, "own", is sent as it is.
  r.options = tvl::main::decode_batch_options(
      Json{{"language", "Chinese"}, {"usage_video_id", "v"}, {"usage_run_id", std::string(150, 'r')}});
  BatchRun b = run(r);
  // Index sources in turn: nothing given falls back to position 0, original_index gives 8, and a
  // null index without original_index falls back to position 2. Only the two fallbacks log a line.
  EXPECT_EQ(b.indexes(), (std::vector<Json>{0, 8, 2}));
  EXPECT_TRUE(contains_line(b, "  task missing 'index', falling back to submit position 0"));
  EXPECT_TRUE(contains_line(b, "  task missing 'index', falling back to submit position 2"));
  // The log shows the first 20 of the text's 25 characters. The request below still carries the
  // full text, which also serves as prompt_text when the task has none. The empty language of the
  // task gives way to the batch language.
  EXPECT_TRUE(contains_line(b, "Synthesizing [1/3] (idx=0): 'a twenty-five char t...' (Lang: Chinese)"));
  EXPECT_EQ(b.records[1]["audio_path"], dir.file("custom/b.wav"));
  const auto reqs = stub.requests(tvl::test::kIndexRoute);
  ASSERT_EQ(reqs.size(), 3u);
  const Json first = SynthesisStub::body(reqs[0]);
  EXPECT_EQ(first["language"], "Chinese");
  EXPECT_EQ(first["usage_segment_id"].get<std::string>().size(), 128u);
  EXPECT_EQ(first["prompt_text"], "a twenty-five char text!!");
  EXPECT_EQ(SynthesisStub::body(reqs[1])["usage_segment_id"], "own");
  EXPECT_EQ(SynthesisStub::body(reqs[2])["prompt_text"], "p");
}

TEST_F(TtsBatch, QuotaStopsLaterCues) {
  stub.script(tvl::test::kIndexRoute,
              {tvl::test::mp3_reply(), tvl::test::json_reply(402, R"({"error": "Quota gone", "code": "QUOTA_EXCEEDED"})")});
  auto r = request(R"([{"index": 0, "text": "a", "start": 0, "duration": 1}, {"index": 1, "text": "b", "start": 0, "duration": 1},
                       {"index": 2, "text": "c", "start": 0, "duration": 1}, {"index": 3, "text": "d", "start": 0, "duration": 1}])");
  // With one worker, cues 2 and 3 cannot already be in flight when the 402 for cue 1 arrives, so
  // exactly two requests are made. More workers would make that count vary.
  r.batch_size = 1;
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 4u);
  EXPECT_EQ(stub.requests(tvl::test::kIndexRoute).size(), 2u);
  EXPECT_EQ(b.records[0]["success"], true);
  // The cue that met the quota reply keeps the message of that reply. The cues stopped after it
  // never reached the service and so carry the default message instead.
  EXPECT_EQ(tvl::pyjson::dumps(b.records[1]), R"({"success": false, "index": 1, "code": "QUOTA_EXCEEDED", "error": "Quota gone"})");
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(b.records[i]["code"], "QUOTA_EXCEEDED");
    EXPECT_EQ(b.records[i]["error"], tts::DEFAULT_QUOTA_MESSAGE);
  }
  EXPECT_TRUE(contains_line(b, "[QUOTA_EXCEEDED] Quota gone"));
  // Chinese text of a record leaves as \u escapes.
  EXPECT_NE(b.partial_texts[2].find("\\u5f53\\u524d"), std::string::npos) << b.partial_texts[2];
  EXPECT_EQ(b.lines.back(), "[BatchTTS] Complete: 1/4 succeeded.");
  // Cues that were stopped still count as done, so progress reaches 100 even though no request was
  // made for them.
  EXPECT_EQ(b.percents, (std::vector<int>{25, 50, 75, 100}));

  Json results = Json::array();
  for (const Json& rec : b.records) results.push_back(rec);
  const Json answer = tvl::main::batch_answer(results);
  // One finished cue is enough for success, so there is no top-level error, but the quota code is
  // still passed up so that the caller can learn why the rest failed.
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["code"], "QUOTA_EXCEEDED");
  EXPECT_FALSE(answer.contains("error"));
}

TEST_F(TtsBatch, FixedReferenceInvalid) {
  std::ofstream(dir.file("fixed.wav"), std::ios::binary) << std::string(1000, 'f');
  // The first file exists but holds 1000 bytes that are no audio, the second does not exist. Both
  // must end the same way.
  for (const std::string& fixed : {dir.file("fixed.wav"), dir.file("missing.wav")}) {
    auto r = request(R"([{"index": 5}, {"index": null, "original_index": 4}, {"original_index": 3}, {}, 7])");
    r.fixed_reference_audio = fixed;
    r.output_dir = dir.file("made");
    BatchRun b = run(r);
    EXPECT_EQ(b.out, "");  // no protocol line, no log line
    // In this early exit an index that is present wins even when it is null, so the second task
    // reports null and not its original_index 4. The empty object gets its position 3, and the
    // bare 7, which is no object, gets position 4.
    EXPECT_EQ(b.indexes(), (std::vector<Json>{5, nullptr, 3, 3, 4}));
    EXPECT_EQ(tvl::pyjson::dumps(b.records[0]),
              R"({"success": false, "index": 5, "code": "FIXED_REFERENCE_AUDIO_INVALID", "error": "The fixed project reference audio is missing or invalid."})");
    // The output directory is created before the reference is judged, so it exists even though
    // nothing was synthesized.
    EXPECT_TRUE(tvl::paths::is_dir(dir.file("made")));
    EXPECT_EQ(stub.server().request_count(), 0u);
  }
}

TEST_F(TtsBatch, FixedReferenceValidAndEngineErrorRecords) {
  write_tone(dir.file("fixed.wav"), 2.0);
  // Cue 8 has no times at all and still succeeds, since a fixed reference needs no clip cut from
  // the source. The other two have a start that is not a number and fail one by one without
  // stopping the batch.
  auto r = request(R"([{"index": 7, "text": "x", "start": "abc", "end": 3}, {"index": 8, "text": "y"},
                       {"index": null, "original_index": 4, "text": "z", "start": "s", "end": 1}])");
  r.fixed_reference_audio = dir.file("fixed.wav");
  r.options = tvl::main::decode_batch_options(Json{{"progress_tag", "t"}});
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 3u);
  // Keyed by the index in JSON form, because the three cues may finish in any order. The text form
  // also keeps the number 7 apart from a string "7".
  std::map<std::string, Json> by_index;
  for (const Json& rec : b.records) by_index[tvl::pyjson::dumps(rec["index"])] = rec;
  EXPECT_EQ(by_index["8"]["success"], true);
  const Json& failed = by_index["7"];
  EXPECT_EQ(failed["success"], false);
  EXPECT_FALSE(failed.contains("code"));
  std::vector<std::string> keys;
  for (auto it = failed.begin(); it != failed.end(); ++it) keys.push_back(it.key());
  // A failure record puts success before index, the other way round from a success record, and has
  // no code here because the error is not one of the known kinds.
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "index", "error", "tag"}));
  EXPECT_TRUE(by_index.count("4"));  // the index remembered at submission
  EXPECT_EQ(b.percents.size(), 3u);
  // A fixed reference: no transcript, and the file itself is sent.
  const auto reqs = stub.requests(tvl::test::kIndexRoute);
  // One request for three cues: the two with bad times failed before anything was sent.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(SynthesisStub::body(reqs[0]).contains("prompt_text"));
  EXPECT_FALSE(SynthesisStub::body(reqs[0]).contains("voice_cache_key"));
}

TEST_F(TtsBatch, DuplicateIndexesTakeTurns) {
  // The first request is held until a second one arrives beside it. Where
  // the second cue shares the first one's output file and so must wait for
  // its turn, none ever does: there the first is held from the second cue's
  // start (its "Synthesizing [2/2]" line) for a grace in which the second
  // request would reach the stand-in if it did not wait.
  constexpr milliseconds kGrace{1000};
  constexpr std::chrono::seconds kDeadline{30};
  std::mutex m;
  std::condition_variable cv;
  bool shared_output = false;
  int arrivals = 0, in_flight = 0, most = 0;
  stub.respond(tvl::test::kIndexRoute, [&](const tvl::test::RecordedRequest&) {
    std::unique_lock<std::mutex> lk(m);
    const bool first = ++arrivals == 1;
    most = std::max(most, ++in_flight);
    cv.notify_all();
    // Tests most and not in_flight, because most never falls during a round. The first request
    // therefore still notices a second one that has already come and gone.
    const auto beside = [&] { return most > 1; };  // a second one came while one was in flight
    const auto give_up = std::chrono::steady_clock::now() + kDeadline;
    while (first && !beside() && std::chrono::steady_clock::now() < give_up) {
      // The log line has no way to signal cv, so the output is looked at again every 2 ms.
      // Starting the grace at that line, and not at the first request, keeps a slow start of the
      // second worker from passing as proof that it waited.
      if (shared_output && written_so_far().find("Synthesizing [2/2]") != std::string::npos) {
        cv.wait_for(lk, kGrace, beside);
        break;
      }
      cv.wait_for(lk, milliseconds(2), beside);
    }
    --in_flight;
    return tvl::test::mp3_reply();
  });
  for (const std::string second : {"5", "6"}) {
    {
      std::lock_guard<std::mutex> lk(m);
      // in_flight needs no reset, as each request lowers it again before it is answered. arrivals
      // must go back to 0, or no request of the second round would count as the first and be held.
      arrivals = most = 0;
      shared_output = second == "5";
    }
    auto r = request(R"([{"index": 5, "text": "a", "start": 0, "duration": 1}, {"index": )" + second +
                     R"(, "text": "b", "start": 2, "duration": 1}])");
    r.batch_size = 2;
    BatchRun b = run(r);
    ASSERT_EQ(b.records.size(), 2u);
    EXPECT_EQ(b.records[0]["success"], true);
    EXPECT_EQ(b.records[1]["success"], true);
    std::lock_guard<std::mutex> lk(m);
    // Index 5 twice means the same dub_5.wav, so the two must never overlap (1). Indexes 5 and 6
    // write different files and must overlap (2), which shows that the waiting is per output and
    // not for the whole batch.
    EXPECT_EQ(most, second == "5" ? 1 : 2) << "second index " << second;
  }
}

// ---- voice-clone batches ----------------------------------------------------

TEST_F(TtsBatch, CadrixLeadersFirstAndCap) {
  stub.respond(tvl::test::kCadrixRoute, [](const tvl::test::RecordedRequest& r) {
    const std::string text = SynthesisStub::body(r)["target_text"];
    return tvl::test::mp3_reply(milliseconds(text == "slow" ? 1500 : 50));
  });
  auto r = request(R"([{"index": 0, "speaker": "A", "text": "a0", "start": 0, "duration": 6},
                       {"index": 1, "speaker": "A", "text": "slow", "start": 6, "duration": 6},
                       {"index": 2, "speaker": "B", "text": "b0", "start": 12, "duration": 6},
                       {"index": 3, "speaker": "A", "text": "a1", "start": 18, "duration": 6}])",
                   "cadrix");
  r.reference_tasks = tvl::main::decode_reference_tasks(J(R"([{"speaker": "A", "start": 0, "duration": 6}, {"speaker": "B", "start": 12, "duration": 6},
                            {"speaker": "C", "start": 24, "duration": 6}, {"start": 30, "duration": 6}])"));
  BatchRun b = run(r);
  // The first cue of each speaker, 0 for A and 2 for B, runs before the rest. Then 1 and 3 share
  // the two workers, and 3 finishes first because 1 is the slow one.
  EXPECT_EQ(b.indexes(), (std::vector<Json>{0, 2, 3, 1}));
  EXPECT_TRUE(contains_line(b, "[BatchTTS] Cadrix concurrency capped from 4 to 2."));
  EXPECT_TRUE(contains_line(b, "[BatchTTS] Starting 4 tasks with 2 concurrent workers..."));
  // Only A and B got clips (the pool holds only the task speakers).
  EXPECT_TRUE(contains_line(b, "[Cadrix] speaker A: reference 6.0s from 1 segment(s)"));
  EXPECT_TRUE(contains_line(b, "[Cadrix] speaker B: reference 6.0s from 1 segment(s)"));
  for (const auto& line : b.lines) EXPECT_EQ(line.find("speaker C"), std::string::npos);
  // Leaders 0 and 2 are not submitted: a wait follows position 1, none the last position 3.
  EXPECT_EQ(b.sleeps, (std::vector<double>{0.5}));
  const auto keys = cache_keys();
  ASSERT_EQ(keys.size(), 4u);
  // "spkA_" is 5 characters, so the rest is the tag. It is the same for A and B, so the keys of
  // one batch differ only in the speaker part.
  const std::string tag = keys[0].substr(5);
  EXPECT_EQ(keys[0], "spkA_" + tag);
  EXPECT_EQ(tag.size(), 10u);
  EXPECT_EQ(keys[1], "spkB_" + tag);
}

TEST_F(TtsBatch, CadrixRebuildOncePerSpeaker) {
  const std::string too_short = R"({"detail": "cadrix_reference_too_short"})";
  // The first request (leader of A with the 6 s clip) is refused; everything later succeeds.
  stub.script(tvl::test::kCadrixRoute, {tvl::test::make_reply(400, too_short)});
  auto r = request(R"([{"index": 0, "speaker": "A", "text": "a0", "start": 0, "duration": 6},
                       {"index": 1, "speaker": "A", "text": "a1", "start": 6, "duration": 6}])",
                   "cx");
  r.reference_tasks = tvl::main::decode_reference_tasks(J(R"([{"speaker": "A", "start": 0, "duration": 6}, {"speaker": "A", "start": 6, "duration": 6},
                            {"speaker": "A", "start": 12, "duration": 6}])"));
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 2u);
  EXPECT_EQ(b.records[0]["success"], true) << b.out;
  EXPECT_EQ(b.records[1]["success"], true) << b.out;
  // The rebuild belongs to the speaker, not to the cue: the leader triggers it once and the second
  // cue uses the result.
  EXPECT_EQ(std::count_if(b.lines.begin(), b.lines.end(),
                          [](const std::string& l) { return l.find("rebuilding from all 3 reference cue(s)") != std::string::npos; }),
            1);
  EXPECT_TRUE(contains_line(b, "[Cadrix] speaker A: reference 18.0s from 3 segment(s)"));
  const auto keys = cache_keys();
  ASSERT_EQ(keys.size(), 3u);
  const std::string first = keys[0];
  // Three requests: the leader with the 6 s clip, the leader again with the 18 s clip, then the
  // second cue. The new clip needs a new key, so "_r2" marks it, and the second cue goes straight
  // to that key.
  EXPECT_EQ(keys[1], first + "_r2");
  EXPECT_EQ(keys[2], first + "_r2");
}

TEST_F(TtsBatch, CadrixRejectedAgainAndBlockedGroups) {
  const std::string too_short = "音频过短";
  // The default reply stays in force for both halves of this test. Its body is plain text, not the
  // JSON detail of the test above, and must be recognized as the same refusal.
  stub.set_default(tvl::test::kCadrixRoute, tvl::test::make_reply(400, too_short));
  // Rebuilt clip refused again: the "_r2" key, the giving-up line, and the group blocked.
  auto r = request(R"([{"index": 0, "speaker": "A", "text": "a0", "start": 0, "duration": 12},
                       {"index": 1, "speaker": "A", "text": "a1", "start": 12, "duration": 6},
                       {"index": 2, "speaker": "A", "text": "a2", "start": 18, "duration": 6}])",
                   "cadrix");
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 3u);
  for (const Json& rec : b.records) {
    EXPECT_EQ(rec["code"], tts::CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE);
    EXPECT_EQ(rec["error"], tts::CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR);
  }
  EXPECT_EQ(cache_keys().size(), 2u);  // the leader's two requests only
  EXPECT_TRUE(contains_line(b, "[Cadrix] rebuilt reference still rejected for speaker A; giving up on this task"));
  // Only the leader was started. The other two cues received its error without a log line or a
  // request of their own.
  EXPECT_EQ(std::count_if(b.lines.begin(), b.lines.end(),
                          [](const std::string& l) { return l.rfind("Synthesizing [", 0) == 0; }),
            1);

  // No usable rebuild (8 s of speech is under the 10 s minimum).
  stub.server().clear_requests();
  auto s = request(R"([{"index": 0, "speaker": 1, "text": "a0", "start": 0, "duration": 8},
                       {"index": 1, "speaker": "1", "text": "b0", "start": 10, "duration": 6}])",
                   "cadrix");
  s.reference_tasks = tvl::main::decode_reference_tasks(J(R"([{"speaker": 1, "start": 0, "duration": 8}, {"speaker": "1", "start": 10, "duration": 6}])"));
  BatchRun c = run(s);
  ASSERT_EQ(c.records.size(), 2u);
  for (const Json& rec : c.records) EXPECT_EQ(rec["error"], tts::CADRIX_REFERENCE_REBUILD_FAILED_ERROR);
  // 1 and "1" are two speakers, each a leader of its own group.
  EXPECT_EQ(c.indexes(), (std::vector<Json>{0, 1}));
  EXPECT_TRUE(contains_line(c, "[Cadrix] speaker 1: only 8.0s real speech; requires at least 10.0s, skipping provider request"));
  EXPECT_TRUE(contains_line(c, "[Cadrix] could not rebuild a usable reference for speaker 1; giving up on this task"));
  // One request per speaker: each first clip is refused, and no second request follows because
  // neither 8 s nor 6 s reaches the 10 s a rebuild needs.
  EXPECT_EQ(cache_keys().size(), 2u);
}

TEST_F(TtsBatch, CadrixWithoutSpeakerClips) {
  // Too little speech for a speaker clip: the cue's own 3 s clip is under the
  // minimum, so the cue fails without a request and without a rebuild.
  auto r = request(R"([{"index": 4, "speaker": "A", "text": "a", "start": 0, "duration": 3}])", "cadrix");
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 1u);
  EXPECT_EQ(b.records[0]["code"], tts::CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_CODE);
  EXPECT_EQ(b.records[0]["error"], tts::CADRIX_REFERENCE_TOO_SHORT_AFTER_REBUILD_ERROR);
  EXPECT_TRUE(contains_line(b, "[Cadrix] speaker A: only 3.0s real speech; requires at least 5.0s, skipping provider request"));
  for (const auto& line : b.lines) EXPECT_EQ(line.find("rebuilding from all"), std::string::npos);
  EXPECT_EQ(stub.server().request_count(), 0u);

  // A failed first build is logged and the batch goes on with cue clips.
  auto s = request(R"([{"index": 5, "speaker": "A", "text": "a", "start": 0, "duration": 6}])", "cadrix");
  // The start "soon" cannot be read as a time and makes the speaker clip fail. The cue itself has
  // 6 s of its own, above the 5 s minimum, so it can still be sent.
  s.reference_tasks = tvl::main::decode_reference_tasks(J(R"([{"speaker": "A", "start": "soon", "duration": 6}])"));
  BatchRun c = run(s);
  ASSERT_EQ(c.records.size(), 1u);
  EXPECT_EQ(c.records[0]["success"], true) << c.out;
  EXPECT_EQ(c.lines.front().rfind("[Cadrix] speaker reference preparation failed: ", 0), 0u) << c.out;
  // Without a speaker clip there is nothing to share between cues, so the request carries no cache
  // key.
  EXPECT_EQ(cache_keys(), std::vector<std::string>{"<none>"});
}

TEST_F(TtsBatch, CadrixFixedReferenceLeader) {
  write_tone(dir.file("fixed.wav"), 6.0);
  // Only the first reply is a refusal. Later requests would not get this one, so the failures of
  // cues 1 and 2 show that they were blocked after the leader and never sent.
  stub.script(tvl::test::kCadrixRoute, {tvl::test::make_reply(400, "reference shorter than allowed")});
  auto r = request(R"([{"index": 0, "text": "a"}, {"index": 1, "text": "b"}, {"index": 2, "text": "c"}])", "cadrix");
  r.fixed_reference_audio = dir.file("fixed.wav");
  BatchRun b = run(r);
  ASSERT_EQ(b.records.size(), 3u);
  for (const Json& rec : b.records) EXPECT_EQ(rec["code"], tts::FIXED_REFERENCE_AUDIO_REJECTED_CODE);
  const auto keys = cache_keys();
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].rfind("fixed_", 0), 0u);
  // "fixed_" is 6 characters, followed by a 10-character tag as in the speaker keys.
  EXPECT_EQ(keys[0].size(), 16u);
}

TEST_F(TtsBatch, EmptyBatch) {
  BatchRun b = run(request("[]"));
  EXPECT_TRUE(b.records.empty());
  EXPECT_EQ(tvl::pyjson::dumps(tvl::main::batch_answer(Json::array())),
            R"({"success": false, "results": [], "success_count": 0, "total": 0, "error": "All TTS segments failed."})");
  // When nothing succeeded and the quota was the cause, the top-level error is the default quota
  // message and not the record's own "x", and the code is added as the last key.
  const Json all_quota =
      Json::array({Json{{"success", false}, {"index", 0}, {"code", "QUOTA_EXCEEDED"}, {"error", "x"}}});
  EXPECT_EQ(tvl::pyjson::dumps(tvl::main::batch_answer(all_quota)),
            R"({"success": false, "results": [{"success": false, "index": 0, "code": "QUOTA_EXCEEDED", "error": "x"}], )"
            R"("success_count": 0, "total": 1, "error": ")" +
                std::string(tts::DEFAULT_QUOTA_MESSAGE) + R"(", "code": "QUOTA_EXCEEDED"})");
}

// ---- the action through the executable --------------------------------------

TEST_F(TtsBatch, ActionEndToEnd) {
  stub.server().on("GET", "/auth/config/keys",
                   tvl::test::json_reply(200, R"({"success": true, "keys": {"INDEXTTS2_BASE_URL": ")" + stub.base_url() +
                                                  R"(/indextts2"}})"));
  const std::string manifest = dir.file("manifest.json");
  // The stream is a temporary and closes at the end of the statement, so the manifest is complete
  // on disk before the executable starts.
  std::ofstream(manifest) << R"({"schemaVersion": 2, "referenceTasks": [],
    "synthesisTasks": [{"index": 1, "text": "one", "start": 0, "duration": 1},
                       {"index": 2, "text": "two", "start": 2, "duration": 1, "language": "Japanese"}]})";
  tvl::test::BackendRequest request;
  // "TRUE" in capitals must be accepted as the serial flag. The log line with 1 worker for 2 tasks
  // below proves it.
  request.args = {"--action", "tts", "--ref", manifest, "--output", dir.file("cues"), "--input", source(),
                  "--token", "session-token-1", "--json", "--progress_tag", "p1", "--force_serial_tts", "TRUE"};
  request.env = {{"TVL_CLOUD_BASE_URL", stub.base_url()}, {"TVL_RUNTIME_DIR", dir.file("runtime")},
                 {"INDEXTTS2_BASE_URL", ""}};
  auto r = tvl::test::run_backend(request);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto start = r.out.find("\n__JSON_START__\n");
  ASSERT_NE(start, std::string::npos) << r.out;
  // The start marker with its two line breaks is 16 characters, so the answer begins at start + 16
  // and ends just before the line break that opens the end marker.
  const Json answer = J(r.out.substr(start + 16, r.out.find("\n__JSON_END__\n") - start - 16));
  EXPECT_EQ(answer["success"], true);
  // One of the two cues fails, yet the action reports success and exits with 0, the same rule as
  // for a batch cut short by the quota.
  EXPECT_EQ(answer["success_count"], 1);
  EXPECT_EQ(answer["total"], 2);
  EXPECT_NE(r.out.find("[BatchTTS] Starting 2 tasks with 1 concurrent workers..."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n[PROGRESS] 50\n"), std::string::npos);
  EXPECT_NE(r.out.find("\"tag\": \"p1\"}\n[PROGRESS] 100\n"), std::string::npos);
  EXPECT_TRUE(tvl::paths::exists(dir.file("cues/dub_1.wav")));

  // A malformed manifest is the action's failure.
  std::ofstream(manifest) << R"({"schemaVersion": "2", "synthesisTasks": [], "referenceTasks": []})";
  r = tvl::test::run_backend(request);
  EXPECT_NE(r.out.find(R"({"success": false, "error": "Unsupported batch TTS manifest version"})"), std::string::npos)
      << r.out;
}

}  // namespace
