/*
 * Hardcodes subtitles by re-encoding a video with ffmpeg beside the original and then moving the
 * result over it. Small tests decide whether cues call for subtitles, and cues with text become
 * timed events. The burn-in writes these events as an ASS document, runs the encode and walks the
 * boxes of the resulting MP4 to confirm a video track. The document must exist before ffmpeg
 * starts, and the check must pass before the move, since the original is gone afterwards.
 */
#include "subtitles/burn_in.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string_view>

#include "media/ffmpeg_runner.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "media/tools.hpp"
#include "platform/cleanup.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"
#include "subtitles/display_canvas.hpp"
#include "subtitles/output_replace.hpp"

namespace tvl::subtitles {
namespace {

constexpr std::uint64_t READY_BYTES = 1024;
constexpr std::size_t ERROR_TAIL_LINES = 8;

// Shared by the sweep and the creation of the work folder; with different prefixes, folders left
// by killed runs would no longer be found.
constexpr std::string_view WORK_PREFIX = "_tvl_subtitles_";

struct EncodeRun {
  int exit_code = 0;
  std::string stderr_text;
};

// The working directory matters because the filter argument names the document without a folder.
// The captured stderr is later searched for codec errors and quoted on failure.
EncodeRun run_encode(const std::vector<std::string>& argv, const std::string& cwd) {
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Capture;
  options.stderr_mode = proc::Output::Capture;
  options.cwd = cwd;
  const proc::RunResult run = media::run_tool(argv, options);
  return EncodeRun{run.exit_code, media::process_output_text(run.stderr_text)};
}

// The boxes of an MP4 file, as ffmpeg's muxer writes it: 32-bit big-endian
// size (1: a 64-bit size follows the type; 0: up to the end), 4-byte type.
struct Mp4Box {
  std::string type;
  std::uint64_t payload = 0;  // offset of the content
  std::uint64_t end = 0;
};

std::uint64_t big_endian(const unsigned char* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

// The box at `at` of data [at, limit), or nothing when it does not fit.
std::optional<Mp4Box> mp4_box(const std::function<bool(std::uint64_t, unsigned char*, std::size_t)>& read,
                              std::uint64_t at, std::uint64_t limit) {
  unsigned char head[16];
  // Reaching the parent's end also lands here, so this is how a walk over siblings normally
  // finishes.
  if (at + 8 > limit || !read(at, head, 8)) return std::nullopt;
  Mp4Box box{std::string(reinterpret_cast<const char*>(head + 4), 4), at + 8, 0};
  std::uint64_t size = big_endian(head, 4);
  if (size == 1) {
    if (at + 16 > limit || !read(at + 8, head + 8, 8)) return std::nullopt;
    size = big_endian(head + 8, 8);
    box.payload = at + 16;
  } else if (size == 0) {
    size = limit - at;
  }
  // A size smaller than its own header (8 or 16 bytes) is refused, so the end always lies beyond
  // the start and the sibling loop moves on. Comparing with limit - at, instead of adding first,
  // keeps a huge 64-bit size from wrapping around.
  if (size < box.payload - at || size > limit - at) return std::nullopt;
  box.end = at + size;
  return box;
}

// The output holds a video track: a "trak" of "moov" whose "mdia" handler
// ("hdlr") is "vide". Read in place: the output's metadata, never its media
// data, and no child process.
bool has_video_stream(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::uint64_t size = static_cast<std::uint64_t>(in.tellg());
  const auto read = [&in](std::uint64_t at, unsigned char* out, std::size_t n) {
    in.seekg(static_cast<std::streamoff>(at));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(n)));
  };
  // Visits the direct children of one box in file order until one has the type and satisfies
  // visit. A sound track therefore does not end the search, the next "trak" is tried; a malformed
  // box ends the walk as if nothing followed.
  const auto children = [&](const Mp4Box& parent, const std::string& type, const auto& visit) {
    std::uint64_t at = parent.payload;
    while (const std::optional<Mp4Box> box = mp4_box(read, at, parent.end)) {
      if (box->type == type && visit(*box)) return true;
      at = box->end;
    }
    return false;
  };
  // The whole file acts as a nameless parent box, so the top level is walked by the same code.
  const Mp4Box file{"", 0, size};
  return children(file, "moov", [&](const Mp4Box& moov) {
    return children(moov, "trak", [&](const Mp4Box& trak) {
      return children(trak, "mdia", [&](const Mp4Box& mdia) {
        return children(mdia, "hdlr", [&](const Mp4Box& hdlr) {
          // The handler type follows 4 bytes of version and flags and 4 more bytes, hence bytes 8
          // to 11 of the content.
          unsigned char handler[12];
          return hdlr.payload + 12 <= hdlr.end && read(hdlr.payload, handler, 12) &&
                 std::string_view(reinterpret_cast<const char*>(handler + 8), 4) == "vide";
        });
      });
    });
  });
}

bool output_ready(const std::string& path) {
  const auto st = fs::stat(path);
  return st && st->is_regular && st->size >= READY_BYTES && has_video_stream(path);
}

}  // namespace

