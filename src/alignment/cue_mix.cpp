#include "alignment/cue_mix.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <system_error>

#include "media/render_constants.hpp"
#include "media/tools.hpp"
#include "platform/cleanup.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/tool_paths.hpp"

namespace tvl::alignment {
namespace {

constexpr const char* kListMessage = "配音合并清单必须包含 1 到 64 个音频片段";

std::string item_message(std::size_t position, const char* tail) {
  return "第 " + std::to_string(position) + " 个" + tail;
}

bool accepted_audio_extension(const std::string& path) {
  static const char* kExtensions[] = {".m4a", ".aac", ".wav", ".mp3", ".flac", ".ogg"};
  const std::string ext = text::lower(paths::splitext(path).second);
  for (const char* e : kExtensions) {
    if (ext == e) return true;
  }
  return false;
}

std::optional<double> valid_offset(const Json& offset) {
  if (offset.is_boolean() || !offset.is_number()) return std::nullopt;
  const double value = offset.get<double>();
  if (!std::isfinite(value) || value < 0 ||
      value > static_cast<double>(media::MAX_COMBINE_CUE_AUDIO_OFFSET_SECONDS)) {
    return std::nullopt;
  }
  return value;
}

// Temporary mix files are named after their process, so that a later run
// can tell the ones of a run that was killed from those being written.
constexpr std::string_view kTemporaryPrefix = "._tvl_cue_audio_";

// Removes the temporary mix files in `dir` whose process is gone.
void sweep_orphaned_temporaries(const std::string& dir) {
  cleanup::sweep_orphans(dir, kTemporaryPrefix, {".wav"});
}

// Bytes of the mix's WAV: at least the longest delay of silence (stereo,
// 16 bit, 44100 Hz) plus its header; what the sources add is not known
// before ffmpeg has decoded them.
std::uint64_t least_mix_bytes(const std::vector<CueMixInput>& items) {
  double longest = 0;
  for (const CueMixInput& item : items) longest = std::max(longest, item.offset);
  return 80 + static_cast<std::uint64_t>(std::ceil(longest * 44100.0)) * 4;
}

// Whether the mix might outgrow the 32-bit sizes of a RIFF WAV: the longest
// delay plus a generous bound of what the sources decode to (a compressed
// source may decode to a couple of hundred times its size).
bool might_outgrow_riff(const std::vector<CueMixInput>& items) {
  constexpr std::uint64_t kRiffLimit = 0xFFFFFFFFull;
  constexpr std::uint64_t kDecodeFactor = 256;
  std::uint64_t bound = least_mix_bytes(items);
  for (const CueMixInput& item : items) {
    const std::optional<fs::Stat> st = fs::stat(item.absolute_source);
    bound += (st ? st->size : 0) * kDecodeFactor;
    if (bound > kRiffLimit) return true;
  }
  return bound > kRiffLimit;
}

// Room kept free beyond the estimate (the sources' own audio, the file
// system's bookkeeping).
constexpr std::uint64_t kFreeSpaceMargin = 64ull << 20;

// The nearest folder of `path` (itself or a parent) that exists.
std::string nearest_existing(std::string path) {
  while (!path.empty() && !paths::exists(path)) {
    const std::string parent = paths::dirname(path);
    if (parent == path) break;
    path = parent;
  }
  return path;
}

// Refuses a mix that cannot fit on the output's file system, before anything
// is written.
void require_free_space(const std::string& output_dir, const std::vector<CueMixInput>& items) {
  const std::uint64_t needed = least_mix_bytes(items);
  const std::optional<std::uint64_t> available = fs::free_bytes(nearest_existing(output_dir));
  if (available && needed + kFreeSpaceMargin > *available) {
    throw RuntimeError("配音合并输出至少需要 " + std::to_string(needed) + " 字节，输出位置只剩 " +
                       std::to_string(*available) + " 字节可用");
  }
}

// File-system and start failures as OS errors worded for the user.
template <typename Body>
auto os_step(const std::string& filename, Body body) {
  try {
    return body();
  } catch (const OsError&) {
    throw;
  } catch (const std::system_error& e) {
    throw OsError(e.code().value(), os_error_text(e, os_error_filename(e, filename)));
  }
}

std::chrono::milliseconds limit(double seconds) {
  return std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
}

// Every item, in order: its shape, a usable audio file, its offset, and not
// the output itself (what the output really is, through links); the first
// fault is raised.
std::vector<CueMixInput> checked_items(const std::vector<CueMixItem>& items, const std::string& absolute_output) {
  const std::string output_identity = paths::realpath(absolute_output);
  std::vector<CueMixInput> checked;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const CueMixItem& item = items[i];
    const std::size_t position = i + 1;
    if (!item.well_formed) throw ValueError(item_message(position, "配音片段格式无效"));
    if (!item.path || !paths::is_file(item.absolute_path) || !accepted_audio_extension(*item.path)) {
      throw ValueError(item_message(position, "配音音频不可用"));
    }
    if (!item.offset) throw ValueError(item_message(position, "配音偏移无效"));
    if (paths::realpath(item.absolute_path) == output_identity) {
      throw ValueError("配音合并输出不能覆盖输入音频");
    }
    checked.push_back({item.absolute_path, *item.offset});
  }
  return checked;
}

}  // namespace

long long cue_mix_delay_ms(double offset) {
  const double ms = std::nearbyint(offset * 1000.0);
  return ms > 0 ? static_cast<long long>(ms) : 0;
}

