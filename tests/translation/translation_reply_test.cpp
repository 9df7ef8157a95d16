// Reading model replies: clean-up, tolerant array parsing, chat URLs and the
// array content of a chat reply.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/test_util.hpp"
#include "translation/llm_reply.hpp"

using tvl::Json;

namespace {

// Closed reasoning blocks go, whatever the case of their tags. A closing tag without an opening
// one drops everything up to the first such tag, so "x</think>y</think>z" keeps "y</think>z",
// while an opening tag that is never closed stays as text. One pair of outer quotes is then
// removed and the inside trimmed; a lone quote is no pair and stays.
TEST(CleanResponse, Table) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"<THINK>first\nsecond</THINK> word", "word"},
      {"<Thinking>a</thinking>b", "b"},
      {"reasoning here</thinking>\"Hola\"", "Hola"},
      {"  \" word \"  ", "word"},
      {"\"", "\""},
      {"\"\"", ""},
      {"x</think>y</think>z", "y</think>z"},
      {"[think]plan[/think] word <think>", "word <think>"},
      {"   \n ", ""},
      {"<think>only reasoning</think>", ""},
      {"<think>a</think>one<think>b</think>two", "onetwo"},
      {"\"quoted\" and \"more\"", "quoted\" and \"more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(tvl::translation::clean_response(c.in), c.out);
  }
}

// Replies that are not strict JSON are still read where strings can be recovered: trailing commas,
// single quotes, stray or missing closing quotes. A string that never closes is lost, so ["a", "b)
// gives only "a", and callers must compare counts. The result need not be an array, since a valid
// JSON object or string is returned as it is. An empty array is a result, not a failure.
TEST(ParseTranslationArray, RealLookingReplies) {
  struct Case {
    std::string in;
    std::optional<Json> out;
  };
  const std::vector<Case> cases = {
      {R"(["a", "b"])", Json::array({"a", "b"})},
      {R"(["a", "b",])", Json::array({"a", "b"})},
      {R"(['a', 'b'])", Json::array({"a", "b"})},
      {R"(['it\'s', "say \"hi\"", 'tab\there'])", Json::array({"it's", "say \"hi\"", "tab\there"})},
      {R"(["a", "b", "])", Json::array({"a", "b"})},
      {R"(["a", "b" "])", Json::array({"a", "b"})},
      {R"(["a", "b)", Json::array({"a"})},
      {"no quotes at all", std::nullopt},
      {"[]", Json::array()},
      {R"({"a": 1})", Json{{"a", 1}}},
      {R"(Here: "x" and "y".)", Json::array({"x", "y"})},
      {"[\"a\nb\"]", std::nullopt},                       // a raw line feed inside a string
      {"[\"ok\", \"a\nb\"]", Json::array({"ok"})},
      {R"([1, 2.5, [3], "x"])", Json::array({1, 2.5, Json::array({3}), "x"})},
      {"['\\u4e2d', '\xe4\xb8\xad']", Json::array({"中", "中"})},
      {R"(["\u4e2d"])", Json::array({"中"})},
      {R"("just text")", Json("just text")},
      {"  [\"padded\"]  ", Json::array({"padded"})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = tvl::translation::parse_translation_array(c.in);
    // Both must agree on whether there is a value before either is dereferenced, so this has to be
    // an ASSERT.
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) EXPECT_EQ(*got, *c.out);
  }
}

// The reader follows Python's list syntax: True and None, one trailing comma, and neighbouring
// strings that join into one. Doubled or lone commas, text after the list and an open string are
// refused.
TEST(ParseTranslationArray, ListLiteralReaderForms) {
  EXPECT_EQ(tvl::translation::read_list_literal("['a', [1, -2], True, None,]"),
            Json::array({"a", Json::array({1, -2}), true, nullptr}));
  EXPECT_EQ(tvl::translation::read_list_literal("['a' 'b']"), Json::array({"ab"}));
  EXPECT_FALSE(tvl::translation::read_list_literal("['a',, 'b']"));
  EXPECT_FALSE(tvl::translation::read_list_literal("[,]"));
  EXPECT_FALSE(tvl::translation::read_list_literal("['a'] tail"));
  EXPECT_FALSE(tvl::translation::read_list_literal("['unterminated]"));
  // The brackets balance, so this is refused for its depth alone; nesting is bounded somewhere
  // below 300 levels.
  EXPECT_FALSE(tvl::translation::read_list_literal(std::string(300, '[') + std::string(300, ']')));
}

