/*
 * Checks how .env text is parsed, loaded into the process environment and found by climbing the
 * folders. parse is tested on strings and returns bindings in which a key may have no value;
 * load_file is tested through real files and getenv. The load and expansion tests change this
 * process's environment, so they set or unset their TVL_DOTENV_T_ names before use and unset them
 * afterwards.
 */
#include "platform/dotenv.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "platform/fs.hpp"

namespace {

using Bindings = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Goes through all bindings without stopping, so the last one of a repeated key counts. The two
// markers keep a missing key and a key without "=" apart from an empty value.
std::string get(const Bindings& b, const std::string& key) {
  std::optional<std::string> v;
  bool found = false;
  for (const auto& [k, val] : b)
    if (k == key) {
      v = val;
      found = true;
    }
  if (!found) return "<absent>";
  return v ? *v : "<none>";
}

TEST(Dotenv, ParsesLinesQuotesAndComments) {
  ::unsetenv("TVL_DOTENV_T_UNSET");
  // In the parsed text, single quotes unescape \' but keep \n as two characters, while double
  // quotes turn \t into a tab. A "#" starts a comment only after a space here. BROKEN stands last,
  // so its open quote has no later line to run into.
  const std::string content =
      "# a comment\n"
      "\n"
      "PLAIN=value\n"
      "  SPACED = spaced value  \n"
      "export EXPORTED=yes\n"
      "INLINE=abc # comment\n"
      "HASH=abc#not-a-comment\n"
      "SINGLE='a \\'q\\' \\n b'\n"
      "DOUBLE=\"tab\\there \\\"q\\\" \\\\ end\"\n"
      "MULTI=\"line1\nline2\"\n"
      "EMPTY=\n"
      "NOVALUE\n"
      "'QUOTED KEY'=qk\n"
      "CRLF=crlf\r\n"
      "BROKEN=\"unterminated\n";
  Bindings b = tvl::dotenv::parse(content);
  struct Case {
    const char* key;
    const char* value;
  };
  const std::vector<Case> cases = {
      {"PLAIN", "value"},
      {"SPACED", "spaced value"},
      {"EXPORTED", "yes"},
      {"INLINE", "abc"},
      {"HASH", "abc#not-a-comment"},
      {"SINGLE", "a 'q' \\n b"},
      {"DOUBLE", "tab\there \"q\" \\ end"},
      {"MULTI", "line1\nline2"},
      {"EMPTY", ""},
      {"NOVALUE", "<none>"},
      {"QUOTED KEY", "qk"},
      {"CRLF", "crlf"},
      {"BROKEN", "<absent>"},
  };
  for (const auto& c : cases) EXPECT_EQ(get(b, c.key), c.value) << c.key;
}

TEST(Dotenv, ExpandsReferencesWithEnvironmentFirst) {
  ::setenv("TVL_DOTENV_T_ENV", "from-env", 1);
  ::unsetenv("TVL_DOTENV_T_MISSING");
  // TVL_DOTENV_T_ENV is bound both here and in the environment, so B shows which one a reference
  // takes.
  Bindings b = tvl::dotenv::parse(
      "BASE=base\n"
      "TVL_DOTENV_T_ENV=from-file\n"
      "A=${BASE}/x\n"
      "B=${TVL_DOTENV_T_ENV}\n"
      "C=${TVL_DOTENV_T_MISSING:-fallback}\n"
      "D=${TVL_DOTENV_T_MISSING}end\n"
      "E=\"${BASE} quoted\"\n"
      "F=$BASE\n"
      "G=${LATER}\n"
      "LATER=later\n");
  EXPECT_EQ(get(b, "A"), "base/x");
  EXPECT_EQ(get(b, "B"), "from-env");
  EXPECT_EQ(get(b, "C"), "fallback");
  EXPECT_EQ(get(b, "D"), "end");
  EXPECT_EQ(get(b, "E"), "base quoted");
  // Only the braced form is a reference. G is empty because LATER is bound after it: references
  // see earlier lines only.
  EXPECT_EQ(get(b, "F"), "$BASE");
  EXPECT_EQ(get(b, "G"), "");
  ::unsetenv("TVL_DOTENV_T_ENV");
}

TEST(Dotenv, LoadKeepsExistingVariables) {
  std::string dir = tvl::fs::make_temp_dir("dotenv_test_");
  std::string path = dir + "/.env";
  // KEEP is already set in the process and must stay; NEW is not, and of its two lines the later
  // one wins.
  tvl::fs::write_file_atomic(path, "TVL_DOTENV_T_KEEP=file\nTVL_DOTENV_T_NEW=file\nTVL_DOTENV_T_NEW=last\n");
  ::setenv("TVL_DOTENV_T_KEEP", "process", 1);
  ::unsetenv("TVL_DOTENV_T_NEW");
  EXPECT_TRUE(tvl::dotenv::load_file(path));
  EXPECT_STREQ(std::getenv("TVL_DOTENV_T_KEEP"), "process");
  EXPECT_STREQ(std::getenv("TVL_DOTENV_T_NEW"), "last");
  EXPECT_FALSE(tvl::dotenv::load_file(dir + "/missing.env"));
  ::unsetenv("TVL_DOTENV_T_KEEP");
  ::unsetenv("TVL_DOTENV_T_NEW");
  tvl::fs::remove_all(dir);
}

TEST(Dotenv, LoadRefusesFilesThatAreNotUtf8Text) {
  struct Case {
    std::string content;
    bool loaded;
  };
  // The second case has a good assignment before the stray byte, which sits in a comment; even so
  // nothing may be set.
  const std::vector<Case> cases = {
      {"TVL_DOTENV_T_U8=\xe4\xb8\xad\n", true},
      {"TVL_DOTENV_T_U8=ok\n# \xff\n", false},      // a stray byte anywhere
      {"TVL_DOTENV_T_U8=\xed\xa0\x80\n", false},    // an encoded surrogate
  };
  std::string dir = tvl::fs::make_temp_dir("dotenv_utf8_");
  for (const auto& c : cases) {
    ::unsetenv("TVL_DOTENV_T_U8");
    // The variable is unset before each load, or the value from the first case would still be
    // there and the refused files would seem to have been loaded.
    tvl::fs::write_file_atomic(dir + "/.env", c.content);
    EXPECT_EQ(tvl::dotenv::load_file(dir + "/.env"), c.loaded) << c.content;
    EXPECT_EQ(std::getenv("TVL_DOTENV_T_U8") != nullptr, c.loaded) << c.content;  // all or nothing
  }
  ::unsetenv("TVL_DOTENV_T_U8");
  tvl::fs::remove_all(dir);
}

TEST(Dotenv, FindsNearestRegularFileOrFifo) {
  std::string root = tvl::fs::make_temp_dir("dotenv_find_");
  std::string deep = root + "/a/b/c";
  tvl::fs::make_dirs(deep);
  // Whatever lies above the temporary directory is found when nothing nearer is.
  EXPECT_EQ(tvl::dotenv::find_upwards(deep), tvl::dotenv::find_upwards(root + "/.."));
  tvl::fs::write_file_atomic(root + "/a/.env", "X=1\n");
  EXPECT_EQ(tvl::dotenv::find_upwards(deep), root + "/a/.env");
  tvl::fs::make_dirs(root + "/a/b/.env");  // a directory of that name does not count
  EXPECT_EQ(tvl::dotenv::find_upwards(deep), root + "/a/.env");
  // A FIFO of that name (reading it would block start-up) is passed over.
  ASSERT_EQ(::mkfifo((deep + "/.env").c_str(), 0600), 0);
  // Only the FIFO is reported as passed over; the directory a/b/.env, which the climb also meets,
  // is not.
  std::vector<std::string> passed;
  EXPECT_EQ(tvl::dotenv::find_upwards(deep, "", &passed), root + "/a/.env");
  EXPECT_EQ(passed, std::vector<std::string>{deep + "/.env"});
  // The climb stops at its top folder.
  EXPECT_EQ(tvl::dotenv::find_upwards(deep, root + "/a/b"), std::nullopt);
  // The top folder itself is still searched, so a/.env is found when the climb ends at a.
  EXPECT_EQ(tvl::dotenv::find_upwards(deep, root + "/a"), root + "/a/.env");
  tvl::fs::remove_all(root);
}

}  // namespace
