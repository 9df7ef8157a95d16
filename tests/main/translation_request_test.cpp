// Decoding the translation actions' requests: the kind of request each text
// makes, and the first error a driver meets when it reads the decoded fields
// in its own order (cue texts front to back; compression: the document, then
// each kept entry's budget).
#include "main/translation_request.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <optional>
#include <string>
#include <vector>

using tvl::Json;
using tvl::translation::TranslateRequest;

namespace {

// Rethrowing is the way to reach the message inside an exception_ptr. The pointer must not be
// null, so callers test it first.
std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The first error of the cue texts, "" when every cue reads.
std::string first_cue_error(const TranslateRequest& request) {
  // A bad cue does not make decoding throw; its error is stored in the cue and surfaces when a
  // reader gets there. The walk therefore returns the error of the earliest bad cue.
  for (const auto& cue : request.cues) {
    if (cue.error) return error_text(cue.error);
  }
  return "";
}

// The first error of a compression request, "" when every field reads.
std::string first_compress_error(const std::optional<std::string>& text) {
  const auto request = tvl::main::decode_compress_request(text);
  // A document that failed to decode comes before any budget error.
  if (request.error) return error_text(request.error);
  try {
    for (const auto& entry : request.entries) {
      // An absent budget is skipped. exact() throws for a value that cannot be read as an integer,
      // and that ends the walk at the first such entry.
      if (entry.work.max_chars.given()) (void)entry.work.max_chars.exact();
    }
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(TranslationRequest, TranslateKindsAndFirstCueError) {
  using Kind = TranslateRequest::Kind;
  // first_error is "" when every cue reads; cues is the expected number of decoded cues.
  struct Case {
    std::optional<std::string> text;
    Kind kind;
    std::string text_or_brief;  // the text (kText) or the brief
    std::size_t cues;
    std::string first_error;
  };
  // Valid JSON is not enough to make a cue list: "42" stays text, while "null" gives a request
  // without cues. A "segments" key wins over "items" even when it holds null. In the last case the
  // unreadable max_chars is no cue error, since budgets are checked separately.
  const std::vector<Case> cases = {
      {std::nullopt, Kind::kText, "", 0, ""},
      {"plain words", Kind::kText, "plain words", 0, ""},
      {"42", Kind::kText, "42", 0, ""},
      {R"({"segments": "one line"})", Kind::kText, "one line", 0, ""},
      {R"({"other": 1, "context_summary": " brief "})", Kind::kNoCues, "brief", 0, ""},
      {R"({"segments": null, "items": [{"text": "x"}]})", Kind::kNoCues, "", 0, ""},
      {"null", Kind::kNoCues, "", 0, ""},
      {R"({"items": [{"text": "a"}], "background_summary": "bg"})", Kind::kCueList, "bg", 1, ""},
      {R"([{"text": "a"}, 5, null])", Kind::kCueList, "", 3, "'int' object has no attribute 'get'"},
      {R"([{"text": "a"}, null, 5])", Kind::kCueList, "", 3, "'NoneType' object has no attribute 'get'"},
      {R"({"segments": [["a"], "b"]})", Kind::kCueList, "", 2, "'list' object has no attribute 'get'"},
      {R"([{"text": 1}, {"max_chars": "x"}])", Kind::kCueList, "", 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    const TranslateRequest request = tvl::main::decode_translate_request(c.text);
    EXPECT_EQ(request.kind, c.kind);
    // One column serves both fields: text for kText, the brief for the other kinds.
    EXPECT_EQ(c.kind == Kind::kText ? request.text : request.brief, c.text_or_brief);
    EXPECT_EQ(request.cues.size(), c.cues);
    EXPECT_EQ(first_cue_error(request), c.first_error);
  }
}

// Shows how has_budget and budget differ, and how values of other types are turned into text or
// numbers.
TEST(TranslationRequest, CueTextsAndBudgets) {
  const auto cues = tvl::main::decode_translation_cues(Json::parse(
      R"([{"text": 7, "max_chars": "12"}, {"id": 1}, {"text": "b", "max_chars": [1]},
          {"text": "c", "max_chars": 0}])"));
  ASSERT_EQ(cues.size(), 4u);
  // The number 7 becomes the text "7", and the budget given as the text "12" becomes the number
  // 12.
  EXPECT_EQ(cues[0].text, "7");
  EXPECT_TRUE(cues[0].has_budget);
  EXPECT_EQ(cues[0].budget, 12);
  EXPECT_EQ(cues[1].text, "");
  // Without a "text" key the cue's text is empty, but its original fields are kept.
  EXPECT_EQ(cues[1].fields, Json({{"id", 1}}));
  EXPECT_FALSE(cues[1].has_budget);
  // A list counts as a given budget although no number can be read from it.
  EXPECT_TRUE(cues[2].has_budget);
  EXPECT_FALSE(cues[2].budget);
  // The reverse case: 0 is read as a number but does not count as a budget.
  EXPECT_FALSE(cues[3].has_budget);
  EXPECT_EQ(cues[3].budget, 0);
}

TEST(TranslationRequest, CompressFirstError) {
  struct Case {
    std::optional<std::string> text;
    std::string first_error;
  };
  // In the unclosed array the text is 32 characters long, so the missing delimiter is reported at
  // its end, char 32 or column 33. With two bad budgets the earlier entry decides. An entry whose
  // text is blank is dropped, so its "x" is not read and the Infinity after it is the first error.
  const std::vector<Case> cases = {
      {std::nullopt, "the JSON object must be str, bytes or bytearray, not NoneType"},
      {"not json", "Expecting value: line 1 column 1 (char 0)"},
      {"[{\"text\": \"a\", \"max_chars\": \"x\"}", "Expecting ',' delimiter: line 1 column 33 (char 32)"},
      {R"([{"text": "a", "max_chars": "x"}, {"text": "b", "max_chars": NaN}])",
       "invalid literal for int() with base 10: 'x'"},
      {R"([{"text": "a", "max_chars": NaN}, {"text": "b", "max_chars": "x"}])", "cannot convert float NaN to integer"},
      {R"([{"text": " ", "max_chars": "x"}, {"text": "b", "max_chars": Infinity}])",
       "cannot convert float infinity to integer"},
      {R"({"segments": [{"current": "a", "max_chars": [1]}]})",
       "int() argument must be a string, a bytes-like object or a real number, not 'list'"},
      {R"({"items": [{"text": "a", "max_chars": "7"}, {"text": "b", "max_chars": 0}]})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(first_compress_error(c.text), c.first_error);
  }
}

TEST(TranslationRequest, CompressEntries) {
  const auto request = tvl::main::decode_compress_request(R"({"context_summary": " b ", "segments": [
      {"text": "a", "src": "s", "max_chars": "4.5x"}, 3, {"text": "  "},
      {"index": 9, "cue_id": 2, "current": "c", "text": "t", "source": "o", "expected_text": "e",
       "max_chars": 2.9}]})");
  // The entries are examined only if the document itself decoded.
  ASSERT_FALSE(request.error);
  EXPECT_EQ(request.brief, "b");
  // Four segments give two entries: the number 3 and the one with blank text are left out.
  ASSERT_EQ(request.entries.size(), 2u);
  // Without the keys, index falls back to the position 0, cue_id to "" and expected_text to the
  // entry's text.
  EXPECT_EQ(request.entries[0].identity, Json({{"index", 0}, {"cue_id", ""}, {"expected_text", "a"}}));
  EXPECT_EQ(request.entries[0].work.src, "s");
  // whole() yields 0 for "4.5x" instead of throwing, unlike exact(), which the first-error walk
  // uses.
  EXPECT_EQ(request.entries[0].work.max_chars.whole(), 0);
  // A given index is kept as a number, while cue_id 2 turns into the text "2".
  EXPECT_EQ(request.entries[1].identity, Json({{"index", 9}, {"cue_id", "2"}, {"expected_text", "e"}}));
  // "current" takes precedence over "text" when both are there.
  EXPECT_EQ(request.entries[1].work.current, "c");
  EXPECT_EQ(request.entries[1].work.src, "o");
  // 2.9 is cut to 2, not rounded to 3, and both readings agree.
  EXPECT_EQ(request.entries[1].work.max_chars.whole(), 2);
  EXPECT_EQ(request.entries[1].work.max_chars.exact(), 2);
}

TEST(TranslationRequest, ContextTexts) {
  struct Case {
    std::optional<std::string> text;
    std::vector<std::string> texts;
  };
  // No request and text that is not JSON each give one text, while an object without a cue list
  // gives none. Inside a list, null becomes "" and 5 becomes "5", so the entries keep their
  // positions.
  const std::vector<Case> cases = {
      {std::nullopt, {""}},
      {"not json", {"not json"}},
      {R"({"other": [1]})", {}},
      {R"({"items": [{"text": "a"}, {"text": null}, 5, null]})", {"a", "", "5", ""}},
      {R"("one")", {"one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("<none>"));
    EXPECT_EQ(tvl::main::decode_context_request(c.text).texts, c.texts);
  }
}

}  // namespace
