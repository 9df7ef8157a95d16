/*
 * Finds out how long a video lasts, and how many frames it holds at what rate. Both probes first
 * try a reading in the process and start ffprobe only when that gives nothing. The duration comes
 * from a full report, as the first positive value in a fixed order of candidates. The frame count
 * comes from a few stream members, with a second, decoding run when none is stated, and feeds the
 * check against an expected count and rate. Rates and time bases stay exact rationals and become
 * doubles only for durations.
 */
#include "media/media_probe.hpp"

#include <cmath>
#include <vector>

#include "media/audio_decode.hpp"
#include "media/ffmpeg_runner.hpp"
#include "media/tools.hpp"
#include "platform/error_text.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/pyjson.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

// The exact rational of the text form of a value (true, false and null have
// none).
std::optional<mpq_class> py_fraction(const Json& v) {
  if (v.is_string()) return parse_fraction(v.get_ref<const std::string&>());
  if (v.is_boolean()) return std::nullopt;
  if (v.is_number_integer()) return mpq_class(mpz_class(std::to_string(v.get<std::int64_t>())));
  if (v.is_number_unsigned()) return mpq_class(mpz_class(std::to_string(v.get<std::uint64_t>())));
  // A number counts by its text form (29.97 is 2997/100, not the nearest double).
  if (v.is_number_float()) return parse_fraction(num::py_float_repr(v.get<double>()));
  return std::nullopt;
}

// A text as it is, any other value as its JSON text. Unlike
// pytext::text_form, true/false read "true"/"false" and non-finite floats
// "NaN"/"Infinity" here, as these messages have always printed them.
std::string text_or_json(const Json& v) {
  if (v.is_string()) return v.get<std::string>();
  return pyjson::dumps(v);
}

// Drops zero, negative and NaN values, so that a candidate is either usable or absent.
std::optional<double> positive(std::optional<double> d) {
  if (d && *d > 0) return d;
  return std::nullopt;
}

// value_a (or, when falsy, value_b) read as a product or quotient of exact
// rationals; none when a part is no number or a division by zero happens.
std::optional<double> ts_candidate(const Json& stream) {
  const Json& ts = pyjson::member_or_null(stream, "duration_ts");
  const Json& base = pyjson::member_or_null(stream, "time_base");
  // A falsy member counts as 0, not as unreadable, so the product is 0 and positive() in the
  // caller drops it. A duration_ts of 90090 with time_base "1/30000" gives 3.003 seconds, rounded
  // once from the exact product.
  const std::optional<std::int64_t> n = pyjson::truthy(ts) ? pyjson::to_int(ts) : std::optional<std::int64_t>(0);
  const std::optional<mpq_class> b = pyjson::truthy(base) ? py_fraction(base) : parse_fraction("0/1");
  if (!n || !b) return std::nullopt;
  return fraction_to_double(mpq_class(mpz_class(std::to_string(*n))) * *b);
}

// Frame count over average rate, the last try on the stream itself: 300 frames at "30000/1001"
// give 10.01 seconds. A rate of "0/0" does not parse and a falsy one is 0; both end in none before
// the division.
std::optional<double> frames_candidate(const Json& stream) {
  const Json& frames = pyjson::member_or_null(stream, "nb_frames");
  const Json& rate = pyjson::member_or_null(stream, "avg_frame_rate");
  const std::optional<std::int64_t> n = pyjson::truthy(frames) ? pyjson::to_int(frames) : std::optional<std::int64_t>(0);
  const std::optional<mpq_class> r = pyjson::truthy(rate) ? py_fraction(rate) : parse_fraction("0/1");
  if (!n || !r || *r == 0) return std::nullopt;
  return fraction_to_double(mpq_class(mpz_class(std::to_string(*n))) / *r);
}

// A malformed report is a value error worded as the JSON reader words it.
Json parse_report_json(const std::string& text) {
  try {
    return pyjson::loads(text);
  } catch (const pyjson::JsonDecodeError& e) {
    throw ValueError(e.what());
  }
}

}  // namespace

