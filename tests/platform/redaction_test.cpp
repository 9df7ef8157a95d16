// Redaction of secrets in outside text, and the cut of outside text for a
// message that leaves no secret, nor the beginning of one at the cut, in clear.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace {

// The leading "tok-" matters: several cases spell out beginnings such as "tok-0123" by hand, and
// those four bytes are the shortest ending that gets redacted.
const std::string kToken = "tok-0123456789abcdefghij";

struct CutCase {
  const char* name;
  std::string text;
  // Counted in code points and applied after whole secrets are replaced. The result can still be
  // longer: "key tok-0123 rest" cut at 11 gives "key tok-012", whose last seven characters become
  // the ten-character marker, 14 in all.
  std::size_t max_chars;
  // The order carries no meaning: with the shorter secret listed first, "aaaabbbbcccc" must not
  // come out as "[REDACTED]cccc".
  std::vector<std::string> secrets;
  std::string expected;
};

TEST(CutRedacted, NoSecretNorItsBeginningSurvivesTheCut) {
  const std::vector<std::string> token{kToken};
  const std::vector<CutCase> cases = {
      {"no secret: a plain cut", "abcdefghij", 4, {}, "abcd"},
      {"the cut counts code points", "ééééé", 3, token, "ééé"},
      {"a whole secret inside the kept part", "x " + kToken + " y", 100, token, "x [REDACTED] y"},
      {"the cut falls inside the secret: redacted before the cut", "Bearer " + kToken + " tail", 27, token,
       "Bearer [REDACTED] tail"},
      {"the cut falls inside the marker", "Bearer " + kToken, 10, token, "Bearer [RE"},
      {"a partial copy of the secret at the cut", "key tok-0123 rest", 11, token, "key [REDACTED]"},
      {"the text already ends inside the secret", "Bearer tok-012345", 100, token, "Bearer [REDACTED]"},
      {"four bytes of the secret at the end are redacted", "say tok-", 100, token, "say [REDACTED]"},
      {"three bytes of the secret at the end are kept", "say tok", 100, token, "say tok"},
      {"the beginning of the secret elsewhere than the end is kept", "tok-01 and more", 100, token, "tok-01 and more"},
      {"the longest beginning wins among secrets", "id abcdefgh", 100, {"efghZZZZ", "cdefghZZ"}, "id ab[REDACTED]"},
      {"a secret that begins another: the longer goes first", "aaaabbbbcccc", 100, {"aaaabbbb", "aaaabbbbcccc"},
       "[REDACTED]"},
  };
  // The case name is printed on failure, since many expected strings look alike.
  for (const CutCase& c : cases) {
    EXPECT_EQ(tvl::text::cut_redacted(c.text, c.max_chars, c.secrets), c.expected) << c.name;
  }
}

}  // namespace
