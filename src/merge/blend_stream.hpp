#pragma once
// The stretched chunks of a blended plan through one frame interpolator.
//
// A blended chunk on its own is its frames spread on a microsecond clock by
// (T-1)/(S-1) and resampled to the frame clock by "minterpolate" in blend
// mode. Here a decode of the source keeps only the stretched chunks' frames
// and lays them on one clock, each chunk in a stretch of its own that starts
// on a frame tick whose microsecond time is whole, so one interpolator
// blends them all and every frame it shows for a chunk is the one the chunk
// blended on its own shows: the same two frames, the same weight, the same
// scene-change verdict.
//
// Two things keep the verdict and the weights as they are for a chunk on its
// own. Each chunk's first frame comes twice, a microsecond apart, so the
// interpolator's frame difference is zero just before the chunk, as it is at
// the start of a stream of its own. And the next chunk starts far enough
// away that a tick which ends a chunk a little after its last frame still
// shows that frame unmixed. The frames between chunks are made and dropped.
// A chunk of one source frame shows that frame throughout. The interpolator
// works on one thread, so it runs in a process of its own, which hands the
// frames on through a pipe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "timeline/render_timeline.hpp"

namespace tvl::merge {

// The expression that gives leaves[0] while `var` lies below bounds[0],
// leaves[i] from bounds[i - 1] up to bounds[i], and the last leaf from the
// last bound on, as a balanced tree of if(): a frame walks about log2(n)
// comparisons instead of a term per bound, and the tree is shallow enough
// for ffmpeg's expression parser however many bounds there are.
// leaves.size() must be bounds.size() + 1, bounds ascending.
std::string piecewise_expression(std::string_view var, const std::vector<std::int64_t>& bounds,
                                 const std::vector<std::string>& leaves);

// The graph part that turns input 0 (the source) into the blended
// stretched chunks (positions `stretched`, not empty, in plan order): their
// output frames one after another, ending in `label`. It runs in a process
// of its own, beside the final encode, whose frames it feeds.
std::string blended_stretches_part(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                   std::string_view label);

// The graph part that stamps those frames, read as input `input`, with
// their output positions on the 1/F clock, ending in `label`.
std::string placed_stretches_part(const timeline::TimelinePlan& plan, const std::vector<std::size_t>& stretched,
                                  int input, std::string_view label);

}  // namespace tvl::merge
