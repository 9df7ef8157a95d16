#pragma once
// The exact-timeline merge behind every strategy other than "auto_speedup"
// and the empty one. It follows TVL_RENDER_PERFORMANCE_PROFILE (set by the
// merge entry) and returns true once the output is in place.
#include <optional>
#include <string>

#include "platform/pyjson.hpp"

namespace tvl::merge {

struct AdvancedMergeRequest {
  std::string video_path;
  Json audio_segments;
  std::string output_path;
  std::string strategy;
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;
  Json subtitle_style;
  double tts_volume = 1.2;
  std::optional<std::string> prepared_cache;
};

// Until the exact-timeline renderer is part of the build this raises
// RuntimeError "高级合并异常: ..." naming the missing capability.
bool merge_video_advanced(const AdvancedMergeRequest& request);

}  // namespace tvl::merge
