#pragma once
// The last step of an exact-timeline merge: the rendered picture (copied, not
// re-encoded), the sample-exact master track and, when it names an existing
// regular file, the background music, summed without normalisation for the
// length of the master track and limited at 0.98, into one MP4 with AAC
// stereo at 44100 Hz, 192 kb/s and the index at the front.
//
// The same audio side can ride along the picture's own final encode
// (MasterAudio): the picture encoder then writes the finished MP4 directly,
// with the very audio stream the separate mux would have made.
#include <optional>
#include <string>
#include <vector>

#include "media/render_profiles.hpp"

namespace tvl::merge {

// The ffmpeg arguments of the mux (after the fixed leading options). The
// inputs are made absolute, output_path is passed as given. A non-finite
// gain counts as 0.3; a negative one as 0.
std::vector<std::string> master_mux_arguments(const std::string& video_path, const std::string& audio_path,
                                              const std::string& output_path,
                                              const std::optional<std::string>& bgm_path, double bgm_volume);

// Runs the mux (label "最终音画封装", no working folder).
void mux_master_audio(const media::RenderSettings& render, const std::string& video_path, const std::string& audio_path,
                      const std::string& output_path, const std::optional<std::string>& bgm_path, double bgm_volume);

// The audio side of a finished MP4: the master track, the optional music and
// its gain, and the finished file.
struct MasterAudio {
  std::string audio_path;
  std::optional<std::string> bgm_path;
  double bgm_volume = 0.3;
  std::string output_path;
};

// The audio part of an ffmpeg run whose inputs before it number
// first_input: the extra inputs, the music graph (empty without music, for
// its own "-filter_complex"), the audio map and the codec options with the
// output (as given) last. along_encode: the picture is encoded by the same
// run (no "-shortest": the track and the picture have the same length).
struct MasterAudioArguments {
  std::vector<std::string> inputs;
  std::string graph;
  std::vector<std::string> map;
  std::vector<std::string> tail;
};
MasterAudioArguments master_audio_arguments(const MasterAudio& audio, int first_input, bool along_encode);

}  // namespace tvl::merge
