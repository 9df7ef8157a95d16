// The command-line option table.
#include "main/option_table.hpp"

#include <mutex>
#include <utility>

namespace tvl::main {
namespace option_detail {
namespace {

// Guards g_prog, which set_program_name() writes and prog_name() reads.
std::mutex g_prog_mutex;
// The name shown in the usage text until set_program_name() replaces it.
std::string g_prog = "tovalin-backend";

// Adds a row for a text option. The one name gives the "--" string, the dest and the Options
// member that the setter assigns, so a member of exactly that spelling must exist. Arguments after
// the help text become the choices; without them the list is empty. Only the setter for the row's
// kind is filled in, here and in the macros below.
#define TVL_STR(name, helptext, ...)                                                       \
  {                                                                                         \
    OptionDef s{{"--" #name}, #name, Kind::Str, false, {__VA_ARGS__}, helptext, {}, {}, {}, {}}; \
    s.set_str = [](Options& o, const std::string& v) { o.name = v; };                       \
    t.push_back(std::move(s));                                                              \
  }
// The setter receives a number that is already converted, so parsing and its errors belong to the
// caller.
#define TVL_INT(name, helptext)                                                        \
  {                                                                                     \
    OptionDef s{{"--" #name}, #name, Kind::Int, false, {}, helptext, {}, {}, {}, {}};  \
    s.set_int = [](Options& o, std::int64_t v) { o.name = v; };                         \
    t.push_back(std::move(s));                                                          \
  }
#define TVL_FLOAT(name, helptext)                                                        \
  {                                                                                       \
    OptionDef s{{"--" #name}, #name, Kind::Float, false, {}, helptext, {}, {}, {}, {}};  \
    s.set_float = [](Options& o, double v) { o.name = v; };                               \
    t.push_back(std::move(s));                                                            \
  }
// The setter takes no value and can only store true; when the option is absent, the member keeps
// whatever Options starts with.
#define TVL_FLAG(name, helptext)                                                        \
  {                                                                                      \
    OptionDef s{{"--" #name}, #name, Kind::Flag, false, {}, helptext, {}, {}, {}, {}};  \
    s.set_flag = [](Options& o) { o.name = true; };                                      \
    t.push_back(std::move(s));                                                           \
  }

// Row order is visible to the user: the usage line and the help text walk the table from front to
// back, so a new option belongs where it should be shown.
std::vector<OptionDef> build_table() {
  std::vector<OptionDef> t;
  // Written out by hand because it has two option strings and sets no Options member. All its
  // setters stay empty, so code that handles rows must treat Kind::Help separately.
  t.push_back(OptionDef{{"-h", "--help"}, "help", Kind::Help, false, {},
                         "show this help message and exit", {}, {}, {}, {}});
  // The statement after this row marks whichever row is last as required, so nothing may be
  // inserted between the two. Being required also makes the usage line show --action without
  // brackets.
  TVL_STR(action, "Action to perform")
  t.back().required = true;
  // Switch-like options such as smart_format and diarize are text rows too: the setter stores the
  // given text as it is, and its meaning is decided by whoever reads the Options member.
  TVL_STR(input, "Input file path or JSON string")
  TVL_STR(output, "Output file path")
  TVL_STR(lang, "Target language for translation")
  TVL_STR(ref, "Reference file path (e.g. segments.json)")
  TVL_STR(prepared_cache, "Directory reusing decoded/trimmed cue audio")
  TVL_FLAG(json, "Output result as JSON")
  TVL_STR(model_dir, "Directory for model assets")
  TVL_STR(asr, "ASR service provider (deepgram, tingwu, or auto)")
  TVL_STR(ori_lang, "Original language of the video")
  TVL_STR(tts_service, "TTS service provider")
  TVL_FLOAT(start, "Start time for single segment")
  TVL_FLOAT(duration, "Duration for single segment")
  TVL_STR(strategy, "Video processing strategy")
  TVL_STR(performance_profile, "Render resource profile", "compatible", "balanced", "fast")
  TVL_INT(batch_size, "Batch size for parallel processing")
  TVL_STR(text, "Raw text for translation or TTS")
  TVL_STR(prompt_text, "Original transcript text for reference audio prompting")
  TVL_STR(fixed_reference_audio, "Project-owned fixed reference WAV for all TTS cues")
  TVL_STR(smart_format, "Enable Deepgram smart format")
  TVL_STR(utterances, "Enable Deepgram utterances")
  TVL_STR(keywords, "Comma separated Nova-3 keyterms for ASR")
  TVL_STR(paragraphs, "Enable Deepgram paragraphs (sentence-level)")
  TVL_STR(diarize, "Enable speaker diarization (always on in frontend ASR flows)")
  TVL_INT(speaker_count, "Number of speakers for diarization (0 for auto)")
  TVL_STR(speaker, "Speaker id for the current TTS segment")
  TVL_STR(token, "TVL Session Token for Cloud API access")
  TVL_STR(vocal_separation, "Enable vocal separation before ASR")
  TVL_STR(vocal_sep_gpu, "Use GPU for vocal separation")
  TVL_STR(bgm_path, "Path to separated BGM track for merge")
  TVL_FLOAT(bgm_volume, "BGM volume multiplier (0.0-1.0)")
  TVL_STR(force_serial_tts, "Force cloud TTS batch workers to run serially")
  TVL_STR(prompt_style, "Translation prompt style: fast | standard | professional")
  TVL_STR(progress_tag,
          "Opaque caller tag echoed in translate [PARTIAL] events (for batch task routing)")
  TVL_STR(subtitle_style,
          "JSON subtitle style for merge burning: {enabled, fontFamily, fontSize, color, "
          "outlineColor, outlineWidth, bold, posY}")
  TVL_STR(subtitle_mode, "Burn translated subtitles into the source video", "burn")
  TVL_FLOAT(tts_volume, "Dubbing (TTS) volume gain for merge, 0.5-3.0")
  TVL_STR(usage_video_id, "Stable logical video usage id")
  TVL_STR(usage_run_id, "One user-initiated usage run id")
  TVL_STR(usage_stage, "Billable usage stage", "asr", "tts")
  TVL_STR(usage_segment_id, "Optional TTS segment usage id")
  TVL_STR(usage_video_name, "Display-only basename; never a local path")
  TVL_FLOAT(usage_video_duration_sec, "Optional source video duration")
  TVL_FLAG(local_provider_stdin,
           "Read one-use local provider credentials from stdin (never argv/env/disk)")
  return t;
}

#undef TVL_STR
#undef TVL_INT
#undef TVL_FLOAT
#undef TVL_FLAG

}  // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and not changed
// afterwards. The reference stays valid until the program's static objects are destroyed.
const std::vector<OptionDef>& option_table() {
  static const std::vector<OptionDef> t = build_table();
  return t;
}


// Returns a copy made under the lock, so the caller's string is unaffected by a later
// set_program_name().
std::string prog_name() {
  std::lock_guard<std::mutex> lock(g_prog_mutex);
  return g_prog;
}

}  // namespace option_detail

// Keeps what follows the last slash: "/opt/bin/tool" becomes "tool", a name without a slash stays
// whole, and a path ending in a slash gives an empty name. The length of the name also decides how
// the usage lines are indented.
void set_program_name(const std::string& argv0) {
  std::string base = argv0;
  std::size_t slash = base.rfind('/');
  if (slash != std::string::npos) base = base.substr(slash + 1);
  // Taken only for the assignment, since the work above touches nothing but a local copy.
  std::lock_guard<std::mutex> lock(option_detail::g_prog_mutex);
  option_detail::g_prog = base;
}

}  // namespace tvl::main
