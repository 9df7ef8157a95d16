#include "alignment/timeline_preparation.hpp"

#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <future>
#include <limits>
#include <system_error>
#include <utility>

#include "alignment/prepared_cue_cache.hpp"
#include "media/audio_decode.hpp"
#include "media/media_probe.hpp"
#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"
#include "media/sndfile_handle.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/ordered_tasks.hpp"
#include "platform/paths.hpp"
#include "platform/text.hpp"
#include "runtime/log_tee.hpp"

namespace tvl::alignment {
namespace detail {
namespace {

constexpr std::int64_t GUARD_FRAMES = 2;
constexpr std::int64_t MAX_LEADING_BORROW_MS = 500;
constexpr double SKIP_TOLERANCE = 0.999999;

std::string index_name(std::int64_t index) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "cue_%05lld", static_cast<long long>(index));
  return buf;
}

// Frame count of a usable cache entry. Beyond the rate and length checks of
// read_prepared_sample_count, an entry must be stereo 32-bit float: the
// master track refuses anything else, and an entry it refuses would break
// every later merge of that cue.
std::int64_t read_usable_cache_entry(const std::string& path) {
  media::SndFile file(path, SFM_READ);
  const std::int64_t frames = read_prepared_sample_count(file);
  if (file.info().channels != 2) {
    throw RuntimeError("cached cue has " + std::to_string(file.info().channels) + " channels, expected 2");
  }
  if ((file.info().format & SF_FORMAT_SUBMASK) != SF_FORMAT_FLOAT) {
    throw RuntimeError("cached cue is not 32-bit float PCM");
  }
  return frames;
}

// One accepted cue on its way to the planner.
struct CueWork {
  const CueAudio* cue = nullptr;
  std::int64_t index = 0;
  double start = 0.0;
  std::string path;
  std::string job_path;
  std::string cache_path;  // empty: no cache
  bool leader = true;      // first cue of its cache entry (prepared concurrently)
  // Outcome of the lookup and preparation.
  std::vector<std::string> log_lines;
  std::int64_t audio_samples = 0;
  bool from_cache = false;
};

// What one cue position of the sorted list stands for.
struct Step {
  enum class Kind { skip, cue, error } kind = Kind::cue;
  std::string line;              // skip: its log line
  std::size_t work = 0;          // cue: position in the work list
  std::exception_ptr error;      // error: raised when reached
};

// Steps 11 and 12 up to the preparation: the cache lookup and, when it gives
// nothing usable, the preparation into the job file. Log lines are kept on
// the work record so that they are printed in cue order.
void lookup_or_prepare(CueWork& w, double tts_volume) {
  w.audio_samples = 0;
  w.from_cache = false;
  if (!w.cache_path.empty()) {
    std::optional<fs::Stat> st = fs::stat(w.cache_path);
    if (st && st->is_regular) {
      try {
        w.audio_samples = read_usable_cache_entry(w.cache_path);
        w.from_cache = true;
      } catch (const std::exception& e) {
        w.log_lines.push_back("[Timeline] 忽略损坏的预处理缓存: " + text::one_line(e.what()));
      }
    }
  }
  if (w.audio_samples == 0) {
    w.audio_samples = prepare_tts_audio_pcm(w.path, w.job_path, tts_volume);
  }
}

void flush_log_lines(CueWork& w) {
  for (const std::string& line : w.log_lines) runtime::print_line(line);
  w.log_lines.clear();
}

using OrderedCues = std::vector<std::pair<double, const CueAudio*>>;

// The cues in a stable order by start, every start read before anything
// else happens.
OrderedCues order_cues_by_start(const CueList& audio_segments) {
  if (!audio_segments.is_array) {
    throw ValueError(std::string("cue list must be a JSON array of cue objects, not '") + audio_segments.type_name +
                     "'");
  }
  OrderedCues ordered;
  ordered.reserve(audio_segments.cues.size());
  for (std::size_t i = 0; i < audio_segments.cues.size(); ++i) {
    const CueAudio& cue = audio_segments.cues[i];
    if (!cue.is_object) {
      throw ValueError("cue " + std::to_string(i) + " must be a JSON object, not '" + cue.type_name + "'");
    }
    double key = cue.plan_start.get();
    if (std::isnan(key)) key = 0.0;  // where the clamp puts it; keeps the order well defined
    ordered.emplace_back(key, &cue);
  }
  std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return ordered;
}

struct CueSteps {
  std::vector<CueWork> work;
  std::vector<Step> steps;
};

// What a sequential pass would meet at each position, up to the first error,
// without side effects: skips past the video, a missing file, or a cue to
// prepare (the first user of a cache entry leads its preparation).
CueSteps plan_cue_steps(const OrderedCues& ordered, double video_duration, const std::string& work_dir,
                        const std::optional<std::string>& cache_dir, double tts_volume) {
  const double frame_limit = std::trunc(video_duration * static_cast<double>(media::ADVANCED_OUTPUT_FPS) + SKIP_TOLERANCE);
  CueSteps planned;
  std::map<std::string, std::size_t> leader_of_entry;
  for (const auto& [key, cue_ptr] : ordered) {
    const CueAudio& cue = *cue_ptr;
    const double start = key > 0.0 ? key : 0.0;
    if (start >= video_duration || std::nearbyint(start * static_cast<double>(media::ADVANCED_OUTPUT_FPS)) >= frame_limit) {
      planned.steps.push_back(
          {Step::Kind::skip, "[Timeline] 跳过超出视频范围的片段: start=" + num::format_fixed(start, 3) + "s", 0, nullptr});
      continue;
    }
    if (!cue.path || !paths::is_file(cue.absolute_path)) {
      planned.steps.push_back(
          {Step::Kind::error, {}, 0, std::make_exception_ptr(RuntimeError("TTS 音频不存在: " + cue.shown_path))});
      break;
    }
    CueWork w;
    w.cue = &cue;
    w.index = static_cast<std::int64_t>(planned.work.size());
    w.start = start;
    w.path = *cue.path;  // messages show the path as given
    w.job_path = paths::join(work_dir, index_name(w.index) + ".wav");
    if (cache_dir) {
      try {
        w.cache_path = prepared_audio_cache_path(*cache_dir, w.path, tts_volume);
      } catch (...) {
        planned.steps.push_back({Step::Kind::error, {}, 0, std::current_exception()});
        break;
      }
      auto [it, inserted] = leader_of_entry.emplace(w.cache_path, planned.work.size());
      w.leader = inserted;
    }
    planned.steps.push_back({Step::Kind::cue, {}, planned.work.size(), nullptr});
    planned.work.push_back(std::move(w));
  }
  return planned;
}

// The cache lookup and preparation of every first user of an entry, at once;
// answers the error each of them met (the first in cue order when several
// fail).
std::vector<std::exception_ptr> prepare_leaders(const media::RenderSettings& render, std::vector<CueWork>& work,
                                                double tts_volume) {
  std::vector<std::size_t> leaders;
  for (std::size_t i = 0; i < work.size(); ++i) {
    if (work[i].leader) leaders.push_back(i);
  }
  std::vector<std::exception_ptr> leader_error(work.size());
  const std::int64_t threads = media::render_performance_config(render).threads;
  if (std::optional<tasks::OrderedTaskFailure> failed = tasks::run_ordered_tasks(
          leaders.size(), threads, [&](std::size_t t) { lookup_or_prepare(work[leaders[t]], tts_volume); })) {
    leader_error[leaders[failed->index]] = failed->error;
  }
  return leader_error;
}

// The leaders' preparation started while the video is still being probed.
// The cues past the video's end are a suffix of the order by start (the
// skip test only grows with the start), so the steps planned with no end
// hold every work record of the real plan as their first ones, with the
// same names and leaders.
struct EarlyPreparation {
  CueSteps planned;
  std::vector<std::exception_ptr> leader_error;
  bool ran = false;
};

void prepare_early(const media::RenderSettings& render, EarlyPreparation& early, const CueList& audio_segments,
                   const std::string& work_dir, const std::optional<std::string>& cache_dir,
                   double tts_volume) noexcept {
  try {
    const OrderedCues ordered = order_cues_by_start(audio_segments);
    early.planned =
        plan_cue_steps(ordered, std::numeric_limits<double>::infinity(), work_dir, cache_dir, tts_volume);
    early.leader_error = prepare_leaders(render, early.planned.work, tts_volume);
    early.ran = true;
  } catch (...) {
    early.ran = false;  // the real plan prepares its cues itself and meets the error in its place
  }
}

bool same_record(const CueWork& a, const CueWork& b) {
  return a.cue == b.cue && a.index == b.index && a.path == b.path && a.job_path == b.job_path &&
         a.cache_path == b.cache_path && a.leader == b.leader;
}

// The early outcome of each work record of `planned`, or, when the early
// run did not stand for this plan, the leaders prepared now.
std::vector<std::exception_ptr> adopt_or_prepare(const media::RenderSettings& render, CueSteps& planned,
                                                 EarlyPreparation& early, double tts_volume) {
  std::vector<CueWork>& work = planned.work;
  bool adoptable = early.ran && work.size() <= early.planned.work.size();
  for (std::size_t i = 0; adoptable && i < work.size(); ++i) adoptable = same_record(work[i], early.planned.work[i]);
  if (!adoptable) return prepare_leaders(render, work, tts_volume);
  std::vector<std::exception_ptr> leader_error(work.size());
  for (std::size_t i = 0; i < work.size(); ++i) {
    CueWork& done = early.planned.work[i];
    work[i].log_lines = std::move(done.log_lines);
    work[i].audio_samples = done.audio_samples;
    work[i].from_cache = done.from_cache;
    leader_error[i] = early.leader_error[i];
  }
  return leader_error;
}

// The video's duration, with the leaders prepared beside the probe; a probe
// error is raised once the early preparation has stopped.
double probe_while_preparing(const media::RenderSettings& render, EarlyPreparation& early,
                             const std::string& video_path, const CueList& audio_segments, const std::string& work_dir,
                             const std::optional<std::string>& cache_dir, double tts_volume) {
  std::future<void> preparing;
  try {
    preparing = std::async(std::launch::async,
                           [&] { prepare_early(render, early, audio_segments, work_dir, cache_dir, tts_volume); });
  } catch (const std::system_error&) {
    // No thread to spare: the cues are prepared after the probe.
  }
  double duration = 0.0;
  try {
    duration = media::probe_source_video_duration(video_path);
  } catch (...) {
    if (preparing.valid()) preparing.wait();
    throw;
  }
  if (preparing.valid()) preparing.wait();
  return duration;
}

struct TimelineInputs {
  std::vector<timeline::TimelineCueInput> inputs;
  std::map<std::int64_t, std::string> prepared_audio;
  std::vector<const CueAudio*> retained_segments;
};

// The prepared file of a cue: its cache entry once this run's preparation
// moved there, else the job's own file.
std::string settle_prepared_file(const CueWork& w) {
  std::string prepared_path = w.from_cache ? w.cache_path : w.job_path;
  if (!w.from_cache && !w.cache_path.empty()) {
    if (std::rename(w.job_path.c_str(), w.cache_path.c_str()) == 0) {
      prepared_path = w.cache_path;
    } else {
      const int err = errno;
      runtime::print_line("[Timeline] 预处理缓存写入失败，本次不复用: " + os_error_text(err, w.job_path, w.cache_path));
    }
  }
  return prepared_path;
}

// The cue's slot on the source: its duration, else end - start, else the
// length of its audio (one frame at least), cut at the video's end.
double cue_end(const CueWork& w, double video_duration) {
  double slot = w.cue->plan_duration;
  if (!(slot > 0.0)) slot = w.cue->plan_end - w.start;
  if (!(slot > 0.0)) {
    slot = std::max(static_cast<double>(w.audio_samples) / static_cast<double>(media::ADVANCED_SAMPLE_RATE),
                    1.0 / static_cast<double>(media::ADVANCED_OUTPUT_FPS));
  }
  const double wanted_end = w.start + slot;
  const double end = wanted_end < video_duration ? wanted_end : video_duration;
  if (end <= w.start) throw RuntimeError("字幕片段没有可用画面区间: cue=" + std::to_string(w.index));
  return end;
}

// In cue order: log lines, the remaining preparations, cache moves, slots and
// the planner's records; the first error in that order is raised.
TimelineInputs collect_inputs(CueSteps& planned, const std::vector<std::exception_ptr>& leader_error,
                              double video_duration, double tts_volume) {
  TimelineInputs collected;
  for (const Step& step : planned.steps) {
    if (step.kind == Step::Kind::skip) {
      runtime::print_line(step.line);
      continue;
    }
    if (step.kind == Step::Kind::error) std::rethrow_exception(step.error);
    CueWork& w = planned.work[step.work];
    if (!w.leader) {
      try {
        lookup_or_prepare(w, tts_volume);
      } catch (...) {
        flush_log_lines(w);
        throw;
      }
    }
    flush_log_lines(w);
    if (leader_error[step.work]) std::rethrow_exception(leader_error[step.work]);

    const std::string prepared_path = settle_prepared_file(w);
    const double end = cue_end(w, video_duration);
    collected.inputs.emplace_back(timeline::TimelineCueInput::Fields{
        .index = w.index, .source_start = w.start, .source_end = end, .audio_samples = w.audio_samples,
        .text = w.cue->plan_text});
    collected.prepared_audio[w.index] = prepared_path;
    collected.retained_segments.push_back(w.cue);
  }
  return collected;
}

// Micro speed-ups before the authoritative plan: the new lengths of the cues
// that get a factor, their tempo files when `apply_speedup` (else estimates).
void apply_micro_speedups(const media::RenderSettings& render, TimelineInputs& collected, double video_duration,
                          const std::string& work_dir, bool apply_speedup) {
  std::vector<timeline::TimelineCueInput>& inputs = collected.inputs;
  const std::vector<timeline::MicroSpeedup> speedups = timeline::plan_micro_speedups(
      inputs, video_duration, media::ADVANCED_OUTPUT_FPS, media::ADVANCED_SAMPLE_RATE, media::MAX_MICRO_SPEEDUP, MAX_LEADING_BORROW_MS);
  if (speedups.empty()) return;
  std::map<std::int64_t, double> factor_of;
  for (const timeline::MicroSpeedup& s : speedups) factor_of[s.index] = s.factor;
  // Positions (in input order) of the cues that get a factor.
  std::vector<std::size_t> sped;
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    if (factor_of.count(inputs[i].index())) sped.push_back(i);
  }
  std::vector<std::int64_t> new_length(sped.size(), 0);
  std::vector<std::string> tempo_path(sped.size());
  if (apply_speedup) {
    for (std::size_t k = 0; k < sped.size(); ++k) {
      tempo_path[k] = paths::join(work_dir, index_name(inputs[sped[k]].index()) + "_tempo.wav");
    }
    if (std::optional<tasks::OrderedTaskFailure> failed =
            tasks::run_ordered_tasks(sped.size(), media::render_performance_config(render).threads, [&](std::size_t k) {
              const timeline::TimelineCueInput& in = inputs[sped[k]];
              new_length[k] =
                  apply_micro_speedup(collected.prepared_audio.at(in.index()), factor_of.at(in.index()), tempo_path[k]);
            })) {
      std::rethrow_exception(failed->error);
    }
  } else {
    for (std::size_t k = 0; k < sped.size(); ++k) {
      const timeline::TimelineCueInput& in = inputs[sped[k]];
      const double estimate = std::nearbyint(static_cast<double>(in.audio_samples()) / factor_of.at(in.index()));
      new_length[k] = std::max<std::int64_t>(1, static_cast<std::int64_t>(estimate));
    }
  }
  for (std::size_t k = 0; k < sped.size(); ++k) {
    timeline::TimelineCueInput& in = inputs[sped[k]];
    if (apply_speedup) collected.prepared_audio[in.index()] = tempo_path[k];
    in = in.with_audio_samples(new_length[k]);
  }
  std::string line = "[Timeline] 微提速 " + std::to_string(speedups.size()) + " 条配音（上限 " +
                     num::format_fixed(media::MAX_MICRO_SPEEDUP, 2) + "x），先于画面拉伸消化超长";
  if (!apply_speedup) line += "（预演：只估算不重编码）";
  runtime::print_line(line);
}

}  // namespace

