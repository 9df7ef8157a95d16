#include "separation/mdx_inference.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>

#include "runtime/log_tee.hpp"
#include "platform/errors.hpp"
#include "separation/stft.hpp"

namespace tvl::separation {
namespace {

// The symmetric Hann window of `length` points as 32-bit floats.
void symmetric_hann(std::size_t length, std::vector<float>& out) {
  out.resize(length);
  if (length == 1) {
    out[0] = 1.0f;
    return;
  }
  for (std::size_t n = 0; n < length; ++n)
    out[n] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(n) /
                                                    static_cast<double>(length - 1)));
}

// One call's working state.
class MdxRun {
 public:
  MdxRun(const ModelRun& model, const MdxParams& params, const ChunkPlan& plan, int batch)
      : model_(model), params_(params), plan_(plan), batch_(std::max(1, batch)),
        transform_(params.n_fft, params.hop_length) {
    plane_ = static_cast<std::size_t>(params.dim_f) * params.dim_t;
    result_.assign(2 * plan.total_len, 0.0f);
    divider_.assign(plan.total_len, 0.0f);
    queue_.resize(static_cast<std::size_t>(batch_) * 4 * plane_);  // sized once, reused
    symmetric_hann(plan.chunk_size, full_window_);
  }

  void add_chunk(const std::vector<float>& mixture, std::size_t pos) {
    const std::size_t actual = plan_.actual(pos);
    const std::size_t cs = plan_.chunk_size;
    chunk_.resize(2 * cs);
    for (int c = 0; c < 2; ++c) {
      std::copy_n(mixture.begin() + c * plan_.total_len + pos, actual, chunk_.begin() + c * cs);
      std::fill(chunk_.begin() + c * cs + actual, chunk_.begin() + (c + 1) * cs, 0.0f);
    }
    const std::size_t offset = positions_.size() * 4 * plane_;
    if (transform_.frames_for(cs) != static_cast<std::size_t>(params_.dim_t) ||
        transform_.kept_bins(params_.dim_f) != static_cast<std::size_t>(params_.dim_f))
      throw RuntimeError("the model's chunk does not fit its transform parameters");
    float* spectrogram = queue_.data() + offset;
    transform_.forward(chunk_.data(), chunk_.data() + cs, cs, params_.dim_f, spectrogram);
    for (int p = 0; p < 4; ++p) std::fill_n(spectrogram + p * plane_, 3 * params_.dim_t, 0.0f);
    positions_.push_back(pos);
    actuals_.push_back(actual);
    if (positions_.size() >= static_cast<std::size_t>(batch_)) flush();
  }

  void flush() {
    if (positions_.empty()) return;
    const std::size_t b = positions_.size();
    Tensor pred = run_batch(b);
    const std::size_t freq = static_cast<std::size_t>(pred.shape[2]);
    const std::size_t frames = static_cast<std::size_t>(pred.shape[3]);
    const std::size_t per_chunk = 4 * freq * frames;
    const std::size_t m = transform_.samples_for(frames);
    sep_.resize(2 * m);
    for (std::size_t i = 0; i < b; ++i) {
      const std::size_t actual = actuals_[i];
      if (m < actual) throw RuntimeError("the model's output is shorter than its chunk");
      transform_.inverse(pred.data.data() + i * per_chunk, freq, frames, sep_.data());
      const std::vector<float>* win = &full_window_;
      if (actual != full_window_.size()) {
        symmetric_hann(actual, part_window_);
        win = &part_window_;
      }
      const std::size_t pos = positions_[i];
      for (int c = 0; c < 2; ++c) {
        float* dst = result_.data() + c * plan_.total_len + pos;
        const float* src = sep_.data() + c * m;
        for (std::size_t k = 0; k < actual; ++k) dst[k] += src[k] * (*win)[k];
      }
      float* div = divider_.data() + pos;
      for (std::size_t k = 0; k < actual; ++k) div[k] += (*win)[k];
    }
    done_ += b;
    emit_progress(chunk_progress(done_, plan_.positions.size()));
    positions_.clear();
    actuals_.clear();
  }

