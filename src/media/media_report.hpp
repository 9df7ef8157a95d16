#pragma once
// The one probe of a media file's report: `ffprobe -show_format
// -show_streams` as JSON, run once per call (stdin /dev/null), and a typed
// reading of what it holds (the streams, the first stream of a kind, the
// container, durations in seconds, whole numbers such as sizes). The probe
// words nothing of its own: a caller hands its wording in as a value
// (ProbeWording), so each caller keeps the messages it has always given
// and fails at the same moment, while the run and the reading are one.
//
// Readings are lazy: a member is looked up, and a number converted with
// Python's float() / int() (platform/pyjson), only when it is asked for, so
// the first error is the one the caller's order of questions meets.
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"

namespace tvl::media {

// The defaults of ProbeWording's handlers: the launch error and the decode
// error passed on as they are (called inside their catch), RuntimeError
// "ffprobe error (see stderr output for detail)" for a non-zero status,
// ValueError(reason) for a report that is not UTF-8.
[[noreturn]] void pass_launch_error(const std::system_error& e, const std::vector<std::string>& argv);
[[noreturn]] void throw_refused_error(const std::vector<std::string>& argv, const proc::RunResult& run);
[[noreturn]] void throw_value_error(const std::string& reason);
[[noreturn]] void pass_decode_error(const pyjson::JsonDecodeError& e);

// How the probe names the file, which command line it runs, and the error
// each way of ending short of a report throws. Each handler must throw (if
// one returns, the default's error is thrown instead); `unstarted` and
// `not_json` run inside the catch of their error, so `throw;` passes it on.
struct ProbeWording {
  // true: the path passes the file door in (fs::checked_input_path) before
  // ffprobe sees it; false: only its absolute form is handed over.
  bool checked_path = true;
  // true: "-v quiet -print_format json -show_format -show_streams" with
  // ffprobe's standard error left on ours; false: "-show_format
  // -show_streams -of json" with it captured.
  bool quiet = false;
  // ffprobe could not be started.
  void (*unstarted)(const std::system_error& e, const std::vector<std::string>& argv) = pass_launch_error;
  // ffprobe ended with a non-zero status.
  void (*refused)(const std::vector<std::string>& argv, const proc::RunResult& run) = throw_refused_error;
  // The report is not UTF-8; `reason` is Python's decode error text.
  void (*not_utf8)(const std::string& reason) = throw_value_error;
  // The report is no JSON.
  void (*not_json)(const pyjson::JsonDecodeError& e) = pass_decode_error;
  // The words of the report's member and number readings.
  pyjson::Wording reading;
};

// float()'s refusal as the probe readings of durations have long put it:
// Python's text for a string, "float() argument must be a string or a real
// number" (no type name) for anything else.
std::string report_float_error(const Json& value);

class MediaReport {
 public:
  MediaReport(Json document, pyjson::Wording reading);

  const Json& document() const { return document_; }
  // report["streams"], which must be a list (RuntimeError "'streams' is not
  // a list").
  const Json& streams() const;
  // The first stream whose "codec_type" is `kind`; every stream looked at
  // before it must carry a "codec_type". nullptr when there is none.
  const Json* first_stream(std::string_view kind) const;
  // report["format"].
  const Json& format() const;
  // object[key], as the reading words its refusals.
  const Json& member(const Json& object, std::string_view key) const;
  // float(object[key]): a duration in seconds.
  double seconds(const Json& object, std::string_view key) const;
  // int(object[key]): a width, a height, a count.
  std::int64_t whole(const Json& object, std::string_view key) const;

 private:
  Json document_;
  pyjson::Wording reading_;
};

// Runs ffprobe on `path` and reads its report; every failure before there
// is a report throws what `wording` says.
MediaReport probe_media(const std::string& path, const ProbeWording& wording = {});

// The command line probe_media runs for a path already in the form ffprobe
// is to see.
std::vector<std::string> media_probe_command(const std::string& path_argument, bool quiet);

}  // namespace tvl::media
