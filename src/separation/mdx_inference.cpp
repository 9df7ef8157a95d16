/*
 * Splits a stereo recording into vocals and instrumental by sending overlapping chunks of its
 * spectrogram through a model. run_mdx_inference levels and pads the samples, plan_chunks sets the
 * chunk positions, and an MdxRun fills two accumulators: the windowed sum of the model's waveforms
 * and the sum of the windows. Their quotient gives the vocals, and the mixture minus the scaled
 * vocals gives the instrumental. Inside MdxRun three stages work on neighbouring batches at once,
 * so each stage keeps to its own transform and scratch buffers. A batch has to be prepared before
 * the model takes it and is blended afterwards.
 */
#include "separation/mdx_inference.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <optional>
#include <string>

#include "runtime/log_tee.hpp"
#include "platform/errors.hpp"
#include "platform/ordered_tasks.hpp"
#include "separation/stft.hpp"

namespace tvl::separation {
namespace {

// The symmetric Hann window of `length` points as 32-bit floats.
void symmetric_hann(std::size_t length, std::vector<float>& out) {
  out.resize(length);
  // One point needs its own case because the formula divides by length − 1. For length 5 the loop
  // gives 0, 0.5, 1, 0.5, 0, so both ends weigh nothing.
  if (length == 1) {
    out[0] = 1.0f;
    return;
  }
  for (std::size_t n = 0; n < length; ++n)
    out[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                    static_cast<double>(length - 1)));
}

// One call's working state. Batches go through three stages: the forward
// transform, the model and the inverse transform with the blending. The
// stages of neighbouring batches overlap: while the model runs on batch k,
// batch k + 1 is transformed and batch k − 1 blended, each on a thread of
// the ordered task runner. The task order is the order of a sequential run
// (blend k − 1, model k, transform k + 1), so the failure raised is the one a
// sequential run would raise; progress lines follow the blends in order.
class MdxRun {
 public:
  // Keeps references to every argument except the batch size, so the caller's objects must outlive
  // this one. A batch size below 1 becomes 1.
  MdxRun(const ModelRun& model, const MdxParams& params, const ChunkPlan& plan, const std::vector<float>& mixture,
         int batch)
      : model_(model), params_(params), plan_(plan), mixture_(mixture), batch_(static_cast<std::size_t>(std::max(1, batch))),
        forward_(params.n_fft, params.hop_length), inverse_(params.n_fft, params.hop_length) {
    plane_ = static_cast<std::size_t>(params.dim_f) * params.dim_t;
    result_.assign(2 * plan.total_len, 0.0f);
    divider_.assign(plan.total_len, 0.0f);
    for (std::vector<float>& s : spectrograms_) s.resize(batch_ * 4 * plane_);
    symmetric_hann(plan.chunk_size, full_window_);
  }

  void run() {
    // Rounds up so that a short last batch counts: 7 chunks in batches of 3 make 3 batches, the
    // last with one chunk.
    const std::size_t batches = (plan_.positions.size() + batch_ - 1) / batch_;
    if (batches == 0) return;
    // Batch 0 has no earlier round whose stage 2 could prepare it.
    prepare(0);
    Tensor previous;  // the model's output of the batch before the current one
    for (std::size_t k = 0; k < batches; ++k) {
      Tensor pred;
      // The stages of round k touch separate data: stage 0 reads `previous`, stage 1 reads buffer
      // k mod 2 and writes `pred`, stage 2 fills the other buffer.
      const std::optional<tasks::OrderedTaskFailure> failure =
          tasks::run_ordered_tasks(3, 3, [&](std::size_t stage) {
            if (stage == 0 && k > 0) blend(k - 1, previous);
            if (stage == 1) pred = run_batch(k);
            if (stage == 2 && k + 1 < batches) prepare(k + 1);
          });
      if (failure) std::rethrow_exception(failure->error);
      // The output moves on only after the round, because stage 0 was reading `previous` during
      // it. The last batch has no following round, hence the blend after the loop.
      previous = std::move(pred);
    }
    blend(batches - 1, previous);
  }

