#pragma once
// Chunked inference of the MDX-Net separation model over a whole stereo
// recording: level normalisation, padding, overlapping chunks of
// hop_length·(dim_t − 1) samples every 3/4 chunk, the spectral transform,
// batches of chunks through the model, Hann-weighted overlap-add of the
// model's waveforms, and the instrumental by subtraction.
//
// Prints one log line and the progress lines ("[PROGRESS] " + percent, at
// most 99 per batch, then 100) on standard output. Errors of a model run
// propagate; a failed batch is first retried chunk by chunk.
//
// The transforms run beside the model: while the model takes one batch, the
// next is transformed and the one before blended, on threads of the ordered
// task runner. The model callable is therefore called from those threads,
// one call at a time; progress lines come in order, from whichever thread
// blended the batch.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "separation/tensor.hpp"

namespace tvl::separation {

// The transform and blending parameters of one model.
struct MdxParams {
  int n_fft = 0;
  int hop_length = 0;
  int dim_f = 0;
  int dim_t = 0;
  double compensate = 1.0;
};

// Runs the model on a B × 4 × dim_f × dim_t batch and gives its first
// output, a B × 4 × F × T' tensor.
using ModelRun = std::function<Tensor(const float* batch, const std::vector<std::int64_t>& shape)>;

// The chunk positions of a recording of n samples.
struct ChunkPlan {
  std::size_t trim = 0;        // n_fft / 2
  std::size_t chunk_size = 0;  // hop_length · (dim_t − 1)
  std::size_t gen_size = 0;    // chunk_size − 2·trim
  std::size_t step = 0;        // 0.75 · chunk_size, truncated
  std::size_t pad_right = 0;   // trim + gen_size − n mod gen_size
  std::size_t total_len = 0;   // trim + n + pad_right
  std::vector<std::size_t> positions;  // 0, step, 2·step, … below total_len
  // Real samples of the chunk at `pos`: min(pos + chunk_size, total_len) − pos.
  std::size_t actual(std::size_t pos) const;
};
ChunkPlan plan_chunks(std::size_t n, const MdxParams& params);

// The progress value after `done` of `total` chunks: ⌊done / total · 100⌋
// (quotient first, in 64-bit floats), at most 99.
int chunk_progress(std::size_t done, std::size_t total);

struct SeparatedTracks {
  std::size_t frames = 0;
  std::vector<float> vocals;        // frames × 2, interleaved
  std::vector<float> instrumental;  // frames × 2, interleaved
};

// audio_2ch: 2 × n samples, channel-major (left row, then right row).
SeparatedTracks run_mdx_inference(const std::vector<float>& audio_2ch, std::size_t n, const ModelRun& model,
                                  const MdxParams& params, int infer_batch_size = 1);

}  // namespace tvl::separation