  const std::vector<float>& result() const { return result_; }
  const std::vector<float>& divider() const { return divider_; }

 private:
  // The batch through the model; when it fails, each chunk alone.
  Tensor run_batch(std::size_t b) {
    const std::vector<std::int64_t> one = {1, 4, params_.dim_f, params_.dim_t};
    std::vector<std::int64_t> shape = one;
    shape[0] = static_cast<std::int64_t>(b);
    Tensor pred;
    bool ok = false;
    try {
      pred = model_(queue_.data(), shape);
      check_output(pred, b);
      ok = true;
    } catch (const std::exception&) {
      if (b == 1) throw;
    }
    if (ok) return pred;
    Tensor joined;
    for (std::size_t i = 0; i < b; ++i) {
      Tensor single = model_(queue_.data() + i * 4 * plane_, one);
      check_output(single, 1);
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

  void check_output(const Tensor& t, std::size_t b) const {
    if (t.shape.size() != 4 || t.shape[0] != static_cast<std::int64_t>(b) || t.shape[1] != 4 || t.shape[2] < 1 ||
        t.shape[3] < 1 || t.shape[2] > params_.n_fft / 2 + 1)
      throw RuntimeError("the model's output is not a " + std::to_string(b) + " × 4 × F × T spectrogram");
  }

  const ModelRun& model_;
  const MdxParams& params_;
  const ChunkPlan& plan_;
  int batch_;
  SpectralTransform transform_;
  std::size_t plane_ = 0;
  std::vector<float> result_, divider_;
  std::vector<float> queue_, chunk_, sep_;
  std::vector<float> full_window_, part_window_;
  std::vector<std::size_t> positions_, actuals_;
  std::size_t done_ = 0;
};

}  // namespace

std::size_t ChunkPlan::actual(std::size_t pos) const { return std::min(pos + chunk_size, total_len) - pos; }

ChunkPlan plan_chunks(std::size_t n, const MdxParams& params) {
  ChunkPlan plan;
  plan.trim = static_cast<std::size_t>(params.n_fft / 2);
  plan.chunk_size = static_cast<std::size_t>(params.hop_length) * static_cast<std::size_t>(params.dim_t - 1);
  if (params.dim_t < 2 || plan.chunk_size <= 2 * plan.trim) throw ValueError("invalid model parameters");
  plan.gen_size = plan.chunk_size - 2 * plan.trim;
  plan.step = static_cast<std::size_t>(0.75 * static_cast<double>(plan.chunk_size));
  plan.pad_right = plan.trim + plan.gen_size - n % plan.gen_size;
  plan.total_len = plan.trim + n + plan.pad_right;
  for (std::size_t pos = 0; pos < plan.total_len; pos += plan.step) plan.positions.push_back(pos);
  return plan;
}

int chunk_progress(std::size_t done, std::size_t total) {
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

  print_line("[VocalSep] 共 " + std::to_string(plan.positions.size()) + " 个 chunk，批量大小=" +
             std::to_string(infer_batch_size));
  MdxRun run(model, params, plan, infer_batch_size);
  for (std::size_t pos : plan.positions) run.add_chunk(mixture, pos);
  run.flush();
  emit_progress(100);

  SeparatedTracks out;
  out.frames = n;
  out.vocals.resize(2 * n);
  out.instrumental.resize(2 * n);
  const float restore = static_cast<float>(peak);
  const float compensate = static_cast<float>(params.compensate);
  const std::vector<float>& result = run.result();
  const std::vector<float>& divider = run.divider();
  for (int c = 0; c < 2; ++c) {
    const float* acc = result.data() + c * plan.total_len + plan.trim;
    const float* div = divider.data() + plan.trim;
    const float* mix = mixture.data() + c * plan.total_len + plan.trim;
    for (std::size_t i = 0; i < n; ++i) {
      const float d = static_cast<double>(div[i]) > 1e-08 ? div[i] : 1.0f;
      const float vocal = (acc[i] / d) * restore;
      out.vocals[2 * i + c] = vocal;
      out.instrumental[2 * i + c] = mix[i] * restore - vocal * compensate;
    }
  }
  return out;
}

}  // namespace tvl::separation
