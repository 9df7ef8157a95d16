#pragma once
// Finished videos are written under a temporary name beside their target and
// moved over it in one atomic rename. While another program holds the target
// the rename may fail for a moment: the move is tried 6 times, waiting
// 0.5 s x attempt after each failure (10.5 s at worst), printing
//   "[" + label + "] Output file busy, retrying (k/6) ... " + the OS error
// and then raising RuntimeError(OUTPUT_FILE_BUSY_MESSAGE), with no detail.
// A missing source is not told apart from a busy target. The source is left
// where it was when the move gives up; removing it is the caller's business.
#include <functional>
#include <string>
#include <string_view>

namespace tvl::subtitles {

// "/videos/final.mp4" -> "/videos/_final_render_tmp.mp4": the absolute,
// lexically normalised folder joined with "_" + stem + suffix (the suffix
// replaces the last extension; leading dots start none). Pure.
std::string temp_output_path(std::string_view output_path, std::string_view suffix = "_render_tmp.mp4");

// The two effects of the move, replaceable in tests: a rename that answers 0
// or an errno value, and a wait of some seconds.
struct ReplaceEffects {
  std::function<int(const std::string& src, const std::string& dst)> rename;
  std::function<void(double seconds)> sleep;
};
// rename(2) and a sleep of the calling thread.
const ReplaceEffects& system_replace_effects();

// Moves src over dst; true once it has.
bool replace_with_retry(const std::string& src, const std::string& dst, std::string_view label = "Output",
                        const ReplaceEffects& effects = system_replace_effects());

}  // namespace tvl::subtitles