  const std::vector<float>& result() const { return result_; }
  const std::vector<float>& divider() const { return divider_; }

 private:
  // Batch k: chunks first(k) .. last(k) − 1; its spectrograms in buffer k mod 2.
  std::size_t first(std::size_t k) const { return k * batch_; }
  std::size_t last(std::size_t k) const { return std::min(first(k) + batch_, plan_.positions.size()); }
  std::vector<float>& spectrograms(std::size_t k) { return spectrograms_[k % 2]; }

  // The forward transforms of batch k's chunks, bins 0..2 cleared.
  void prepare(std::size_t k) {
    // The buffers are sized for dim_f × dim_t planes, so the transform must produce exactly that
    // many bins and frames; with other counts its rows would not line up with what the model
    // reads.
    if (forward_.frames_for(plan_.chunk_size) != static_cast<std::size_t>(params_.dim_t) ||
        forward_.kept_bins(params_.dim_f) != static_cast<std::size_t>(params_.dim_f))
      throw RuntimeError("the model's chunk does not fit its transform parameters");
    const std::size_t cs = plan_.chunk_size;
    chunk_.resize(2 * cs);
    for (std::size_t i = first(k); i < last(k); ++i) {
      const std::size_t pos = plan_.positions[i];
      const std::size_t actual = plan_.actual(pos);
      for (int c = 0; c < 2; ++c) {
        std::copy_n(mixture_.begin() + c * plan_.total_len + pos, actual, chunk_.begin() + c * cs);
        // A chunk at the end of the padded mixture can be short. Its rest is zeroed because chunk_
        // still holds the samples of the chunk before.
        std::fill(chunk_.begin() + c * cs + actual, chunk_.begin() + (c + 1) * cs, 0.0f);
      }
      float* spectrogram = spectrograms(k).data() + (i - first(k)) * 4 * plane_;
      forward_.forward(chunk_.data(), chunk_.data() + cs, cs, params_.dim_f, spectrogram);
      // A plane stores bin after bin, dim_t values each, so its first 3 · dim_t values are bins 0
      // to 2.
      for (int p = 0; p < 4; ++p) std::fill_n(spectrogram + p * plane_, 3 * params_.dim_t, 0.0f);
    }
  }

  // The model's output of a batch back to waveforms, blended in.
  void blend(std::size_t k, const Tensor& pred) {
    // The model may return other bin and frame counts than it was given, so the sizes are taken
    // from its output and not from params_.
    const std::size_t freq = static_cast<std::size_t>(pred.shape[2]);
    const std::size_t frames = static_cast<std::size_t>(pred.shape[3]);
    const std::size_t per_chunk = 4 * freq * frames;
    const std::size_t m = inverse_.samples_for(frames);
    sep_.resize(2 * m);
    for (std::size_t i = first(k); i < last(k); ++i) {
      const std::size_t pos = plan_.positions[i];
      const std::size_t actual = plan_.actual(pos);
      // Surplus samples are ignored further down, but with too few the blending loop would read
      // past the channel's row in sep_.
      if (m < actual) throw RuntimeError("the model's output is shorter than its chunk");
      inverse_.inverse(pred.data.data() + (i - first(k)) * per_chunk, freq, frames, sep_.data());
      const std::vector<float>* win = &full_window_;
      // A cut chunk gets a Hann window of its own length, so that its weights still fall to zero
      // at its last sample.
      if (actual != full_window_.size()) {
        symmetric_hann(actual, part_window_);
        win = &part_window_;
      }
      for (int c = 0; c < 2; ++c) {
        float* dst = result_.data() + c * plan_.total_len + pos;
        const float* src = sep_.data() + c * m;
        for (std::size_t n = 0; n < actual; ++n) dst[n] += src[n] * (*win)[n];
      }
      float* div = divider_.data() + pos;
      // The weights are summed once for both channels, and run_mdx_inference later divides the
      // blended samples by them.
      for (std::size_t n = 0; n < actual; ++n) div[n] += (*win)[n];
    }
    done_ += last(k) - first(k);
    runtime::emit_progress(chunk_progress(done_, plan_.positions.size()));
  }