// Trailing slashes go first, then /chat/completions is added unless the address already ends with
// it or with the /auth/proxy/llm path, which is used unchanged.
TEST(ChatUrl, ThreeEndings) {
  struct Case {
    std::string base, url;
  };
  const std::vector<Case> cases = {
      {"https://llm.example/v1///", "https://llm.example/v1/chat/completions"},
      {"https://llm.example/v1/chat/completions/", "https://llm.example/v1/chat/completions"},
      {"https://cloud.example/auth/proxy/llm/", "https://cloud.example/auth/proxy/llm"},
      {"https://cloud.example/auth/proxy/llm", "https://cloud.example/auth/proxy/llm"},
      {"", "/chat/completions"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::translation::chat_url(c.base), c.url) << c.base;
}

// Wraps the text in the smallest chat reply the reader accepts. dump() escapes quotes and line
// feeds, so the content arrives exactly as given.
tvl::translation::ChatResponse reply_with_content(const std::string& content) {
  tvl::translation::ChatResponse r;
  r.body = Json{{"choices", Json::array({Json{{"message", Json{{"content", content}}}}})}}.dump();
  return r;
}

// Content without a readable array gives no value, while a reply of the wrong shape throws. Code
// fences and surrounding words are ignored, and reasoning is removed before the search, so the
// array inside the think block is not picked.
TEST(ExtractArrayContent, RepliesAndFailures) {
  struct Case {
    std::string content;
    std::optional<Json> out;
  };
  const std::vector<Case> cases = {
      {"```json\n[\"a\", \"b\"]\n```", Json::array({"a", "b"})},
      {"```\n[\"a\"]```", Json::array({"a"})},
      {"Here you go: [\"x\", \"y\"] Hope it helps", Json::array({"x", "y"})},
      {"<think>[\"no\"]</think>[\"yes\"]", Json::array({"yes"})},
      {"[1] and [2]", std::nullopt},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto got = tvl::translation::extract_array_content(reply_with_content(c.content));
    ASSERT_EQ(got.has_value(), c.out.has_value());
    if (got) EXPECT_EQ(*got, *c.out);
  }

  tvl::translation::ChatResponse error_reply;
  // With no choices, the body is quoted in the message in Python's notation, with single quotes.
  error_reply.body = R"({"error": {"message": "quota"}})";
  EXPECT_EQ(tvl::test::error_of([&] { tvl::translation::extract_array_content(error_reply); }),
            "Gateway route failure: expected LLM choices but got {'error': {'message': 'quota'}}");

  tvl::translation::ChatResponse long_reply;
  // An empty choices list counts as missing too. The quoted body would exceed 400 characters, so
  // it is cut to 300.
  long_reply.body = Json{{"choices", Json::array()}, {"detail", std::string(400, 'x')}}.dump();
  const std::string message = tvl::test::error_of([&] { tvl::translation::extract_array_content(long_reply); });
  const std::string prefix = "Gateway route failure: expected LLM choices but got ";
  // The prefix must be confirmed first: the sizes are unsigned, and a shorter message would make
  // the subtraction below wrap around.
  ASSERT_EQ(message.rfind(prefix, 0), 0u);
  EXPECT_EQ(message.size() - prefix.size(), 300u);
  EXPECT_EQ(message.substr(prefix.size(), 30), "{'choices': [], 'detail': 'xxx");

  tvl::translation::ChatResponse not_text;
  not_text.body = R"({"choices": [{"message": {"content": 7}}]})";
  EXPECT_EQ(tvl::test::error_of([&] { tvl::translation::extract_array_content(not_text); }),
            "'int' object has no attribute 'strip'");
  tvl::translation::ChatResponse no_message;
  // The message is just the quoted name of the absent key, as Python words a KeyError.
  no_message.body = R"({"choices": [{"text": "x"}]})";
  EXPECT_EQ(tvl::test::error_of([&] { tvl::translation::extract_array_content(no_message); }), "'message'");
}

}  // namespace
