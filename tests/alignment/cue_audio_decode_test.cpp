// The decoded cue: each reader's value, or the first error that reader met
// when it read the cue field by field, with its kind.
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "alignment/cue_audio.hpp"
#include "platform/errors.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/pyjson.hpp"

namespace al = tvl::alignment;
using tvl::Json;

namespace {

// "Kind: text" of what `read` raises, or the value it gives as text.
std::string outcome(const std::function<std::string()>& read) {
  // Handlers are tried in order, so the two named kinds must stand before std::exception, which
  // would catch them as well. No expected text begins with "other: ", so an error of an unexpected
  // kind fails the comparison instead of ending the test.
  try {
    return read();
  } catch (const tvl::ValueError& e) {
    return std::string("ValueError: ") + e.what();
  } catch (const tvl::RuntimeError& e) {
    return std::string("RuntimeError: ") + e.what();
  } catch (const std::exception& e) {
    return std::string("other: ") + e.what();
  }
}

// Whole numbers keep their decimal part in this form, which is why the tables expect "2.0" and not
// "2".
std::string number(double v) { return tvl::num::py_float_repr(v); }

using Reader = std::function<std::string(const al::CueAudio&)>;

// get() either gives the value or raises the error kept for that field. The start is fetched in
// its own statement because C++ does not fix the order in which the operands of + are evaluated;
// in one expression, a cue with both fields bad could report the path first.
const Reader mix_place = [](const al::CueAudio& c) {
  const double start = c.mix_start.get();  // the placement reads the start, then the path
  return number(start) + " " + c.mix_path.get();
};
const Reader mix_slot = [](const al::CueAudio& c) { return number(c.mix_slot.get()); };
// Start and end come from a single field, so one error stands for the whole span and a bad start
// hides a bad end.
const Reader subtitle_span = [](const al::CueAudio& c) {
  const al::SubtitleSpan& s = c.subtitle_span.get();
  return number(s.start) + ".." + number(s.end);
};
const Reader plan_start = [](const al::CueAudio& c) { return number(c.plan_start.get()); };

}  // namespace

TEST(CueAudioDecode, EachReaderMeetsItsFirstErrorInItsOwnOrder) {
  const std::string not_float_none = "ValueError: float() argument must be a string or a real number, not 'NoneType'";
  struct Case {
    const char* cue;
    const Reader* reader;
    std::string want;
  };
  // Rows with several bad fields prove the reading order, since the quoted text tells which field
  // was met first: with duration 0, the slot goes on to "y" and never reaches "z". Other rows fix
  // the arithmetic and defaults: end 3 and start 1 give a slot of 2.0, while a span from 1 with no
  // end and a missing or zero duration ends at 3.0. The same value can differ by reader: an empty
  // start is 0.0 for the plan but an error for the subtitle span.
  const Case cases[] = {
      // The simple mix's placement: start (truthy only) before path.
      {R"({"start": "soon"})", &mix_place, "ValueError: could not convert string to float: 'soon'"},
      {R"({"start": 1.5})", &mix_place, "RuntimeError: 'path'"},
      {R"({"start": [], "path": 7})", &mix_place, "0.0 7"},
      {R"(5)", &mix_place, "RuntimeError: 'int' object is not subscriptable"},
      {R"([1])", &mix_place, "RuntimeError: 'list' object is not subscriptable"},
      {R"({"start": null, "path": "a.wav"})", &mix_place, "0.0 a.wav"},
      // The mix slot: a truthy duration alone, else end before start.
      {R"({"duration": "x", "end": "y", "start": "z"})", &mix_slot, "ValueError: could not convert string to float: 'x'"},
      {R"({"duration": 0, "end": "y", "start": "z"})", &mix_slot, "ValueError: could not convert string to float: 'y'"},
      {R"({"end": 3, "start": "z"})", &mix_slot, "ValueError: could not convert string to float: 'z'"},
      {R"({"end": null})", &mix_slot, not_float_none},
      {R"({"duration": 0.5, "end": "y"})", &mix_slot, "0.5"},
      {R"({"end": 3, "start": 1})", &mix_slot, "2.0"},
      {R"({})", &mix_slot, "0.0"},
      // The subtitle span: start (a present null is an error), then end or duration.
      {R"({"start": null, "end": "e"})", &subtitle_span, not_float_none},
      {R"({"start": 1, "end": "soon", "duration": "d"})", &subtitle_span,
       "ValueError: could not convert string to float: 'soon'"},
      {R"({"start": 1, "end": null, "duration": "d"})", &subtitle_span,
       "ValueError: could not convert string to float: 'd'"},
      {R"({"start": "", "end": 2})", &subtitle_span, "ValueError: could not convert string to float: ''"},
      {R"({"start": 1})", &subtitle_span, "1.0..3.0"},
      {R"({"start": 1, "duration": 0})", &subtitle_span, "1.0..3.0"},
      {R"({"end": 4})", &subtitle_span, "0.0..4.0"},
      // The timeline's start: zero-like values are 0, an empty list is not.
      {R"({"start": []})", &plan_start, "ValueError: float() argument must be a string or a real number, not 'list'"},
      {R"({"start": {}})", &plan_start, "ValueError: float() argument must be a string or a real number, not 'dict'"},
      {R"({"start": "x"})", &plan_start, "ValueError: could not convert string to float: 'x'"},
      {R"({"start": ""})", &plan_start, "0.0"},
      {R"({"start": false})", &plan_start, "0.0"},
      {R"({"start": "4.5"})", &plan_start, "4.5"},
  };
  for (const Case& c : cases) {
    const Json cue = tvl::pyjson::loads(c.cue);
    // Declared outside the check because the macro runs its statement in a scope of its own, and
    // the value is needed afterwards. Cues that are not objects, such as 5 or [1], must decode
    // without throwing too; their error waits for the reader.
    al::CueAudio decoded;
    EXPECT_NO_THROW(decoded = al::decode_cue_audio(cue)) << c.cue;  // decoding itself never fails
    EXPECT_EQ(outcome([&] { return (*c.reader)(decoded); }), c.want) << c.cue;
    // The kept error is raised again, the same, each time the field is read.
    EXPECT_EQ(outcome([&] { return (*c.reader)(decoded); }), c.want) << c.cue;
  }
}

