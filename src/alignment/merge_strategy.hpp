#pragma once
// The merge strategy of a merge or a timeline preview, decoded once from the
// request's text by the action handler (src/main/) and passed down as this
// value: the steps below branch on the kind and never compare the text. The
// text stays beside the kind, as given, for the lines and errors that show
// it. Spellings are exact: "Rife" or " rife" is an unknown strategy.
#include <string>

namespace tvl::alignment {

enum class MergeStrategy {
  Mix,          // none or "": the dub mixed on the source's own timeline, no cue sped up
  AutoSpeedup,  // "auto_speedup": the same mix, over-long cues sped up to fit
  FreezeFrame,  // "freeze_frame": the exact timeline, a stretched cue's last frame held
  FrameBlend,   // "frame_blend": the exact timeline, stretched cues frame-blended
  Rife,         // "rife": the exact timeline, stretched cues interpolated
  Unknown,      // any other text: the merge renders it as "frame_blend"; the preview refuses it
};

struct StrategyChoice {
  MergeStrategy kind = MergeStrategy::AutoSpeedup;
  std::string text = "auto_speedup";  // as given; "" for none

  // Every strategy but the two mixes renders on the exact timeline.
  bool exact_timeline() const { return kind != MergeStrategy::Mix && kind != MergeStrategy::AutoSpeedup; }
  bool operator==(const StrategyChoice&) const = default;
};

}  // namespace tvl::alignment
