#pragma once
// One frame-interpolation run: stretches a clip to an exact frame count with
// the trusted outside interpolator, trying its execution profiles in turn,
// and fails closed: without a trusted runtime, or when no profile yields a
// clip that passes the visual contract, it raises and never falls back to
// another way of stretching the picture.
//
// Frames cross the interpolator as PNG images in a private work folder (a
// render workspace below the folder the disk budget picks); the workspace
// root must be a real folder of the effective user that nobody else may
// write. The clip is encoded under a temporary name beside `output_path` and
// moved over it only after it passed every check; any failure after the
// preparation removes `output_path`. Main thread only; children are waited
// for one after another.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "media/render_constants.hpp"
#include "media/render_profiles.hpp"

namespace tvl::interpolation {

// Always true; raises RuntimeError (never a retryable kind) on failure.
// The interpolator's workers, the encodes and the checks follow `render`.
bool apply_rife_interpolation(const media::RenderSettings& render, const std::string& input_path,
                              const std::string& output_path, std::int64_t target_frames,
                              std::int64_t output_fps = media::ADVANCED_OUTPUT_FPS);

// The interpolator's argument vector for one attempt.
std::vector<std::string> rife_interpolator_command(const std::string& rife_exe, const std::string& model_dir,
                                                   const std::string& frames_in, const std::string& frames_out,
                                                   std::int64_t target_frames, const std::optional<std::string>& device,
                                                   const std::string& workers, bool uhd_mode);

// Moves the checked clip over the output; throws std::system_error.
using RenameFunction = std::function<void(const std::string& from, const std::string& to)>;
// Replaces the final move (tests); an empty function restores rename(2).
void set_output_rename(RenameFunction rename);

// Raises RuntimeError unless `root` is missing or a real folder (no link)
// owned by the effective user without group or other write permission.
void check_private_workspace_root(const std::string& root);

}  // namespace tvl::interpolation