std::string cue_mix_filter_graph(const std::vector<CueMixInput>& items) {
  std::string graph;
  std::string labels;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::string link = "[cue_audio_" + std::to_string(i) + "]";
    graph += "[" + std::to_string(i) +
             ":a]aresample=44100,aformat=sample_fmts=fltp:channel_layouts=stereo,adelay=" +
             std::to_string(cue_mix_delay_ms(items[i].offset)) + ":all=1" + link + ";";
    labels += link;
  }
  graph += labels + "amix=inputs=" + std::to_string(items.size()) +
           ":duration=longest:dropout_transition=0:normalize=0[combined]";
  return graph;
}

CueMixRequest decode_cue_mix_request(const Json& audio_items, const std::optional<std::string>& output_path) {
  CueMixRequest request;
  request.list_ok = audio_items.is_array() && !audio_items.empty() &&
                    audio_items.size() <= static_cast<std::size_t>(media::MAX_COMBINE_CUE_AUDIO_ITEMS);
  request.output_path = output_path.value_or("");
  request.absolute_output = paths::abspath(request.output_path);
  if (!request.list_ok) return request;
  for (const Json& item : audio_items) {
    CueMixItem decoded;
    decoded.well_formed = item.is_object() && item.size() == 2 && item.contains("path") && item.contains("offset");
    if (decoded.well_formed) {
      const Json& path = item["path"];
      if (path.is_string() && !path.get_ref<const std::string&>().empty()) {
        decoded.path = path.get<std::string>();
        decoded.absolute_path = paths::abspath(*decoded.path);
      }
      decoded.offset = valid_offset(item["offset"]);
    }
    request.items.push_back(std::move(decoded));
  }
  return request;
}

double combine_cue_audio(const CueMixRequest& request) {
  // The list itself.
  if (!request.list_ok) throw ValueError(kListMessage);
  // The output must be a WAV file.
  const std::string& absolute_output = request.absolute_output;
  if (text::lower(paths::splitext(absolute_output).second) != ".wav") {
    throw ValueError("配音合并输出必须是 WAV 文件");
  }
  const std::vector<CueMixInput> normalized_items = checked_items(request.items, absolute_output);
  // The output folder, with room for the mix.
  const std::string output_dir = paths::dirname(absolute_output);
  if (output_dir.empty()) throw ValueError("配音合并输出目录无效");
  require_free_space(output_dir, normalized_items);
  fs::prepare_output_target(request.output_path);
  sweep_orphaned_temporaries(output_dir);

  // An exclusive, owner-only temporary file beside the output (removed on
  //    every way out, also when the run is cancelled).
  const std::string prefix = std::string(kTemporaryPrefix) + std::to_string(::getpid()) + "_";
  cleanup::TempFileGuard temporary{
      os_step(output_dir, [&] { return fs::make_temp_file(output_dir, prefix, ".wav"); })};

  // The mix.
  std::vector<std::string> argv = media::tool_command(media::Tool::Ffmpeg, {"-hide_banner", "-loglevel", "error", "-y"});
  for (const CueMixInput& item : normalized_items) {
    argv.emplace_back("-i");
    argv.push_back(fs::checked_input_path(item.absolute_source));
  }
  argv.insert(argv.end(), {"-filter_complex", cue_mix_filter_graph(normalized_items), "-map", "[combined]", "-vn",
                           "-c:a", "pcm_s16le", "-ar", "44100", "-ac", "2"});
  // A mix that may outgrow what RIFF sizes can say is written so that it
  // turns into RF64 when it does (every reader then sees its true length).
  if (might_outgrow_riff(normalized_items)) argv.insert(argv.end(), {"-rf64", "auto"});
  argv.push_back(temporary.path());
  proc::RunOptions mix_options;
  mix_options.stdout_mode = proc::Output::Discard;
  mix_options.stderr_mode = proc::Output::Capture;
  mix_options.timeout = limit(COMBINE_CUE_AUDIO_FFMPEG_TIMEOUT_SECONDS);
  const proc::RunResult mix = media::run_tool(argv, mix_options);
  if (mix.timed_out) throw TimeoutError("本地配音合并超时（FFmpeg 超过 600 秒未完成）");
  // A failed mix.
  if (mix.exit_code != 0) {
    const std::string detail = text::last_lines_keeping_os_error(text::strip(text::sanitize_utf8(mix.stderr_text)), 8);
    throw RuntimeError("本地配音合并失败 (FFmpeg " + std::to_string(mix.exit_code) + "): " + detail);
  }
  // More than a bare WAV header.
  const std::optional<fs::Stat> written = fs::stat(temporary.path());
  if (!written || !written->is_regular || written->size <= 44) {
    throw RuntimeError("本地配音合并没有生成有效 WAV 文件");
  }
  // Its duration.
  proc::RunOptions probe_options;
  probe_options.timeout = limit(COMBINE_CUE_AUDIO_FFPROBE_TIMEOUT_SECONDS);
  const proc::RunResult probe =
      media::run_tool(media::tool_command(media::Tool::Ffprobe, {"-v", "error", "-show_entries", "format=duration",
                                                                 "-of", "default=noprint_wrappers=1:nokey=1",
                                                                 temporary.path()}),
                      probe_options);
  if (probe.timed_out) throw TimeoutError("读取合并后配音时长超时（ffprobe 超过 30 秒未完成）");
  const std::optional<double> duration =
      num::parse_py_float(text::strip(text::sanitize_utf8(probe.stdout_text)));
  if (probe.exit_code != 0 || !duration || !std::isfinite(*duration) || *duration <= 0) {
    throw RuntimeError("无法读取合并后配音时长");
  }
  // Replace the output in one step, with the bits of a newly made file.
  ::chmod(temporary.path().c_str(), static_cast<mode_t>(fs::default_file_mode()));
  if (std::rename(temporary.path().c_str(), absolute_output.c_str()) != 0) {
    const int err = errno;
    throw OsError(err, os_error_text(err, temporary.path(), absolute_output));
  }
  temporary.release();
  return *duration;
}

}  // namespace tvl::alignment
