// Edge cases of the detail sanitiser and the echo guard: literal secrets,
// secrets that overlap, text that is not UTF-8, and the bounds.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/pyjson.hpp"
#include "providers/local/errors.hpp"

using tvl::providers::local::DetailValue;
using tvl::Json;
using tvl::providers::local::LocalProviderError;
using tvl::providers::local::RawBytes;

// Redaction has to treat secrets as plain text, and no part of one may survive when two of them
// share characters.
TEST(PlainUserDetailEdges, SecretsAreLiteralAndAppliedInOrder) {
  struct Case {
    tvl::providers::local::DetailValue value;
    std::vector<std::string> secrets;
    std::string want;
    const char* what;
  };
  // In "abcd" the first secret removes "abc", so "bcd" no longer occurs and "d" stays. Replacing
  // "sk-abc" alone in "sk-abcdef" would leave "def" in clear, so the longer secret must be covered
  // whole. The literal "a\xff" "b" is split because a hex escape would otherwise swallow the b.
  const std::vector<Case> cases = {
      {"a.*b and a.*b", {".*"}, "a[REDACTED]b and a[REDACTED]b", "regex characters are plain text"},
      {"aab", {"a+b"}, "aab", "no pattern matching"},
      {"x\\1(y)$", {"\\1(y)$"}, "x[REDACTED]", "backslashes and anchors are plain text"},
      {"abcd", {"abc", "bcd"}, "[REDACTED]d", "overlapping secrets: the first one wins"},
      {"aaaa", {"aa"}, "[REDACTED][REDACTED]", "non-overlapping, left to right"},
      {"key=sk-abcdef", {"sk-abc", "sk-abcdef"}, "key=[REDACTED]",
       "a secret that begins a longer one leaves none of the longer one in clear"},
      {"aaa", {"aa"}, "[REDACTED]a", "a leftover shorter than the secret stays"},
      {"k=\x1b[0msk-1", {"sk-1"}, "k=[REDACTED]", "escape inside the secret"},
      {tvl::providers::local::RawBytes{"k=\x1b[0msk-1 \xff"}, {"sk-1"}, "k=[REDACTED] \xef\xbf\xbd", "bytes are decoded first"},
      {std::string("a\xff" "b"), {}, "a\xef\xbf\xbd" "b", "text that is not UTF-8 is replaced"},
      {Json::array({"sk-1", "密钥"}), {"sk-1", "密钥"}, R"(["[REDACTED]", "[REDACTED]"])",
       "secrets inside a JSON detail"},
      {"  sk-1  ", {"", "sk-1"}, "[REDACTED]", "empty secrets skipped, then stripped"},
  };
  for (const auto& c : cases) EXPECT_EQ(tvl::providers::local::plain_user_detail(c.value, c.secrets), c.want) << c.what;
}

TEST(PlainUserDetailEdges, BoundsApplyAfterRedactionAndStrip) {
  // Stripped before the cut: the leading blanks do not use up the bound.
  std::string padded = "   " + std::string(4000, 'b') + "c";
  // Cutting first would keep the three blanks and leave only 3997 letters after the strip.
  EXPECT_EQ(tvl::providers::local::plain_user_detail(padded), std::string(4000, 'b'));
  // Cut after redaction, without any mark: the secret never shows, even in part.
  std::string near_end = std::string(3995, 'a') + "secret";
  // "[REDACTED]" has ten characters, so the text grows to 4005 and the cut leaves "[REDA". Cutting
  // first would leave "secre", which no longer matches the secret and would show.
  EXPECT_EQ(tvl::providers::local::plain_user_detail(near_end, {"secret"}), std::string(3995, 'a') + "[REDA");
  // Exactly at the bound: unchanged.
  EXPECT_EQ(tvl::providers::local::plain_user_detail(std::string(4000, 'z')), std::string(4000, 'z'));
  // Messages: 500 code points kept whole, longer ones cut, no mark.
  std::string m500;
  // Each character takes three bytes in UTF-8, so this text is 1500 bytes long and shows that the
  // bound counts code points.
  for (int i = 0; i < 500; ++i) m500 += "字";
  EXPECT_EQ(tvl::providers::local::LocalProviderError("LOCAL_X", m500).message, m500);
  EXPECT_EQ(tvl::providers::local::LocalProviderError("LOCAL_X", m500 + "ab").message, m500);
}

TEST(SecretEchoEdges, LiteralMatchesOnTheRawValue) {
  struct Case {
    tvl::providers::local::DetailValue value;
    std::vector<std::string> secrets;
    bool found;
    const char* what;
  };
  Json obj = Json::object();
  obj["k"] = "密钥";
  // An empty secret would match any text, so the third row must be decided by "c" alone.
  const std::vector<Case> cases = {
      {"x(y", {"(y"}, true, "parenthesis"},
      {"abc", {"[a-z]"}, false, "a character class is plain text"},
      {"abc", {"", "", "c"}, true, "empty ones skipped, one character counts"},
      {obj, {"密钥"}, true, "non-ASCII inside a JSON object"},
      {tvl::providers::local::RawBytes{"tok \xff sk-1"}, {"sk-1"}, true, "bytes"},
      {Json(12345), {"234"}, true, "a number's text"},
  };
  for (const auto& c : cases) {
    // The query and the guard are run on the same input, so they must agree: the guard throws
    // exactly in the rows where a secret is found.
    EXPECT_EQ(tvl::providers::local::configured_secret_in(c.value, c.secrets), c.found) << c.what;
    if (c.found) {
      EXPECT_THROW(tvl::providers::local::reject_configured_secret_echo(c.value, c.secrets), tvl::providers::local::LocalProviderError) << c.what;
    } else {
      EXPECT_NO_THROW(tvl::providers::local::reject_configured_secret_echo(c.value, c.secrets)) << c.what;
    }
  }
}