// Reads the trimmed text in one pass: sign, integer digits, then either a slash and a denominator
// or an optional fraction and exponent. Both branches must reach the end of the text, so trailing
// characters give none instead of a partial value.
std::optional<mpq_class> parse_fraction(std::string_view s) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::size_t b = 0, e = s.size();
  while (b < e && is_space(s[b])) ++b;
  while (e > b && is_space(s[e - 1])) --e;
  s = s.substr(b, e - b);
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  const bool starts_ok = (i < s.size() && is_digit(s[i])) ||
                         (i + 1 < s.size() && s[i] == '.' && is_digit(s[i + 1]));
  if (!starts_ok) return std::nullopt;
  std::string numerator;
  while (i < s.size() && is_digit(s[i])) numerator.push_back(s[i++]);
  // The search for a slash has its own index, so spaces around it are allowed ("30000 / 1001")
  // while i still marks the end of the digits; "30 5" then fails the end check of the decimal
  // branch.
  std::size_t j = i;
  while (j < s.size() && is_space(s[j])) ++j;
  mpq_class value;
  if (j < s.size() && s[j] == '/') {
    if (numerator.empty()) return std::nullopt;
    ++j;
    while (j < s.size() && is_space(s[j])) ++j;
    std::string denominator;
    while (j < s.size() && is_digit(s[j])) denominator.push_back(s[j++]);
    // The denominator is bare digits up to the end: a sign or a decimal point there gives none.
    if (denominator.empty() || j != s.size()) return std::nullopt;
    mpz_class den(denominator);
    if (den == 0) return std::nullopt;
    value = mpq_class(mpz_class(numerator), den);
    // GMP expects rationals in lowest terms when it compares them, so "50/2" has to become 25/1
    // before a caller tests it for equality.
    value.canonicalize();
  } else {
    std::string decimals;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && is_digit(s[i])) decimals.push_back(s[i++]);
    }
    long exponent = 0;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      bool exp_negative = false;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
      std::string digits;
      while (i < s.size() && is_digit(s[i])) digits.push_back(s[i++]);
      // At most six digits keep std::stol within range; the later check on the combined exponent
      // sets the tighter bound.
      if (digits.empty() || digits.size() > 6) return std::nullopt;
      exponent = std::stol(digits);
      if (exp_negative) exponent = -exponent;
    }
    if (i != s.size()) return std::nullopt;
    mpz_class whole(numerator.empty() && decimals.empty() ? std::string("0") : numerator + decimals);
    // "29.97" is 2997 with exponent -2, hence 2997/100; "1.5e3" is 15 with exponent 3 - 1 = 2,
    // hence 1500.
    exponent -= static_cast<long>(decimals.size());
    // Bounds the power of ten built next; "1e999999" would otherwise become an integer of a
    // million digits.
    if (std::labs(exponent) > 100000) return std::nullopt;
    mpz_class scale;
    mpz_ui_pow_ui(scale.get_mpz_t(), 10, static_cast<unsigned long>(std::labs(exponent)));
    value = exponent >= 0 ? mpq_class(whole * scale) : mpq_class(whole, scale);
    value.canonicalize();
  }
  if (negative) value = -value;
  return value;
}

