/*
 * Runs fix_tool_paths behind a call_once flag; concurrent callers wait, and a throw lets a later
 * call retry.
 */
#include "media/render_constants.hpp"

#include <mutex>

#include "runtime/tool_paths.hpp"

namespace tvl::media {
namespace {

std::once_flag& setup_flag() {
  static std::once_flag flag;
  return flag;
}

}  // namespace

void setup_alignment() { std::call_once(setup_flag(), [] { runtime::fix_tool_paths(); }); }

}  // namespace tvl::media
