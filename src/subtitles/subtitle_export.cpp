#include "subtitles/subtitle_export.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "platform/cleanup.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "subtitles/burn_in.hpp"
#include "media/render_constants.hpp"

namespace tvl::subtitles {
namespace {

constexpr std::uint64_t MIN_EXPORT_BYTES = 1024;

std::string resolved(const std::optional<std::string>& path) {
  return paths::realpath(paths::abspath(path.value_or("")));
}

// A path holding a NUL names no file.
bool is_regular(const std::string& path) { return paths::is_file(path); }

bool same_file(const std::string& a, const std::string& b) {
  if (a == b) return true;
  struct stat sa{}, sb{};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The source's bytes, permission bits and access / modification times.
void copy_with_metadata(const std::string& src, const std::string& dst) {
  try {
    fs::copy_file(src, dst);
  } catch (const std::system_error& e) {
    throw OsError(e.code().value(), os_error_text(e.code().value(), src, dst));
  }
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) throw OsError(errno, os_error_text(errno, src));
  if (::chmod(dst.c_str(), st.st_mode & 07777) != 0) throw OsError(errno, os_error_text(errno, dst));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, dst.c_str(), times, 0) != 0) throw OsError(errno, os_error_text(errno, dst));
}

// The source under the working name: a second link to the same file where
// the file system allows one (same bytes, bits and times; the burn-in only
// reads it and then replaces the name by rename, so the source itself is
// never written), else a copy. An unreadable source takes the copy, whose
// error the caller gets.
void stage_source(const std::string& src, const std::string& dst) {
  if (::access(src.c_str(), R_OK) == 0 && ::link(src.c_str(), dst.c_str()) == 0) return;
  copy_with_metadata(src, dst);
}

constexpr std::string_view WORK_PREFIX = "_tvl_subtitle_export_";

}  // namespace

alignment::CueList load_segments(const std::string& ref_path) {
  std::string raw;
  try {
    fs::checked_input_path(ref_path);
    raw = fs::read_file(ref_path, media::MAX_REF_DOCUMENT_BYTES);
  } catch (const OsError&) {
    throw;
  } catch (const std::system_error& e) {
    throw os_error_from(e, ref_path);
  }
  if (const auto bad = text::utf8_decode_error_text(raw)) throw ValueError(*bad);
  Json doc = pyjson::loads(raw);
  if (doc.is_object()) {
    const Json segments = doc.contains("segments") ? doc["segments"] : Json(nullptr);
    if (pyjson::truthy(segments)) {
      doc = segments;
    } else {
      doc = doc.contains("items") ? doc["items"] : Json(nullptr);
    }
  }
  if (!doc.is_array()) throw ValueError("字幕文件必须包含 segments 数组。");
  Json kept = Json::array();
  for (Json& element : doc) {
    if (element.is_object()) kept.push_back(std::move(element));
  }
  if (kept.empty()) throw ValueError("没有可导出的字幕。");
  return alignment::decode_cue_list(kept);
}

Json export_subtitle_video(const media::RenderSettings& render, const std::optional<std::string>& input_path,
                           const std::optional<std::string>& ref_path, const std::optional<std::string>& output_path,
                           const std::optional<std::string>& mode, const SubtitleStyle& subtitle_style) {
  const std::string source = resolved(input_path);
  const std::string reference = resolved(ref_path);
  const std::string target = resolved(output_path);
  if (!is_regular(source)) throw ValueError("原视频文件不存在。");
  if (!is_regular(reference)) throw ValueError("字幕数据文件不存在。");
  if (same_file(source, target)) throw ValueError("字幕导出不能覆盖原视频，请选择新的输出文件。");
  const std::string mode_text = mode && !mode->empty() ? *mode : std::string("burn");
  if (text::lower(text::strip(mode_text)) != "burn") throw ValueError("仅字幕工作流只支持将翻译字幕烧录到原视频。");
  if (text::lower(paths::splitext(paths::basename(target)).second) != ".mp4") {
    throw ValueError("字幕成片仅支持导出 MP4。");
  }
  const alignment::CueList cues = load_segments(reference);
  const std::vector<SubtitleEvent> events = subtitle_events_from_segments(cues);
  if (events.empty()) throw ValueError("字幕内容或时间轴为空。");
  SubtitleStyle style = subtitle_style;
  style.enabled = true;

  // The target as given ("out.mp4/" keeps its "/"): refused at once when it
  // cannot be replaced by a file, its folder made.
  fs::prepare_output_target(output_path.value_or(""));
  const std::string target_dir = paths::dirname(target);
  cleanup::sweep_orphans(target_dir, WORK_PREFIX);  // the working folders of killed exports
  std::string work_path;
  try {
    work_path = fs::make_temp_dir(cleanup::scratch_prefix(WORK_PREFIX), target_dir);
  } catch (const std::system_error& e) {
    throw os_error_from(e, target_dir);
  }
  const cleanup::TempDirGuard work{work_path};
  const std::string copy = paths::join(work.path(), "output.mp4");
  stage_source(fs::checked_input_path(source), copy);
  burn_subtitles_in_place(render, copy, events, style, /*allow_audio_transcode_fallback=*/true);
  const auto st = fs::stat(copy);
  if (!st || !st->is_regular || st->size < MIN_EXPORT_BYTES) {
    throw RuntimeError("字幕视频导出失败：输出文件为空或不完整。");
  }
  if (std::rename(copy.c_str(), target.c_str()) != 0) {
    const int err = errno;
    throw OsError(err, os_error_text(err, copy, target));
  }
  Json result = Json::object();
  result["success"] = true;
  result["output"] = target;
  result["subtitle_mode"] = "burn";
  result["subtitle_count"] = events.size();
  result["audio_preserved"] = true;
  return result;
}

}  // namespace tvl::subtitles
