// The synthesis request decoders: which error a malformed request meets
// first (the command line and the manifest at once, in the handlers' order;
// a manifest entry only when a reader reaches it), and the values a decoded
// record keeps for its readers.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "main/tts_requests.hpp"
#include "platform/numbers.hpp"
#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"
#include "support/media.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"
#include "tts/batch.hpp"

using tvl::Json;
using tvl::test::TempDir;
namespace tts = tvl::tts;

namespace {

Json J(const std::string& text) { return tvl::pyjson::loads(text); }

// The error of decoding a batch whose --ref file holds `bytes` (none: no --ref).
std::string batch_error(TempDir& dir, const std::optional<std::string>& bytes, bool local) {
  tvl::main::Options options;
  options.action = "generate_batch_tts";
  if (bytes) {
    options.ref = dir.file("manifest.json");
    std::ofstream(*options.ref, std::ios::binary) << *bytes;
  }
  return tvl::test::error_of([&] {
    if (local) {
      tvl::main::decode_local_batch_tts_request(options);
    } else {
      tvl::main::decode_batch_tts_request(options);
    }
  });
}

TEST(TtsRequests, BatchManifestFirstError) {
  struct Case {
    std::optional<std::string> bytes;
    std::string cloud;
    std::string local;
  };
  const std::string shape = "Batch TTS manifest must be an array or object";
  const std::string version = "Unsupported batch TTS manifest version";
  const std::string lists = "Invalid batch TTS manifest task lists";
  const std::string utf8 = "'utf-8' codec can't decode byte 0xff in position 1: invalid start byte";
  const std::vector<Case> cases = {
      {std::nullopt, "expected str, bytes or os.PathLike object, not NoneType", "generate_batch_tts needs --ref"},
      // Bad text comes before a bad shape, a bad shape before a bad version.
      {"\"\xff\"", utf8, "The batch manifest is not UTF-8 text"},
      {R"("tasks")", shape, shape},
      {R"({"synthesisTasks": {}})", version, version},
      {R"({"schemaVersion": true, "synthesisTasks": [], "referenceTasks": []})", version, version},
      {R"({"schemaVersion": 2, "synthesisTasks": {}, "referenceTasks": []})", lists, lists},
      {R"({"schemaVersion": 2, "synthesisTasks": []})", lists, lists},
      // Entries are not looked at yet.
      {R"([7, "x", null, {"start": "abc", "end": 3}])", "<no error>", "<no error>"},
      {R"({"schemaVersion": 2, "synthesisTasks": [1], "referenceTasks": [2]})", "<no error>", "<no error>"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EXPECT_EQ(batch_error(dir, c.bytes, false), c.cloud) << c.bytes.value_or("<no ref>");
    EXPECT_EQ(batch_error(dir, c.bytes, true), c.local) << c.bytes.value_or("<no ref>");
  }
}

// The first error of a cloud batch over decoded entries: what the run
// throws, else the first record's error.
TEST(TtsRequests, BatchEntriesFirstError) {
  struct Case {
    std::string tasks;
    std::optional<std::string> references;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Setup reads every task's speaker before any cue reads its times.
      {R"([{"index": 0, "start": "abc", "end": 3}, 7])", std::nullopt, "'int' object has no attribute 'get'"},
      {R"([["x"]])", std::nullopt, "'list' object has no attribute 'get'"},
      {R"([{"index": 0}, "s"])", std::nullopt, "'str' object has no attribute 'get'"},
      {R"([null])", std::nullopt, "'NoneType' object has no attribute 'get'"},
      // A reference cue is reached after the tasks.
      {R"([{"index": 0, "speaker": "A"}])", R"([{"speaker": "A"}, 3.5])", "'float' object has no attribute 'get'"},
      {R"([{"index": 0}, 1])", R"([2])", "'int' object has no attribute 'get'"},
      // Without a task no reference cue is read.
      {R"([])", R"([2])", "<no records>"},
      // A cue's own fault stays in its record.
      {R"([{"index": 4, "text": "x", "start": "abc", "end": 3}])", std::nullopt, "cue start and end must be numbers"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    tts::BatchRequest request;
    request.tasks = tvl::main::decode_synthesis_tasks(J(c.tasks));
    if (c.references) request.reference_tasks = tvl::main::decode_reference_tasks(J(*c.references));
    request.output_dir = dir.file("out");
    request.sleep = [](double) {};
    std::vector<Json> records;
    std::string error;
    tvl::test::capture_output([&] { error = tvl::test::error_of([&] { records = tts::run_batch_tts(request); }); });
    if (error == "<no error>") error = records.empty() ? "<no records>" : records[0]["error"].get<std::string>();
    EXPECT_EQ(error, c.error) << c.tasks;
  }
}

TEST(TtsRequests, EntryValuesAsTheReadersNeedThem) {
  const tts::SynthesisTask task = tvl::main::decode_synthesis_task(
      J(R"({"index": null, "original_index": 4, "text": false, "language": "", "speaker": " A ", "start": "1.5",
           "usage_segment_id": 0})"));
  EXPECT_TRUE(task.is_object());
  EXPECT_EQ(task.index, Json(nullptr));  // present, with null
  EXPECT_EQ(task.index_value(), Json(4));
  EXPECT_EQ(task.text.or_empty(), "False");
  EXPECT_EQ(task.text.if_truthy(""), "");
  EXPECT_EQ(tts::first_truthy({&task.language, &task.text}, "English"), "English");
  EXPECT_EQ(task.group_key(), Json(" A "));
  EXPECT_EQ(task.start.text(), "1.5");  // numeric text stays text
  EXPECT_FALSE(task.start.is_number());
  EXPECT_EQ(task.start.to_float(), 1.5);
  EXPECT_FALSE(task.duration.given());
  EXPECT_FALSE(task.usage_segment_id.truthy);
  EXPECT_EQ(tvl::main::decode_synthesis_task(J("{}")).speaker.form, "None");

  const tts::SynthesisTask odd = tvl::main::decode_synthesis_task(J("[1]"));
  EXPECT_FALSE(odd.is_object());
  EXPECT_FALSE(odd.index_value().has_value());
  EXPECT_EQ(tvl::test::error_of([&] { odd.require_object(); }), "'list' object has no attribute 'get'");
}

// Each reader of a cue time, with the error it meets.
TEST(TtsRequests, CueTimeReadings) {
  struct Case {
    std::string given;
    std::string text;       // the command line's
    std::string to_float;   // the clip cutter's
    std::string reference;  // the speaker clips'
    std::optional<double> loose;  // the local service's
  };
  const std::vector<Case> cases = {
      {"2", "2", "2", "2", 2.0},
      {"1.5", "1.5", "1.5", "1.5", 1.5},
      {R"("3.25")", "3.25", "3.25", R"(reference cue start is not a number: "3.25")", 3.25},
      {R"("soon")", "soon", "could not convert string to float: 'soon'",
       R"(reference cue start is not a number: "soon")", std::nullopt},
      {"true", "True", "float() argument must be a string or a real number, not 'bool'", "1", 1.0},
      {"[1]", "[1]", "float() argument must be a string or a real number, not 'list'",
       "reference cue start is not a number: [1]", std::nullopt},
  };
  auto reading = [](const std::function<double()>& read) {
    std::string out;
    const std::string error = tvl::test::error_of([&] { out = tvl::num::py_float_repr(read()); });
    if (error != "<no error>") return error;
    return out.size() > 2 && out.substr(out.size() - 2) == ".0" ? out.substr(0, out.size() - 2) : out;
  };
  for (const Case& c : cases) {
    const tts::CueTime time = tvl::main::decode_synthesis_task(J(R"({"start": )" + c.given + "}")).start;
    EXPECT_TRUE(time.given()) << c.given;
    EXPECT_EQ(time.text(), c.text) << c.given;
    EXPECT_EQ(reading([&] { return time.to_float(); }), c.to_float) << c.given;
    EXPECT_EQ(reading([&] { return time.reference_seconds("start"); }), c.reference) << c.given;
    EXPECT_EQ(time.loose_float(), c.loose) << c.given;
  }
  EXPECT_FALSE(tvl::main::decode_synthesis_task(J(R"({"start": null})")).start.given());
}

TEST(TtsRequests, LocalRequestsFirstError) {
  tvl::main::Options options;
  options.action = "generate_single_tts";
  EXPECT_EQ(tvl::test::error_of([&] { tvl::main::decode_local_single_tts_request(options); }),
            "generate_single_tts needs --output");
  options.output = "cue.wav";
  options.input = "source.mp4";
  const tvl::local_workflows::LocalSingleTtsRequest single = tvl::main::decode_local_single_tts_request(options);
  ASSERT_TRUE(single.input_path.has_value());
  EXPECT_EQ(single.input_path->front(), '/');  // made absolute once
  EXPECT_EQ(single.output_path, "cue.wav");    // echoed as given

  for (const Json& tasks : {Json::object(), Json("x"), Json(nullptr)}) {
    try {
      tvl::main::decode_local_batch_tasks(tasks);
      ADD_FAILURE() << "no error for " << tasks.dump();
    } catch (const tvl::providers::local::LocalProviderError& e) {
      EXPECT_EQ(e.code + "|" + e.message, "LOCAL_INPUT_INVALID|本地批量配音清单格式无效。");
    }
  }
  EXPECT_EQ(tvl::main::decode_local_batch_tasks(J(R"([1, {}])")).size(), 2u);
}

}  // namespace
