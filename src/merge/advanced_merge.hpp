#pragma once
// The exact-timeline merge behind every strategy other than "auto_speedup"
// and the empty one: the cues prepared and planned into a frame- and
// sample-exact plan, the picture rendered at 30 fps with every over-long
// cue's picture stretched (one filter-graph pass for plans of up to 256
// chunks, bounded segments for larger plans and for every "rife" merge),
// subtitles burnt in by that same final encode, the master track written from
// the plan (beside the picture work) and muxed with the optional background
// music, the result checked against the plan's exact frame count (and, under
// "rife", frame by frame against the rendered picture) and moved over the
// output. Outside "rife" the final picture encode writes the finished file
// with the very audio stream the separate mux would have made; when that
// encode fails, the separate steps run and raise their own errors in their
// own order. The subtitle canvas and the source anchor of a long render are
// probed beside the timeline preparation.
//
// Everything it makes lives in one render workspace and one temporary output
// "_<stem>_render_tmp.mp4" beside the target; both are removed whatever the
// outcome, before an error leaves. The target is touched only by the final
// atomic move. Every encode, filter graph and interpolation runs under the
// `render` profile that the merge entry chose.
#include "media/render_profiles.hpp"
#include "merge/merge_request.hpp"

namespace tvl::merge {

// `request.strategy` is an exact-timeline one. True once the output is in
// place. A failure of the work is RuntimeError "高级合并异常: " + its text,
// or the busy error (subtitles::OutputFileBusy) when the output stays busy;
// errors of the temporary path and the workspace creation pass unchanged.
bool merge_video_advanced(const MergeRequest& request, const media::RenderSettings& render);

}  // namespace tvl::merge
