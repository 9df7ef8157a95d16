#include "merge/advanced_merge.hpp"

#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/text.hpp"

namespace tvl::merge {

bool merge_video_advanced(const AdvancedMergeRequest& request) {
  throw RuntimeError("高级合并异常: the exact-timeline merge (strategy " + text::py_repr(request.strategy) +
                     ") is not part of this build yet");
}

}  // namespace tvl::merge