  // The batch through the model; when it fails, each chunk alone.
  Tensor run_batch(std::size_t k) {
    const std::size_t b = last(k) - first(k);
    const float* batch = spectrograms(k).data();
    const std::vector<std::int64_t> one = {1, 4, params_.dim_f, params_.dim_t};
    std::vector<std::int64_t> shape = one;
    shape[0] = static_cast<std::int64_t>(b);
    Tensor pred;
    bool ok = false;
    try {
      pred = model_(batch, shape);
      check_output(pred, b);
      ok = true;
    } catch (const std::exception&) {
      // A batch of one cannot be split, so its failure goes to the caller. A larger batch goes on
      // to the single runs below, where a second failure propagates.
      if (b == 1) throw;
    }
    if (ok) return pred;
    Tensor joined;
    for (std::size_t i = 0; i < b; ++i) {
      Tensor single = model_(batch + i * 4 * plane_, one);
      check_output(single, 1);
      // The first output fixes the bin and frame counts of the joined tensor, and later ones must
      // match because their data is simply appended. shape[0] counts up from 0 to b.
      if (i == 0) {
        joined.shape = single.shape;
        joined.shape[0] = 0;
      } else if (!std::equal(single.shape.begin() + 1, single.shape.end(), joined.shape.begin() + 1)) {
        throw RuntimeError("the model's outputs differ in shape");
      }
      joined.shape[0] += 1;
      joined.data.insert(joined.data.end(), single.data.begin(), single.data.end());
    }
    return joined;
  }

  // Guards what blend relies on: four dimensions, one entry per chunk, four planes, and no more
  // bins than the n_fft / 2 + 1 of a real transform.
  void check_output(const Tensor& t, std::size_t b) const {
    if (t.shape.size() != 4 || t.shape[0] != static_cast<std::int64_t>(b) || t.shape[1] != 4 || t.shape[2] < 1 ||
        t.shape[3] < 1 || t.shape[2] > params_.n_fft / 2 + 1)
      throw RuntimeError("the model's output is not a " + std::to_string(b) + " × 4 × F × T spectrogram");
  }

  const ModelRun& model_;
  const MdxParams& params_;
  const ChunkPlan& plan_;
  const std::vector<float>& mixture_;
  std::size_t batch_;
  // One transform per stage: the stages run side by side.
  SpectralTransform forward_, inverse_;
  // Values in one dim_f × dim_t plane. A chunk takes four planes: real and imaginary parts of the
  // left channel, then of the right.
  std::size_t plane_ = 0;
  std::vector<float> result_, divider_;
  std::vector<float> spectrograms_[2];  // the model reads one while the next batch fills the other
  std::vector<float> chunk_, sep_;
  std::vector<float> full_window_, part_window_;
  std::size_t done_ = 0;
};

}  // namespace

// With total_len 516096 and chunk_size 261120, the chunk at 391680 is cut to 124416 samples. `pos`
// must lie below total_len.
std::size_t ChunkPlan::actual(std::size_t pos) const { return std::min(pos + chunk_size, total_len) - pos; }