// Works on integers up to the last step: scale, divide, then round the quotient to 53 bits by
// hand. For 1/3, shift is 55 - (1 - 2) = 56 and the quotient 24019198012642645 has 55 bits, so
// drop is 2. That leaves kept = 6004799503160661 and dropped = 1, below the half of 2, and the
// result is kept * 2^(2 - 56).
double fraction_to_double(const mpq_class& q) {
  const int sign = sgn(q);
  // Zero must leave here: its quotient would have fewer than 53 bits and drop would turn negative.
  if (sign == 0) return 0.0;
  mpz_class n = abs(q.get_num());
  mpz_class d = q.get_den();
  // Scale so that the integer quotient has at least 55 significant bits.
  const long nb = static_cast<long>(mpz_sizeinbase(n.get_mpz_t(), 2));
  const long db = static_cast<long>(mpz_sizeinbase(d.get_mpz_t(), 2));
  // Lengths that differ by 55 bits after the shift give a quotient of 55 or 56 bits, so drop is at
  // least 2 and drop - 1 stays a valid shift.
  const long shift = 55 - (nb - db);
  if (shift > 0) n <<= static_cast<unsigned long>(shift);
  else if (shift < 0) d <<= static_cast<unsigned long>(-shift);
  mpz_class quotient, remainder;
  mpz_tdiv_qr(quotient.get_mpz_t(), remainder.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  const long qb = static_cast<long>(mpz_sizeinbase(quotient.get_mpz_t(), 2));
  const long drop = qb - 53;  // 1 or 2 bits
  mpz_class kept = quotient >> static_cast<unsigned long>(drop);
  mpz_class dropped = quotient - (kept << static_cast<unsigned long>(drop));
  const mpz_class half = mpz_class(1) << static_cast<unsigned long>(drop - 1);
  // The remainder stands for all bits below the quotient. A dropped part of exactly half is a true
  // tie only when the remainder is zero, and then only an odd kept goes up, to its even neighbour.
  const bool sticky = remainder != 0;
  if (dropped > half || (dropped == half && (sticky || mpz_odd_p(kept.get_mpz_t())))) kept += 1;
  const double mantissa = kept.get_d();  // exact: at most 54 bits, a power of two when 54
  const double result = std::ldexp(mantissa, static_cast<int>(drop - shift));
  return sign < 0 ? -result : result;
}

// A value that converts to a float is settled at once, even when it is not positive; only other
// text is tried as H:M:S. "00:01:30.5" gives 0 * 3600 + 1 * 60 + 30.5 = 90.5. Minutes have no
// range check, so "0:90:0" is 5400 seconds.
std::optional<double> parse_duration(const Json& value) {
  if (value.is_number() || value.is_boolean() || value.is_string()) {
    if (const auto d = pyjson::to_float(value)) return positive(d);
  }
  if (!value.is_string()) return std::nullopt;
  const std::string& text = value.get_ref<const std::string&>();
  const std::size_t first = text.find(':');
  if (first == std::string::npos) return std::nullopt;
  const std::size_t second = text.find(':', first + 1);
  if (second == std::string::npos) return std::nullopt;
  const auto h = num::parse_py_int(text.substr(0, first));
  const auto m = num::parse_py_int(text.substr(first + 1, second - first - 1));
  const auto sec = num::parse_py_float(text.substr(second + 1));
  if (!h || !m || !sec) return std::nullopt;
  const double total = static_cast<double>(*h * 3600 + *m * 60) + *sec;
  return positive(total);
}

// Tries the first video stream's duration, its DURATION tag, duration_ts times time_base and
// nb_frames over avg_frame_rate, in that order, before the container. An unreadable stream value
// just passes the search on, whereas container text that is no number raises an error.
double source_duration_from_report(const Json& report) {
  const Json& streams = pyjson::member_or_null(report, "streams");
  const Json* video = nullptr;
  if (streams.is_array()) {
    for (const Json& s : streams) {
      if (s.is_object() && pyjson::member_or_null(s, "codec_type") == Json("video")) {
        video = &s;
        break;
      }
    }
  }
  if (video && video->is_object() && !video->empty()) {
    if (const auto d = parse_duration(pyjson::member_or_null(*video, "duration"))) return *d;
    const Json& tags = pyjson::member_or_null(*video, "tags");
    // When tags is no object it is handed on itself; null then yields no duration.
    if (const auto d = parse_duration(tags.is_object() ? pyjson::member_or_null(tags, "DURATION") : tags)) return *d;
    if (const auto d = positive(ts_candidate(*video))) return *d;
    if (const auto d = positive(frames_candidate(*video))) return *d;
  }
  const Json& container = pyjson::member_or_null(pyjson::member_or_null(report, "format"), "duration");
  double duration = 0.0;
  if (pyjson::truthy(container)) {
    pyjson::Wording wording;
    wording.not_float = [](const Json& v) { return "could not convert string to float: " + text_or_json(v); };
    duration = pyjson::float_value(container, wording);
  }
  // Written as a negation so that NaN fails too.
  if (!(duration > 0)) throw RuntimeError("无法读取源视频时长");
  return duration;
}

double probe_source_video_duration(const std::string& video_path) {
  // The video stream's own duration, read in the process where ffprobe of
  // the same build would report it; any other file, and every file the door
  // in refuses, goes to ffprobe, whose run raises the errors and reads the
  // other members as it always has.
  if (const std::optional<double> duration = probe_video_stream_duration(video_path)) return *duration;
  ProbeWording wording;
  // Carries ffprobe's captured outputs to the caller. This relies on the default quiet = false,
  // under which standard error is captured.
  wording.refused = [](const std::vector<std::string>&, const proc::RunResult& run) {
    throw FfprobeError(run.stdout_text, run.stderr_text);
  };
  wording.not_json = [](const pyjson::JsonDecodeError& e) { throw ValueError(e.what()); };
  // The temporary report lives until the whole expression ends, so the reference from document()
  // stays valid during the call.
  return source_duration_from_report(probe_media(video_path, wording).document());
}

Json run_probe(const std::string& video_path, bool count_frames) {
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffprobe, {"-v", "error", "-select_streams", "v:0"});
  // Makes ffprobe decode the whole stream to fill nb_read_frames, so the cost grows with the
  // length of the video.
  if (count_frames) argv.emplace_back("-count_frames");
  argv.insert(argv.end(), {"-show_entries", "stream=nb_read_frames,nb_frames,avg_frame_rate,r_frame_rate",
                           "-of", "json", paths::abspath(video_path)});
  const proc::RunResult run = media::run_tool(argv);
  if (run.exit_code != 0) {
    throw RuntimeError("无法核验视频帧数: " + text::strip(process_output_text(run.stderr_text)));
  }
  const std::string out = text::sanitize_utf8(run.stdout_text);
  // Empty output is read as an empty report, which ends in the missing-stream error below instead
  // of a JSON error.
  const Json report = parse_report_json(out.empty() ? std::string("{}") : out);
  const Json& streams = pyjson::member_or_null(report, "streams");
  // front() needs an element, so an empty list has to stop here. The element is returned as a copy
  // because report ends with this function.
  if (!pyjson::truthy(streams) || !streams.is_array()) throw RuntimeError("无法核验视频帧数: 缺少视频流");
  return streams.front();
}