bool subtitles_enabled(const SubtitleStyle& subtitle_style, const alignment::CueList& audio_segments) {
  if (!subtitle_style.enabled || !audio_segments.is_array) return false;
  for (const alignment::CueAudio& cue : audio_segments.cues) {
    if (!cue.subtitle_text.empty()) return true;
  }
  return false;
}

bool subtitles_enabled(const SubtitleStyle& subtitle_style, const std::vector<const alignment::CueAudio*>& cues) {
  if (!subtitle_style.enabled) return false;
  for (const alignment::CueAudio* cue : cues) {
    if (!cue->subtitle_text.empty()) return true;
  }
  return false;
}

std::vector<SubtitleEvent> subtitle_events_from_segments(const alignment::CueList& segments) {
  std::vector<SubtitleEvent> events;
  for (const alignment::CueAudio& cue : segments.cues) {
    // Skipped before the span is read, so a cue without text cannot raise its span's error.
    if (cue.subtitle_text.empty()) continue;
    const alignment::SubtitleSpan& span = cue.subtitle_span.get();
    events.push_back(SubtitleEvent{span.start, span.end, cue.subtitle_text});
  }
  return events;
}

bool is_mp4_audio_copy_mux_error(std::string_view stderr_text) {
  static constexpr std::array<std::string_view, 4> markers = {
      "codec not currently supported in container", "could not find tag for codec",
      "incompatible with output codec id", "muxer does not support codec"};
  const std::string lowered = text::lower(stderr_text);
  for (std::string_view marker : markers) {
    if (lowered.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::vector<std::string> burn_command(const media::RenderSettings& render, const std::string& video_abs,
                                      const std::string& output_path) {
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-y"});
  for (const std::string& a : media::render_filter_thread_args(render)) argv.push_back(a);
  argv.insert(argv.end(), {"-i", video_abs, "-vf", "ass=_burn_subs.ass"});
  for (const std::string& a : media::render_video_encoder_args(render, "18")) argv.push_back(a);
  // aac_rerun_command searches for this "-c:a" and rewrites the value after it; the output path
  // stays last.
  argv.insert(argv.end(), {"-c:a", "copy", output_path});
  return argv;
}

std::vector<std::string> aac_rerun_command(std::vector<std::string> argv) {
  // Stopping one short of the end guarantees that a value follows the option. The tail -c:a copy
  // out.mp4 becomes -c:a aac -b:a 192k out.mp4.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "-c:a") {
      argv[i + 1] = "aac";
      argv.insert(argv.begin() + static_cast<std::ptrdiff_t>(i) + 2, {"-b:a", "192k"});
      break;
    }
  }
  return argv;
}

bool burn_subtitles_in_place(const media::RenderSettings& render, const std::string& video_path,
                             const std::vector<SubtitleEvent>& events, const SubtitleStyle& subtitle_style,
                             bool allow_audio_transcode_fallback) {
  const std::string video_abs = paths::abspath(video_path);
  const std::string folder = paths::dirname(video_abs);
  cleanup::sweep_orphans(folder, WORK_PREFIX);  // the folders of killed burn-ins
  // Placed beside the video so that the final rename starts from a neighbouring folder; the guard
  // deletes it when the function returns or throws.
  const cleanup::TempDirGuard work{fs::make_temp_dir(cleanup::scratch_prefix(WORK_PREFIX), folder)};
  const std::string ass_path = paths::join(work.path(), "_burn_subs.ass");
  const std::string out_path = paths::join(work.path(), "_burn_tmp.mp4");

  const Canvas canvas = probe_display_dimensions(video_path);
  runtime::print_line("[Subtitles] Canvas " + std::to_string(canvas.width) + "x" + std::to_string(canvas.height));
  build_ass_file(events, subtitle_style, ass_path, canvas.width, canvas.height);

  std::vector<std::string> argv = burn_command(render, video_abs, out_path);
  EncodeRun run = run_encode(argv, work.path());
  bool ready = run.exit_code == 0 && output_ready(out_path);
  // Exit 0 with an unusable output is not retried: the fallback needs a failing status as well as
  // a matching message.
  if (run.exit_code != 0 && allow_audio_transcode_fallback && is_mp4_audio_copy_mux_error(run.stderr_text)) {
    // Clears what the first run may have left, so the next check looks at the second run's output.
    fs::remove_file(out_path);
    run = run_encode(aac_rerun_command(argv), work.path());
    ready = run.exit_code == 0 && output_ready(out_path);
    if (ready) {
      runtime::print_line("[Subtitles] Source audio codec is not MP4-compatible; used AAC for this subtitle-only export.");
    }
  }
  // The message can say exit 0, namely when ffmpeg ended normally but output_ready refused the
  // file. After a re-run, status and stderr are the second run's.
  if (run.exit_code != 0 || !ready) {
    throw RuntimeError("字幕烧录失败 (exit " + std::to_string(run.exit_code) + "):\n" +
                       text::last_lines_keeping_os_error(text::strip(run.stderr_text), ERROR_TAIL_LINES));
  }
  // Throws when the target stays busy; the guard then removes the finished encode with its folder,
  // and the video keeps its old content.
  replace_with_retry(out_path, video_path, "Subtitles");
  runtime::print_line("[Subtitles] Burned " + std::to_string(events.size()) + " cues into " + text::one_line(video_path));
  return true;
}

}  // namespace tvl::subtitles
