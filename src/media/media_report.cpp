/*
 * Runs ffprobe once for a file and turns its output into a report that callers query. probe_media
 * resolves the path, builds the command, runs it and parses the text, in that order, and the
 * ProbeWording passed along chooses the error for a failed launch, run or parse. Its reading is
 * then stored in the MediaReport, where member() is the one lookup behind the streams, the
 * container and the numbers, so their refusals are worded alike.
 */
#include "media/media_report.hpp"

#include "media/tools.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"

namespace tvl::media {
namespace {

// The text the report was printed as, checked and parsed as `wording` says.
Json parse_report(const std::string& text, const ProbeWording& wording) {
  if (const auto bad = text::utf8_decode_error_text(text)) {
    // The call after the handler covers one that returns, so bad bytes never reach the parser.
    wording.not_utf8(*bad);
    throw_value_error(*bad);
  }
  try {
    return pyjson::loads(text);
  } catch (const pyjson::JsonDecodeError& e) {
    wording.not_json(e);
    throw;
  }
}

// ffprobe's run; a launch error and a non-zero status throw as `wording` says.
proc::RunResult run_probe_command(const std::vector<std::string>& argv, const ProbeWording& wording) {
  proc::RunOptions options;
  // Standard error then goes straight to this process's own, so a refused handler has no captured
  // text to report.
  if (wording.quiet) options.stderr_mode = proc::Output::Inherit;
  proc::RunResult run;
  try {
    run = run_tool(argv, options);
  } catch (const std::system_error& e) {
    wording.unstarted(e, argv);
    throw;
  }
  if (run.exit_code != 0) {
    wording.refused(argv, run);
    throw_refused_error(argv, run);
  }
  return run;
}

}  // namespace

// A bare throw passes on the exception being handled; called outside a catch it would end the
// process through std::terminate.
void pass_launch_error(const std::system_error&, const std::vector<std::string>&) { throw; }

void throw_refused_error(const std::vector<std::string>&, const proc::RunResult&) {
  throw RuntimeError("ffprobe error (see stderr output for detail)");
}

void throw_value_error(const std::string& reason) { throw ValueError(reason); }

void pass_decode_error(const pyjson::JsonDecodeError&) { throw; }

std::string report_float_error(const Json& value) {
  if (value.is_string()) return pyjson::float_error(value);
  return "float() argument must be a string or a real number";
}

MediaReport::MediaReport(Json document, pyjson::Wording reading)
    : document_(std::move(document)), reading_(reading) {}

// The reference points into document_, so it is valid only as long as this report is; the same
// holds for the results of first_stream and format.
const Json& MediaReport::streams() const {
  const Json& streams = member(document_, "streams");
  if (!streams.is_array()) throw RuntimeError("'streams' is not a list");
  return streams;
}

const Json* MediaReport::first_stream(std::string_view kind) const {
  for (const Json& stream : streams()) {
    if (member(stream, "codec_type") == Json(std::string(kind))) return &stream;
  }
  return nullptr;
}

const Json& MediaReport::format() const { return member(document_, "format"); }

const Json& MediaReport::member(const Json& object, std::string_view key) const {
  return pyjson::required(object, key, reading_);
}

double MediaReport::seconds(const Json& object, std::string_view key) const {
  return pyjson::float_value(member(object, key), reading_);
}

std::int64_t MediaReport::whole(const Json& object, std::string_view key) const {
  return pyjson::int_value(member(object, key), reading_);
}

std::vector<std::string> media_probe_command(const std::string& path_argument, bool quiet) {
  if (quiet) {
    return tool_command(Tool::Ffprobe,
                        {"-v", "quiet", "-print_format", "json", "-show_format", "-show_streams", path_argument});
  }
  return tool_command(Tool::Ffprobe, {"-show_format", "-show_streams", "-of", "json", path_argument});
}

MediaReport probe_media(const std::string& path, const ProbeWording& wording) {
  // An error thrown here reaches the caller directly, without passing a ProbeWording handler.
  const std::string argument = wording.checked_path ? fs::checked_input_path(path) : paths::abspath(path);
  const proc::RunResult run = run_probe_command(media_probe_command(argument, wording.quiet), wording);
  return MediaReport(parse_report(run.stdout_text, wording), wording.reading);
}

}  // namespace tvl::media
