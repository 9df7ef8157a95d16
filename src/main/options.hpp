#pragma once
// The command-line options of one run (argparse-compatible parsing).
//
// parse_options() takes the arguments without the program name. It follows
// Python argparse: unambiguous leading parts of option names, the "--name=value"
// form, a following word that starts with "-" is an option unless it reads as a
// negative number or holds a blank, the last occurrence wins, choices compared
// exactly.
//
// A command line that does not fit prints the usage line and the error to
// standard error (through the tee) and throws ParserExit{2}; "-h"/"--help"
// prints the help text to standard output and throws ParserExit{0}. The
// start-up catches ParserExit and ends the process through its normal exit
// (both tees flushed) with that status. ParserExit deliberately does not derive
// from std::exception: a `catch (const std::exception&)` in the dispatcher does
// not swallow it; a `catch (...)` must rethrow it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pyjson.hpp"

namespace tvl::main {

struct ParserExit {
  int status = 2;
};

struct Options {
  std::string action;                                // required
  std::optional<std::string> input;
  std::optional<std::string> output;
  std::optional<std::string> lang;
  std::optional<std::string> ref;
  std::optional<std::string> prepared_cache;
  bool json = false;
  std::optional<std::string> model_dir;
  std::string asr = "auto";
  std::optional<std::string> ori_lang;
  std::string tts_service = "indextts2";
  std::optional<double> start;
  std::optional<double> duration;
  std::string strategy = "auto_speedup";
  std::string performance_profile = "balanced";       // compatible | balanced | fast
  std::int64_t batch_size = 5;
  std::optional<std::string> text;
  std::optional<std::string> prompt_text;
  std::optional<std::string> fixed_reference_audio;
  std::string smart_format = "True";                  // boolean-like text
  std::string utterances = "True";                    // boolean-like text
  std::string keywords;
  std::string paragraphs = "True";                    // boolean-like text
  std::string diarize = "True";                       // boolean-like text
  std::int64_t speaker_count = 0;
  std::optional<std::string> speaker;
  std::optional<std::string> token;
  std::string vocal_separation = "False";             // boolean-like text
  std::string vocal_sep_gpu = "True";                 // boolean-like text
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;
  std::string force_serial_tts = "False";             // boolean-like text
  std::string prompt_style = "fast";
  std::string progress_tag;
  std::string subtitle_style;
  std::string subtitle_mode = "burn";                 // burn
  double tts_volume = 1.2;
  std::optional<std::string> usage_video_id;
  std::optional<std::string> usage_run_id;
  std::optional<std::string> usage_stage;             // asr | tts
  std::optional<std::string> usage_segment_id;
  std::optional<std::string> usage_video_name;
  std::optional<double> usage_video_duration_sec;
  bool local_provider_stdin = false;
};

// Parses the arguments (without the program name); see above for exits.
Options parse_options(const std::vector<std::string>& args);

// A boolean-like text option reads as true exactly when its lower-cased value
// is "true" ("True", "TRUE"); anything else ("1", "yes", "") is false.
bool option_true(const std::string& value);

// An optional option as a JSON value: its value, or null when not given.
Json option_json(const std::optional<std::string>& value);
Json option_json(const std::optional<double>& value);

// The usage metering fields of a request, in their order: usage_video_id,
// usage_run_id, usage_stage, usage_segment_id (when `with_segment`),
// usage_video_name, usage_video_duration_sec; null when not given.
void put_usage_fields(Json& object, const Options& options, bool with_segment);

// The program name shown in usage and error texts: the base name of argv[0]
// (set by the start-up; "tovalin-backend" until then).
void set_program_name(const std::string& argv0);

}  // namespace tvl::main