PreparedTimeline prepare_advanced_timeline(const media::RenderSettings& render, const std::string& video_path,
                                           const CueList& audio_segments, const std::string& work_dir, double tts_volume,
                                           bool apply_speedup, const std::optional<std::string>& cache_dir_arg) {
  // The libraries that decode cues in the process load while the cache
  // folder is made; the cues are prepared while the video is probed.
  media::load_libraries_ahead();
  const std::optional<std::string> cache_dir = ensure_prepared_cache(cache_dir_arg);
  EarlyPreparation early;
  const double video_duration =
      probe_while_preparing(render, early, video_path, audio_segments, work_dir, cache_dir, tts_volume);
  const OrderedCues ordered = order_cues_by_start(audio_segments);
  CueSteps planned = plan_cue_steps(ordered, video_duration, work_dir, cache_dir, tts_volume);
  const std::vector<std::exception_ptr> leader_error = adopt_or_prepare(render, planned, early, tts_volume);
  TimelineInputs collected = collect_inputs(planned, leader_error, video_duration, tts_volume);
  if (collected.inputs.empty()) throw RuntimeError("没有位于视频范围内的有效配音片段");
  apply_micro_speedups(render, collected, video_duration, work_dir, apply_speedup);
  timeline::TimelinePlan plan = timeline::build_timeline_plan(collected.inputs, video_duration, media::ADVANCED_OUTPUT_FPS, media::ADVANCED_SAMPLE_RATE,
                                          GUARD_FRAMES, MAX_LEADING_BORROW_MS);
  return PreparedTimeline{std::move(plan), std::move(collected.prepared_audio),
                          std::move(collected.retained_segments)};
}

}  // namespace detail
}  // namespace tvl::alignment
