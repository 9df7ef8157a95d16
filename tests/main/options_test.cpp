/*
 * Feeds argument lists to the command-line parser inside the test process and checks the exit
 * status, the parsed values and the exact text printed. The parser tests go through `parse`, which
 * turns a thrown `ParserExit` into a status, so a refusal and a success are read from the same
 * `Outcome`. Expected usage and help texts come from fixture files and are compared byte for byte,
 * so the program name and the COLUMNS width must be set before the parser runs. The closing test
 * covers the reading of true/false option texts, which needs neither setting.
 */
#include "main/options.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_paths.hpp"
#include "support/test_util.hpp"

using tvl::main::Options;
using tvl::main::ParserExit;
using tvl::main::parse_options;

namespace {

// When the parser exits, `options` stays default-constructed because the assignment never takes
// place. Check `status` before trusting any value in it.
struct Outcome {
  int status = -1;  // -1: parsed
  tvl::main::Options options;
  std::string out;
  std::string err;
};

Outcome parse(const std::vector<std::string>& args) {
  Outcome o;
  // The exception is caught inside the captured call, so the capture ends normally and the text
  // printed before the throw is still returned. Only `ParserExit` is turned into a status; any
  // other exception type leaves the lambda.
  auto c = tvl::test::capture_output([&] {
    try {
      o.options = tvl::main::parse_options(args);
    } catch (const tvl::main::ParserExit& e) {
      o.status = e.status;
    }
  });
  o.out = c.out;
  o.err = c.err;
  return o;
}

// Builds the path from the source directory, so the result doesn't depend on the directory the
// tests are started from.
std::string fixture(const std::string& name) {
  return tvl::fs::read_file(tvl::test::source_dir() + "/tests/fixtures/options/" + name);
}

class OptionsTest : public ::testing::Test {
 protected:
  // The name is given as a path, while the error lines expected below begin with plain
  // "tovalin-backend", so these tests also require the directory part to be dropped. Running
  // before each test, this also undoes a name set by an earlier one.
  void SetUp() override { tvl::main::set_program_name("/some/dir/tovalin-backend"); }
  // googletest builds a new fixture object for each test, so COLUMNS is 80 again even after a test
  // has changed it. The files ending in `_80.txt` match only at this width.
  tvl::test::ScopedEnv columns_{"COLUMNS", "80"};
};

TEST_F(OptionsTest, DefaultsWithOnlyAction) {
  Outcome r = parse({"--action", "asr"});
  // Stops here on failure: a failed parse leaves default-constructed options, and the checks below
  // could then pass without the parser having produced anything.
  ASSERT_EQ(r.status, -1) << r.err;
  const tvl::main::Options& o = r.options;
  EXPECT_EQ(o.action, "asr");
  // These test for absence, not emptiness: `--input ""` yields a present, empty text, as a case in
  // the next test shows.
  EXPECT_FALSE(o.input);
  EXPECT_FALSE(o.output);
  EXPECT_FALSE(o.json);
  EXPECT_EQ(o.asr, "auto");
  EXPECT_EQ(o.tts_service, "indextts2");
  EXPECT_EQ(o.strategy, "auto_speedup");
  EXPECT_EQ(o.performance_profile, "balanced");
  EXPECT_EQ(o.batch_size, 5);
  // Kept as text, not as a bool; `option_true` is what reads such a value as true or false.
  EXPECT_EQ(o.smart_format, "True");
  EXPECT_EQ(o.vocal_separation, "False");
  EXPECT_EQ(o.keywords, "");
  EXPECT_EQ(o.speaker_count, 0);
  EXPECT_DOUBLE_EQ(o.bgm_volume, 0.3);
  EXPECT_DOUBLE_EQ(o.tts_volume, 1.2);
  EXPECT_EQ(o.subtitle_mode, "burn");
  EXPECT_EQ(o.prompt_style, "fast");
  EXPECT_FALSE(o.usage_stage);
  // An optional number, so this means "not given"; a start of 0 would count as given.
  EXPECT_FALSE(o.start);
  EXPECT_FALSE(o.local_provider_stdin);
  EXPECT_TRUE(r.out.empty());
  EXPECT_TRUE(r.err.empty());
}

// Accepted command lines and the value each one must produce.
TEST_F(OptionsTest, AcceptedSpellings) {
  struct Case {
    std::vector<std::string> args;
    std::function<bool(const tvl::main::Options&)> check;
    const char* what;
  };
  // A word starting with a dash is taken as a value only if it looks like a plain negative number
  // ("-1", "-.5") or holds a blank ("-a b"). "-hello" has to be joined with "=", and its separate
  // form is among the rejected lines below. A shortened name works while it fits one option:
  // "--usage_run" fits only --usage_run_id.
  const std::vector<Case> cases = {
      {{"--action="}, [](const tvl::main::Options& o) { return o.action.empty(); }, "empty action"},
      {{"--action=merge"}, [](const tvl::main::Options& o) { return o.action == "merge"; }, "= form"},
      {{"--act", "merge"}, [](const tvl::main::Options& o) { return o.action == "merge"; }, "prefix"},
      {{"--action", "x", "--performance", "fast"},
       [](const tvl::main::Options& o) { return o.performance_profile == "fast"; }, "prefix with choices"},
      {{"--action", "x", "--perf=compatible"},
       [](const tvl::main::Options& o) { return o.performance_profile == "compatible"; }, "prefix = form"},
      {{"--action", "a", "--action", "b"}, [](const tvl::main::Options& o) { return o.action == "b"; },
       "last wins"},
      {{"--action", "x", "--batch_size", "3", "--batch_size", "-3"},
       [](const tvl::main::Options& o) { return o.batch_size == -3; }, "negative int, last wins"},
      {{"--action", "x", "--start", "1e2"},
       [](const tvl::main::Options& o) { return o.start && *o.start == 100.0; }, "exponent"},
      {{"--action", "x", "--start", "-1"},
       [](const tvl::main::Options& o) { return o.start && *o.start == -1.0; }, "negative number value"},
      {{"--action", "x", "--duration", "-.5"},
       [](const tvl::main::Options& o) { return o.duration && *o.duration == -0.5; }, "negative fraction"},
      {{"--action", "x", "--start", "inf", "--duration", "nan"},
       [](const tvl::main::Options& o) { return std::isinf(*o.start) && std::isnan(*o.duration); },
       "inf and nan"},
      {{"--action", "x", "--text=-hello"},
       [](const tvl::main::Options& o) { return o.text == std::optional<std::string>("-hello"); },
       "dash value joined with ="},
      {{"--action", "x", "--text", "-a b"},
       [](const tvl::main::Options& o) { return o.text == std::optional<std::string>("-a b"); },
       "dash value holding a blank"},
      {{"--action", "x", "--input", ""},
       [](const tvl::main::Options& o) { return o.input == std::optional<std::string>(""); },
       "empty text is a value"},
      {{"--action", "x", "--input=a=b"},
       [](const tvl::main::Options& o) { return o.input == std::optional<std::string>("a=b"); },
       "= inside the value"},
      {{"--action", "x", "--text", "  keep  "},
       [](const tvl::main::Options& o) { return o.text == std::optional<std::string>("  keep  "); },
       "no trimming"},
      {{"--action", "x", "--json", "--json"}, [](const tvl::main::Options& o) { return o.json; },
       "repeated flag"},
      {{"--action", "x", "--local_provider"}, [](const tvl::main::Options& o) { return o.local_provider_stdin; },
       "abbreviated flag"},
      {{"--action", "x", "--model_dir", "/m"},
       [](const tvl::main::Options& o) { return o.model_dir == std::optional<std::string>("/m"); },
       "model_dir accepted"},
      {{"--action", "vocal_daemon", "--json"},
       [](const tvl::main::Options& o) { return o.action == "vocal_daemon" && o.json; }, "daemon words"},
      {{"--action", "x", "--usage_stage", "tts", "--subtitle_mode", "burn"},
       [](const tvl::main::Options& o) { return o.usage_stage == std::optional<std::string>("tts"); },
       "choices"},
      {{"--action", "x", "--usage_run", "v"},
       [](const tvl::main::Options& o) { return o.usage_run_id == std::optional<std::string>("v"); },
       "prefix that is also the start of a longer option"},
  };
  for (const auto& c : cases) {
    Outcome r = parse(c.args);
    EXPECT_EQ(r.status, -1) << c.what << "\n" << r.err;
    // Guards the checks, since some dereference an optional without testing it, as the "inf and
    // nan" one does; after a failed parse that would be undefined behaviour. The loop still goes
    // on to the remaining cases.
    if (r.status == -1) {
      EXPECT_TRUE(c.check(r.options)) << c.what;
    }
  }
}

// Rejected command lines: status 2, the usage text, then argparse's message.
TEST_F(OptionsTest, RejectedCommandLines) {
  const std::string usage = fixture("usage_80.txt");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Messages are compared whole, so the order of candidates and choices counts too. Precedence is
  // pinned as well: "--s 1" lacks --action but reports the ambiguity, while "--self-check" alone
  // reports the missing --action, and is called unrecognized only once that is supplied. "-1e5" is
  // refused although "1e2" is accepted, because the exponent keeps it from passing as a negative
  // number. A value holding a single quote is shown in double quotes.
  const std::vector<Case> cases = {
      {{}, "the following arguments are required: --action"},
      {{"--action"}, "argument --action: expected one argument"},
      {{"--self-check"}, "the following arguments are required: --action"},
      {{"--self-check", "--action", "x"}, "unrecognized arguments: --self-check"},
      {{"--s", "1"},
       "ambiguous option: --s could match --start, --strategy, --smart_format, --speaker_count, "
       "--speaker, --subtitle_style, --subtitle_mode"},
      {{"--action", "x", "--usage_video", "1"},
       "ambiguous option: --usage_video could match --usage_video_id, --usage_video_name, "
       "--usage_video_duration_sec"},
      {{"--action", "x", "--usage", "1"},
       "ambiguous option: --usage could match --usage_video_id, --usage_run_id, --usage_stage, "
       "--usage_segment_id, --usage_video_name, --usage_video_duration_sec"},
      {{"--action", "x", "--performance_profile", "Fast"},
       "argument --performance_profile: invalid choice: 'Fast' (choose from 'compatible', "
       "'balanced', 'fast')"},
      {{"--action", "x", "--usage_stage", "ASR"},
       "argument --usage_stage: invalid choice: 'ASR' (choose from 'asr', 'tts')"},
      {{"--action", "x", "--subtitle_mode", "x"},
       "argument --subtitle_mode: invalid choice: 'x' (choose from 'burn')"},
      {{"--action", "x", "--batch_size", "2.5"}, "argument --batch_size: invalid int value: '2.5'"},
      {{"--action", "x", "--speaker_count", "two"},
       "argument --speaker_count: invalid int value: 'two'"},
      {{"--action", "x", "--batch_size", "it's"},
       "argument --batch_size: invalid int value: \"it's\""},
      {{"--action", "x", "--bgm_volume", "loud"}, "argument --bgm_volume: invalid float value: 'loud'"},
      {{"--action", "x", "--text", "-hello"}, "argument --text: expected one argument"},
      {{"--action", "x", "--start", "-1e5"}, "argument --start: expected one argument"},
      {{"--action", "x", "--json=1"}, "argument --json: ignored explicit argument '1'"},
      {{"--action", "x", "extra1", "extra2"}, "unrecognized arguments: extra1 extra2"},
      {{"--action", "x", "--json", "foo"}, "unrecognized arguments: foo"},
      {{"--action", "x", "--input", "--", "foo"}, "argument --input: expected one argument"},
      {{"--action", "x", "-hx"}, "argument -h/--help: ignored explicit argument 'x'"},
      {{"--bogus", "--action", "x"}, "unrecognized arguments: --bogus"},
  };
  for (const auto& c : cases) {
    Outcome r = parse(c.args);
    // The first case has no arguments, so `c.args[0]` would read past the end of an empty vector.
    std::string what = c.args.empty() ? "(no args)" : c.args[0] + " ...";
    EXPECT_EQ(r.status, 2) << what;
    // The usage text is joined to the error line with nothing between, so the fixture file must
    // end with its own newline.
    EXPECT_EQ(r.err, usage + "tovalin-backend: error: " + c.message + "\n") << what;
    EXPECT_TRUE(r.out.empty()) << what;
  }
}

TEST_F(OptionsTest, HelpMatchesArgparseLayout) {
  // The first two lists lack the required --action and still succeed, so help takes effect before
  // that check. The third reaches it through a shortened name after another option.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"-h"}, {"--action", "x", "--he"}}) {
    Outcome r = parse(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, fixture("help_80.txt"));
    EXPECT_TRUE(r.err.empty());
  }
  // The help stops parsing at once, before later errors are seen.
  Outcome early = parse({"--help", "--batch_size", "x"});
  // A batch size of "x" is no integer and would otherwise end in status 2.
  EXPECT_EQ(early.status, 0);
}

TEST_F(OptionsTest, HelpWrapsToTerminalWidthAndProgramName) {
  ::setenv("COLUMNS", "50", 1);
  // Both the width and the name have to be set before `parse`, as the expected file was made for
  // this pair. The fixture puts both back for the next test.
  tvl::main::set_program_name("tovalin-backend-prod");
  Outcome r = parse({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, fixture("help_50_prod.txt"));
}

// Case is ignored but the text must otherwise match exactly: blanks are not trimmed, so " true" is
// false, and so are "1", "yes" and the empty text.
TEST(OptionTrue, OnlyTrueInAnyCaseCounts) {
  for (const char* v : {"True", "TRUE", "true", "tRuE"}) EXPECT_TRUE(tvl::main::option_true(v)) << v;
  for (const char* v : {"1", "yes", "on", "false", "", " true", "True "})
    EXPECT_FALSE(tvl::main::option_true(v)) << v;
}

}  // namespace
