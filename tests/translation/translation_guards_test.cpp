// LLM output guards: protected entities, meaning regressions, forbidden
// characters, UTF-16 lengths and the first-pass gate.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "providers/local/errors.hpp"
#include "support/stdout_capture.hpp"
#include "translation/llm_guards.hpp"

using tvl::Json;
using tvl::translation::TokenCounts;

namespace {

struct EntityCase {
  std::string text;
  // One piece of text can be counted in two tables: "50%" is a percentage and its 50 is also a
  // number. Digits inside a URL are not counted as numbers.
  TokenCounts url, percentage, money, model, number;
};

TEST(ProtectedEntities, TableOfTexts) {
  // Tokens are stored in normalised form, so "USD" becomes "usd" and full-width digits become
  // "12%", but inner spaces stay, as in "€ 5,50". Neighbouring characters matter: the 3 in "有3个"
  // is not a number, and "100元" stops being money when another Chinese character follows it.
  const std::vector<EntityCase> cases = {
      {"$99 or 99 USD, 50% off", {}, {{"50%", 1}}, {{"$99", 1}, {"99 usd", 1}}, {}, {{"99", 2}, {"50", 1}}},
      {"See https://a.example/x1, then go", {{"https://a.example/x1", 1}}, {}, {}, {}, {}},
      {"The H100 runs 3.5x faster (Qwen2.5).", {}, {}, {}, {{"h100", 1}, {"3.5x", 1}, {"qwen2.5", 1}},
       {{"3", 1}, {"5", 1}}},
      {"我有3个苹果，100元的东西", {}, {}, {}, {}, {}},
      {"我有3个苹果，100元", {}, {}, {{"100元", 1}}, {}, {}},
      {"价格 \uFF11\uFF12\uFF05", {}, {{"12%", 1}}, {}, {}, {{"12", 1}}},
      {"RTX 4090 and ISO 9001", {}, {}, {}, {{"rtx 4090", 1}, {"iso 9001", 1}}, {{"4090", 1}, {"9001", 1}}},
      {"www.example.org/a?b=1 and 7 percent", {{"www.example.org/a?b=1", 1}}, {{"7 percent", 1}}, {}, {},
       {{"7", 1}}},
      {"€ 5,50 and -3", {}, {}, {{"€ 5,50", 1}}, {}, {{"5,50", 1}, {"-3", 1}}},
      {"", {}, {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto table = tvl::translation::protected_entities(c.text);
    EXPECT_EQ(table.url, c.url);
    EXPECT_EQ(table.percentage, c.percentage);
    EXPECT_EQ(table.money, c.money);
    EXPECT_EQ(table.model, c.model);
    EXPECT_EQ(table.number, c.number);
  }
}

TEST(ProtectedEntities, ComparisonMessages) {
  struct Case {
    std::string current, candidate;
    std::string full, first_pass;
  };
  // The full check compares all five tables, while the first-pass check lets money and percentages
  // be reworded as long as the numbers survive. "$99" turned into "99 美元" thus fails the first and
  // passes the second. Counts matter as well as presence: "$99 or 99 USD" holds 99 twice and "99
  // dollars" once, so both checks report number.
  const std::vector<Case> cases = {
      {"Save 50% now", "Save 50 % now", "受保护实体发生变化: percentage", ""},
      {"Runs on Qwen3-8B", "runs on qwen3-8b", "", ""},
      {"Pay $99", "支付 99 美元", "受保护实体发生变化: money", ""},
      {"$99 or 99 USD", "99 dollars", "受保护实体发生变化: money, number", "受保护实体发生变化: number"},
      {"Step 2 and step 2", "Step 2", "受保护实体发生变化: number", "受保护实体发生变化: number"},
      {"Visit https://a.example now", "Visit now", "受保护实体发生变化: url", "受保护实体发生变化: url"},
      {"H100 at 20%", "H200 at 20%", "受保护实体发生变化: model", "受保护实体发生变化: model"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.candidate);
    EXPECT_EQ(tvl::translation::protected_entity_error(c.current, c.candidate), c.full);
    EXPECT_EQ(tvl::translation::first_pass_entity_error(c.current, c.candidate), c.first_pass);
  }
}

TEST(MeaningGuards, ModalityPatternByLanguageName) {
  EXPECT_NE(tvl::translation::modality_pattern("English").find("can't"), std::string::npos);
  // Indexes 1 and 4 tie these checks to the order of kModalityPatterns, so reordering that table
  // breaks them. A qualifier in brackets, outer spaces and letter case do not prevent a match.
  EXPECT_EQ(tvl::translation::modality_pattern("Chinese (Simplified)"), tvl::translation::kModalityPatterns[1].second);
  EXPECT_EQ(tvl::translation::modality_pattern("  KOREAN "), tvl::translation::kModalityPatterns[4].second);
  EXPECT_EQ(tvl::translation::modality_pattern("Thai"), "");
  // Language codes are not recognised, just names. An empty pattern means that the modality check
  // is skipped, as the Thai case in RegressionMessages shows.
  EXPECT_EQ(tvl::translation::modality_pattern("zh"), "");
  EXPECT_EQ(tvl::translation::modality_pattern(""), "");
}

TEST(MeaningGuards, PredicateEndings) {
  struct Case {
    std::string text, lang;
    bool expected;
  };
  // Japanese and Korean are judged by how the sentence ends, so a bare noun fails. For English the
  // bar is lower: "Hello!" passes without a verb, and text made up of punctuation alone fails.
  const std::vector<Case> cases = {
      {"行きます。", "japanese", true}, {"東京タワー", "japanese", false}, {"会議", "japanese", false},
      {"갑니다.", "korean", true},      {"회의", "korean", false},         {"...", "english", false},
      {"Hello!", "english", true},      {"  」』 ", "chinese", false},    {"", "thai", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.lang);
    EXPECT_EQ(tvl::translation::ends_with_predicate(c.text, c.lang), c.expected);
  }
}

TEST(MeaningGuards, RegressionMessages) {
  const std::string predicate = "改写丢掉了句尾谓语，成了残句/体言止め";
  const std::string modality = "改写丢掉了情态（可以/必须一类的语气改变了意思）";
  struct Case {
    std::string current, candidate, lang, expected;
  };
  // An error needs a feature that the current text has and the candidate lacks. Modality is tested
  // by presence, not by count: "You can and must go." may lose "can" because "must" remains. Thai
  // has no pattern, so dropping "can" there goes unreported.
  const std::vector<Case> cases = {
      {"行きます。", "東京タワー", "Japanese", predicate},
      {"You can leave now.", "Leave now.", "English", modality},
      {"YOU MUST LEAVE.", "You must go.", "English", ""},
      {"You can and must go.", "You must go.", "English", ""},
      {"Hello there.", "...", "English", predicate},
      {"你可以走了", "你走吧", "Chinese", modality},
      {"Tu peux partir.", "Pars.", "French", modality},
      {"Du kannst gehen.", "Geh.", "german", modality},
      {"You can go.", "Go.", "Thai", ""},
      {"갈 수 있어요.", "가요.", "Korean", modality},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.candidate);
    EXPECT_EQ(tvl::translation::meaning_regression_error(c.current, c.candidate, c.lang), c.expected);
  }
}

TEST(OutputGuards, Utf16Length) {
  // The emoji is one code point but two UTF-16 units, and the letter adds one, giving 3. The
  // literal is split because "a" is a hex digit and would otherwise be read as part of the \x80
  // escape.
  EXPECT_EQ(tvl::translation::text_length("\xF0\x9F\x98\x80" "a"), 3u);
  EXPECT_EQ(tvl::translation::text_length(""), 0u);
  // Two Chinese characters take one unit each despite their three UTF-8 bytes, so the total is 2 +
  // 2.
  EXPECT_EQ(tvl::translation::text_length("中文ab"), 4u);
}

TEST(OutputGuards, ForbiddenCharacters) {
  struct Case {
    std::string text;
    bool compression, first_pass;
  };
  // The first-pass check is the stricter one: it also refuses tab, line feed, carriage return,
  // U+0085 and the direction marks, which the compression check lets through. The explicit length
  // of 3 keeps the embedded null, where a plain literal would end at "a". Zero-width joiners must
  // pass both, because joined emoji such as the last case are built with them.
  const std::vector<Case> cases = {
      {"plain text", false, false},
      {std::string("a\0b", 3), true, true},
      {"a\x1f", true, true},
      {"a\tb", false, true},
      {"a\nb", false, true},
      {"a\rb", false, true},
      {"a\x7f", true, true},
      {"a\xC2\x85", false, true},          // U+0085
      {"a\xD8\x9C", false, true},          // U+061C
      {"a\xE2\x80\x8E", false, true},      // U+200E
      {"a\xE2\x80\x8F", false, true},      // U+200F
      {"a\xE2\x80\xAA", true, true},       // U+202A
      {"a\xE2\x80\xAE", true, true},       // U+202E
      {"a\xE2\x81\xA6", true, true},       // U+2066
      {"a\xE2\x81\xA9", true, true},       // U+2069
      {"a\xED\xA0\x80", true, true},       // an unpaired surrogate in UTF-8 form
      {"a\xE2\x80\x8D\xE2\x80\x8C", false, false},  // ZWJ, ZWNJ
      {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9", false, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tvl::translation::unsafe_compression_output(cases[i].text), cases[i].compression);
    EXPECT_EQ(tvl::translation::unsafe_first_pass_output(cases[i].text), cases[i].first_pass);
  }
}

TEST(FirstPassGate, CloudModeKeepsFallbackWithReason) {
  struct Case {
    std::string source;
    Json candidate, fallback;
    std::string expected, log;
  };
  // A rejected candidate gives way to the fallback, and if that is blank or not a string either,
  // to the source text. Accepted text is trimmed. The last case passes because the gate uses the
  // first-pass entity rules, under which the reworded amount still keeps its 99.
  const std::vector<Case> cases = {
      {"src", "  Hola  ", "draft", "Hola", ""},
      {"src", "  ", "  ", "src", "[Polish] Rejected empty result; keeping fallback.\n"},
      {"src", 5, "draft", "draft", "[Polish] Rejected non-string result; keeping fallback.\n"},
      {"src", nullptr, nullptr, "src", "[Polish] Rejected non-string result; keeping fallback.\n"},
      {"src", "a\nb", "draft", "draft", "[Polish] Rejected control/Bidi characters; keeping fallback.\n"},
      {"Take 2 pills", "Toma pastillas", "draft", "draft",
       "[Polish] Rejected result: 受保护实体发生变化: number; keeping fallback.\n"},
      {"Pay $99", "支付 99 美元", "draft", "支付 99 美元", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.candidate.dump());
    std::string got;
    // The log line is part of the contract, so it is captured and compared too; an accepted
    // candidate must print nothing.
    auto out = tvl::test::capture_output(
        [&] { got = tvl::translation::sanitize_first_pass_output(c.source, c.candidate, c.fallback, "Polish"); });
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(out.out, c.log);
  }
}

TEST(FirstPassGate, StrictModeRaisesCodedErrors) {
  // The first field makes a rejection throw instead of falling back, the second lists strings to
  // blank out of the error detail, and the third switches the content checks on or off.
  tvl::translation::SanitizeOptions strict{true, {"sk-secret"}, false};
  struct Case {
    Json candidate;
    std::string message, detail;
  };
  // The detail for a non-text candidate is its JSON dump with the listed secret replaced, so the
  // key cannot reach the user through the error. A blank candidate has nothing to show.
  const std::vector<Case> cases = {
      {Json::array({"sk-secret"}), "本地语言模型返回了非文本翻译。", R"(["[REDACTED]"])"},
      {" ", "本地语言模型返回了空翻译。", ""},
  };
  for (const auto& c : cases) {
    try {
      tvl::translation::sanitize_first_pass_output("src", c.candidate, "draft", "BatchTranslation", strict);
      // Reached just when nothing was thrown; without it a missing error would let the case pass
      // unnoticed.
      ADD_FAILURE() << "no error";
    } catch (const tvl::providers::local::LocalProviderError& e) {
      EXPECT_EQ(e.code, "LOCAL_RESPONSE_INVALID");
      EXPECT_EQ(e.message, c.message);
      EXPECT_EQ(e.user_detail, c.detail);
    }
  }
  // Without content checks a changed number or a line feed passes.
  EXPECT_EQ(tvl::translation::sanitize_first_pass_output("2 pills", "pills\nnow", "d", "B", strict), "pills\nnow");

  tvl::translation::SanitizeOptions strict_checked{true, {}, true};
  try {
    // The candidate loses the number 2, which the same call without content checks accepts.
    tvl::translation::sanitize_first_pass_output("2 pills", " pills ", "d", "B", strict_checked);
    ADD_FAILURE() << "no error";
  } catch (const tvl::providers::local::LocalProviderError& e) {
    EXPECT_EQ(e.message, "本地语言模型修改了字幕中的受保护实体。");
    // The detail is built from the candidate before trimming, so its outer spaces go into the
    // helper as well.
    EXPECT_EQ(e.user_detail, tvl::providers::local::plain_user_detail(std::string(" pills ")));
  }
}

}  // namespace
