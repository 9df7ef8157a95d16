#pragma once
// The last step of an exact-timeline merge: the rendered picture (copied, not
// re-encoded), the sample-exact master track and, when it names an existing
// regular file, the background music, summed without normalisation for the
// length of the master track and limited at 0.98, into one MP4 with AAC
// stereo at 44100 Hz, 192 kb/s and the index at the front.
#include <optional>
#include <string>
#include <vector>

namespace tvl::merge {

// The ffmpeg arguments of the mux (after the fixed leading options). The
// inputs are made absolute, output_path is passed as given. A non-finite
// gain counts as 0.3; a negative one as 0.
std::vector<std::string> master_mux_arguments(const std::string& video_path, const std::string& audio_path,
                                              const std::string& output_path,
                                              const std::optional<std::string>& bgm_path, double bgm_volume);

// Runs the mux (label "最终音画封装", no working folder).
void mux_master_audio(const std::string& video_path, const std::string& audio_path, const std::string& output_path,
                      const std::optional<std::string>& bgm_path, double bgm_volume);

}  // namespace tvl::merge
