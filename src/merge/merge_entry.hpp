#pragma once
// The one entry of the final render. Its render profile is the request's
// decoded one, handed to every step as a value. It sets
// TVL_RENDER_PERFORMANCE_PROFILE to that profile for its own duration, for
// child processes and callers to see, and puts back the request's
// `profile_variable` (or removes the variable) on every way out, errors
// included; it never reads the variable. It sends every strategy other
// than "auto_speedup" and the empty one to the exact-timeline merge, and
// otherwise runs the simple merge: the dub mixed onto the source's own
// timeline, the picture stream-copied (or re-encoded once when subtitles are
// burnt in), the output replaced atomically. Before any work a target that
// is a folder is refused and the target's folder is made; a simple merge none
// of whose cues could be mixed fails rather than publish a silent dub. False
// for an empty cue list or a source whose duration cannot be probed; every
// other failure is RuntimeError "视频合并异常: " + text, or the busy error
// (subtitles::OutputFileBusy, the busy message alone) when the output stays
// busy.
#include <optional>
#include <string>

#include "merge/merge_request.hpp"

namespace tvl::merge {

bool merge_audios_to_video(const MergeRequest& request);

}  // namespace tvl::merge