ChunkPlan plan_chunks(std::size_t n, const MdxParams& params) {
  ChunkPlan plan;
  plan.trim = static_cast<std::size_t>(params.n_fft / 2);
  plan.chunk_size = static_cast<std::size_t>(params.hop_length) * static_cast<std::size_t>(params.dim_t - 1);
  // The sizes are unsigned, so the second test also keeps gen_size from wrapping, and it makes
  // gen_size at least 1 for the remainder taken below.
  if (params.dim_t < 2 || plan.chunk_size <= 2 * plan.trim) throw ValueError("invalid model parameters");
  plan.gen_size = plan.chunk_size - 2 * plan.trim;
  plan.step = static_cast<std::size_t>(0.75 * static_cast<double>(plan.chunk_size));
  // Makes total_len equal 2 · trim plus a whole number of gen_size. For n_fft 6144, hop_length
  // 1024, dim_t 256 and n 441000: trim 3072, gen_size 254976, pad_right 72024, total_len 516096,
  // positions 0, 195840 and 391680. When n is already a multiple of gen_size, one more full
  // gen_size is added.
  plan.pad_right = plan.trim + plan.gen_size - n % plan.gen_size;
  plan.total_len = plan.trim + n + plan.pad_right;
  for (std::size_t pos = 0; pos < plan.total_len; pos += plan.step) plan.positions.push_back(pos);
  return plan;
}

int chunk_progress(std::size_t done, std::size_t total) {
  // 1 of 3 gives 33, and 3 of 3 gives 99; the final 100 is sent by run_mdx_inference after the
  // last blend.
  const double percent = static_cast<double>(done) / static_cast<double>(total) * 100.0;
  return static_cast<int>(std::min(99.0, std::trunc(percent)));
}

SeparatedTracks run_mdx_inference(const std::vector<float>& audio_2ch, std::size_t n, const ModelRun& model,
                                  const MdxParams& params, int infer_batch_size) {
  if (audio_2ch.size() != 2 * n) throw ValueError("the recording must be a 2 × N array");
  const ChunkPlan plan = plan_chunks(n, params);

  // Level.
  float peak_sample = 0.0f;
  for (float v : audio_2ch) peak_sample = std::max(peak_sample, std::fabs(v));
  double peak = peak_sample;
  float gain = 1.0f;
  // A peak above 0.9 is scaled down to 0.9, for example by 0.75 for a peak of 1.2. Otherwise the
  // samples stay untouched, and peak becomes 1 so that the factor `restore` has no effect.
  if (peak > 0.9) {
    gain = static_cast<float>(0.9 / peak);
  } else {
    peak = 1.0;
  }

  // Padded mixture, one row per channel.
  std::vector<float> mixture(2 * plan.total_len, 0.0f);
  for (int c = 0; c < 2; ++c) {
    const float* src = audio_2ch.data() + c * n;
    float* dst = mixture.data() + c * plan.total_len + plan.trim;
    if (gain == 1.0f)
      std::copy_n(src, n, dst);
    else
      for (std::size_t i = 0; i < n; ++i) dst[i] = src[i] * gain;
  }

  runtime::print_line("[VocalSep] 共 " + std::to_string(plan.positions.size()) + " 个 chunk，批量大小=" +
             std::to_string(infer_batch_size));
  MdxRun run(model, params, plan, mixture, infer_batch_size);
  run.run();
  runtime::emit_progress(100);

  SeparatedTracks out;
  out.frames = n;
  out.vocals.resize(2 * n);
  out.instrumental.resize(2 * n);
  const float restore = static_cast<float>(peak);
  const float compensate = static_cast<float>(params.compensate);
  const std::vector<float>& result = run.result();
  const std::vector<float>& divider = run.divider();
  for (int c = 0; c < 2; ++c) {
    // Starting at `trim` skips the left padding, and reading n samples leaves out the right
    // padding.
    const float* acc = result.data() + c * plan.total_len + plan.trim;
    const float* div = divider.data() + plan.trim;
    const float* mix = mixture.data() + c * plan.total_len + plan.trim;
    for (std::size_t i = 0; i < n; ++i) {
      // The windows are zero at their ends, so their sum can come close to zero; dividing by 1
      // there avoids huge or undefined samples.
      const float d = static_cast<double>(div[i]) > 1e-08 ? div[i] : 1.0f;
      const float vocal = (acc[i] / d) * restore;
      out.vocals[2 * i + c] = vocal;
      // Both terms carry the factor `restore`, so the subtraction takes place at one common level.
      out.instrumental[2 * i + c] = mix[i] * restore - vocal * compensate;
    }
  }
  return out;
}

}  // namespace tvl::separation
