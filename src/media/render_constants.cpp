#include "media/render_constants.hpp"

#include "runtime/tool_paths.hpp"

namespace tvl::alignment {

void setup_alignment() { fix_tool_paths(); }

}  // namespace tvl::alignment
