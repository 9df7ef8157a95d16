#include "merge/blend_stream.hpp"

#include <cstdlib>
#include <numeric>

#include "merge/timeline_filters.hpp"

namespace tvl::merge {
namespace {

constexpr std::int64_t MICROS = 1000000;  // ticks of the interpolator's input clock per second
constexpr std::int64_t WEIGHTS = 1024;    // the interpolator's blend weight scale

// a / b rounded to nearest, halves away from zero (a >= 0, b > 0), as
// ffmpeg rescales timestamps.
std::int64_t rounded_div(std::int64_t a, std::int64_t b) { return (2 * a + b) / (2 * b); }

std::string signed_text(std::int64_t v) { return (v < 0 ? "-" : "+") + std::to_string(v < 0 ? -v : v); }

// Where one stretched chunk lies on each clock of the shared stream.
struct Stretch {
  std::int64_t source_start = 0;
  std::int64_t source_end = 0;
  std::int64_t source_frames = 0;
  std::int64_t target_frames = 0;
  std::int64_t position = 0;  // first output frame
  std::int64_t selected = 0;  // index of its first frame among the kept frames
  std::int64_t slot = 0;      // its first slot on the slot clock (first frame twice, then one per frame)
  std::int64_t tick = 0;      // its first tick on the interpolator's output clock
  std::int64_t start = 0;     // that tick in microseconds
  std::string ratio;          // blended chunks: the spread factor's text
};

// Frames on the slot clock: a blended chunk's frames and its first frame
// again; a one-frame chunk's frame three times.
std::int64_t slot_count(std::int64_t source_frames) { return source_frames >= 2 ? source_frames + 1 : 3; }

// Microseconds of frame j of a blended chunk on its own: its index rescaled
// from the 1/F clock, times the spread factor, cut to a whole number, as
// "settb=AVTB,setpts=R*PTS" compute it.
std::int64_t spread_time(double ratio, std::int64_t j, std::int64_t fps) {
  return static_cast<std::int64_t>(ratio * static_cast<double>(rounded_div(j * MICROS, fps)));
}

std::vector<Stretch> lay_out(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched) {
  const auto& chunks = plan.chunks();
  const std::int64_t fps = plan.fps();
  // Ticks whose microsecond time is whole are the multiples of `step`.
  const std::int64_t step = fps / std::gcd(fps, MICROS);
  auto micros = [&](std::int64_t tick) { return tick * MICROS / fps; };

  std::vector<Stretch> layout;
  std::int64_t position = 0;
  std::int64_t selected = 0;
  std::int64_t slot = 0;
  std::int64_t tick = step;  // the first chunk's doubled frame lies a microsecond before it, not below zero
  std::size_t next = 0;
  for (std::size_t p = 0; p < chunks.size() && next < stretched.size(); ++p) {
    const timeline::TimelineChunk& c = chunks[p];
    if (p != stretched[next]) {
      position += c.source_frames();
      continue;
    }
    Stretch s;
    s.source_start = c.source_start_frame();
    s.source_end = c.source_end_frame();
    s.source_frames = c.source_frames();
    s.target_frames = c.target_frames();
    s.position = position;
    s.selected = selected;
    s.slot = slot;
    s.tick = tick;
    s.start = micros(tick);
    if (s.source_frames >= 2) s.ratio = blend_ratio_text(s.source_frames, s.target_frames);

    // The next chunk starts on a whole tick after this one's last; when
    // this one's last tick lies after its last frame, far enough that the
    // pair it falls between weighs that frame alone.
    std::int64_t following = (tick + s.target_frames + step - 1) / step * step;
    if (s.source_frames >= 2) {
      const std::int64_t last_frame = spread_time(std::strtod(s.ratio.c_str(), nullptr), s.source_frames - 1, fps);
      const std::int64_t late = rounded_div((s.target_frames - 1) * WEIGHTS * MICROS, fps) - WEIGHTS * last_frame;
      while (late > 0 && micros(following) - 1 - s.start - last_frame <= late) following += step;
    }
    layout.push_back(std::move(s));
    position += c.target_frames();
    selected += c.source_frames();
    slot += slot_count(c.source_frames());
    tick = following;
    ++next;
  }
  return layout;
}

std::string build_tree(std::string_view var, const std::vector<std::int64_t>& bounds,
                       const std::vector<std::string>& leaves, std::size_t lo, std::size_t hi) {
  // Leaves lo..hi-1; bound i separates leaf i from leaf i + 1.
  if (hi - lo == 1) return leaves[lo];
  const std::size_t mid = lo + (hi - lo) / 2;
  return "if(lt(" + std::string(var) + "," + std::to_string(bounds[mid - 1]) + ")," +
         build_tree(var, bounds, leaves, lo, mid) + "," + build_tree(var, bounds, leaves, mid, hi) + ")";
}

}  // namespace

std::string piecewise_expression(std::string_view var, const std::vector<std::int64_t>& bounds,
                                 const std::vector<std::string>& leaves) {
  return build_tree(var, bounds, leaves, 0, leaves.size());
}

std::string blended_stretches_part(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                   std::string_view label) {
  const std::vector<Stretch> layout = lay_out(plan, stretched);
  const std::int64_t fps = plan.fps();
  const std::string f = std::to_string(fps);
  const std::int64_t frame_micros = (MICROS + fps - 1) / fps;

  // Keep the stretched chunks' frames (by sealed index).
  std::vector<std::int64_t> starts;
  std::vector<std::string> kept = {"0"};
  // Their slots (by kept index); the slot clock's frame-rate pass fills the
  // slot after each first frame with a copy of it, and a one-frame chunk's
  // two slots after it.
  std::vector<std::int64_t> selected_bounds;
  std::vector<std::string> slots = {"N"};
  // Their microseconds (by slot).
  std::vector<std::int64_t> slot_bounds;
  std::vector<std::string> times = {"0"};
  // The ticks shown (by tick).
  std::vector<std::int64_t> tick_bounds;
  std::vector<std::string> shown = {"0"};
  for (const Stretch& s : layout) {
    const std::string first = std::to_string(s.slot);
    starts.push_back(s.source_start);
    kept.push_back("between(pts," + std::to_string(s.source_start) + "," + std::to_string(s.source_end - 1) + ")");
    selected_bounds.push_back(s.selected);
    slot_bounds.push_back(s.slot);
    const std::string before = std::to_string(s.start - 1);
    const std::string at = std::to_string(s.start);
    if (s.source_frames >= 2) {
      slots.push_back("N" + signed_text(s.slot + 1 - s.selected) + "-eq(N," + std::to_string(s.selected) + ")");
      times.push_back("if(eq(N," + first + ")," + before + "," + at + "+trunc(" + s.ratio + "*round((N-" +
                      std::to_string(s.slot + 1) + ")*" + std::to_string(MICROS) + "/" + f + ")))");
    } else {
      const std::int64_t held = ((s.target_frames - 1) * MICROS + fps - 1) / fps;
      slots.push_back("N" + signed_text(s.slot - s.selected));
      times.push_back("if(eq(N," + first + ")," + before + ",if(eq(N," + std::to_string(s.slot + 1) + ")," + at + "," +
                      std::to_string(s.start + held) + "+(N-" + std::to_string(s.slot + 2) + ")*" +
                      std::to_string(frame_micros) + "))");
    }
    tick_bounds.push_back(s.tick);
    shown.push_back("between(pts," + std::to_string(s.tick) + "," + std::to_string(s.tick + s.target_frames - 1) + ")");
  }
  return "[0:v:0]" + sealed_source_filter(plan.source_total_frames(), fps) + ",trim=end_frame=" +
         std::to_string(layout.back().source_end) + ",select='" + piecewise_expression("pts", starts, kept) +
         "',tpad=stop=3:stop_mode=clone,setpts='" + piecewise_expression("N", selected_bounds, slots) + "',fps=fps=" +
         f + ",settb=AVTB,setpts='" + piecewise_expression("N", slot_bounds, times) + "',minterpolate=fps=" + f +
         ":mi_mode=blend,select='" + piecewise_expression("pts", tick_bounds, shown) + "'" + std::string(label);
}

std::string placed_stretches_part(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                  int input, std::string_view label) {
  // Chunk k's frames are the shown frames from the sum of the targets
  // before it on.
  std::vector<std::int64_t> bounds;
  std::vector<std::string> placed = {"N"};
  std::int64_t shown = 0;
  for (const Stretch& s : lay_out(plan, stretched)) {
    bounds.push_back(shown);
    placed.push_back("N" + signed_text(s.position - shown));
    shown += s.target_frames;
  }
  const std::string f = std::to_string(plan.fps());
  return "[" + std::to_string(input) + ":v:0]settb=expr=1/" + f + ",setpts='" + piecewise_expression("N", bounds, placed) +
         "'" + std::string(label);
}

}  // namespace tvl::merge