TEST(CueAudioDecode, TextsPathsAndLenientSlotFields) {
  struct Case {
    const char* cue;
    std::string subtitle_text, plan_text, shown_path;
    bool has_path;
    double plan_duration, plan_end;
  };
  // The subtitle text is trimmed and the plan text is not, and a list is written in JSON style for
  // the first but in Python style for the second. Only a non-empty string counts as a path, so 3
  // is shown but has_path stays false. Unusable numbers become 0.0 instead of raising: "x", null
  // and NaN all do, while "0.5" is converted. NaN never equals itself, so these rows could not
  // pass if it were kept.
  const Case cases[] = {
      {R"({"text": "  hi  ", "path": "a.wav", "duration": "0.5", "end": 2})", "hi", "  hi  ", "a.wav", true, 0.5, 2.0},
      {R"({"text": 7, "path": "", "duration": "x", "end": false})", "7", "7", "", false, 0.0, 0.0},
      {R"({"text": "", "path": 3, "duration": NaN, "end": NaN})", "", "", "3", false, 0.0, 0.0},
      {R"({"text": null, "duration": null, "end": "3"})", "", "", "None", false, 0.0, 3.0},
      {R"({"text": [1, true]})", "[1, true]", "[1, True]", "None", false, 0.0, 0.0},
      {R"("cue")", "", "", "None", false, 0.0, 0.0},
  };
  for (const Case& c : cases) {
    const al::CueAudio cue = al::decode_cue_audio(tvl::pyjson::loads(c.cue));
    EXPECT_EQ(cue.subtitle_text, c.subtitle_text) << c.cue;
    EXPECT_EQ(cue.plan_text, c.plan_text) << c.cue;
    EXPECT_EQ(cue.shown_path, c.shown_path) << c.cue;
    EXPECT_EQ(cue.path.has_value(), c.has_path) << c.cue;
    EXPECT_EQ(cue.plan_duration, c.plan_duration) << c.cue;
    EXPECT_EQ(cue.plan_end, c.plan_end) << c.cue;
  }
  const al::CueAudio relative = al::decode_cue_audio(Json{{"path", "dub/a.wav"}});
  EXPECT_EQ(*relative.path, "dub/a.wav");  // messages keep the path as given
  // The expected value is computed here because it depends on the directory the test runs in.
  EXPECT_EQ(relative.absolute_path, tvl::paths::abspath("dub/a.wav"));
}

TEST(CueAudioDecode, ListsKeepTheTypeOfWhatIsNoArray) {
  const al::CueList list = al::decode_cue_list(tvl::pyjson::loads(R"([{"start": 1}, 2])"));
  // Both checks stop the test on failure, since the lines below index the first two cues.
  ASSERT_TRUE(list.is_array);
  ASSERT_EQ(list.cues.size(), 2u);
  EXPECT_TRUE(list.cues[0].is_object);
  // An element that is not an object keeps its place in the list, so positions still match those
  // of the input.
  EXPECT_FALSE(list.cues[1].is_object);
  EXPECT_EQ(list.cues[1].type_name, "int");
  // An object is not searched for a list inside it: "segments" is ignored and the whole counts as
  // a dict. Only the first pair spells out its type; the others are converted to it.
  for (const auto& [doc, type] : {std::pair{"{\"segments\": []}", "dict"}, {"null", "NoneType"}, {"\"x\"", "str"}}) {
    const al::CueList other = al::decode_cue_list(tvl::pyjson::loads(doc));
    EXPECT_FALSE(other.is_array) << doc;
    EXPECT_TRUE(other.cues.empty()) << doc;
    EXPECT_EQ(other.type_name, type) << doc;
  }
}