VideoContract probe_video_contract(const std::string& video_path) {
  // A frame count in the container's header is read in the process, as
  // ffprobe reads it; only a file without one costs a counting run.
  if (const std::optional<VideoHeader> header = probe_video_header(paths::abspath(video_path))) {
    return {header->frame_count, header->avg_frame_rate};
  }
  // Null, empty text, "N/A", false and a numeric zero mean that no count is stated. The text "0"
  // does count as stated and brings no second run.
  auto missing_count = [](const Json& raw) {
    if (raw.is_null()) return true;
    if (raw.is_string()) return raw.get_ref<const std::string&>().empty() || raw == Json("N/A");
    if (raw.is_boolean()) return !raw.get<bool>();
    if (raw.is_number()) return raw.get<double>() == 0.0;
    return false;
  };
  Json stream = run_probe(video_path, false);
  // A copy, not a reference: stream is assigned anew below, which would leave a reference into it
  // dangling.
  Json raw = pyjson::member_or_null(stream, "nb_frames");
  if (missing_count(raw)) {
    stream = run_probe(video_path, true);
    raw = pyjson::member_or_null(stream, "nb_read_frames");
    // The decoded count wins; without one the second run's own nb_frames is used, and when that is
    // falsy too the count stays 0.
    if (!pyjson::truthy(raw)) raw = pyjson::member_or_null(stream, "nb_frames");
  }
  std::int64_t frames = 0;
  if (pyjson::truthy(raw)) {
    pyjson::Wording wording;
    wording.not_int = [](const Json& v) { return "invalid literal for int() with base 10: " + text::py_repr(text_or_json(v)); };
    frames = pyjson::int_value(raw, wording);
  }
  const Json& avg = pyjson::member_or_null(stream, "avg_frame_rate");
  const Json& real = pyjson::member_or_null(stream, "r_frame_rate");
  // r_frame_rate stands in only when the average rate is falsy. "0/0" parses to no rational, which
  // assert_exact_video_contract takes as rate 0.
  const std::string rate = pyjson::truthy(avg) ? text_or_json(avg) : pyjson::truthy(real) ? text_or_json(real) : "0/0";
  return {frames, rate};
}

// Compares the rate by value, not by text: "60/2" matches 30, "30000/1001" does not. The message
// still shows the text as probed.
void assert_exact_video_contract(const std::string& video_path, std::int64_t target_frames, std::int64_t fps) {
  const VideoContract contract = probe_video_contract(video_path);
  const mpq_class rate = parse_fraction(contract.rate).value_or(mpq_class(0));
  if (contract.frame_count == target_frames && rate == mpq_class(fps)) return;
  throw RuntimeError("视频帧契约不一致: expected=" + std::to_string(target_frames) + "@" + std::to_string(fps) +
                     "/1, actual=" + std::to_string(contract.frame_count) + "@" + contract.rate);
}

}  // namespace tvl::media
