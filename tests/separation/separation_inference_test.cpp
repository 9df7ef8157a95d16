/*
 * Checks chunked separation from the planning arithmetic up to whole runs on ONNX Runtime. Most
 * tests feed two-tone stereo audio through run_mdx_inference with a model callback that echoes its
 * input or fails on demand, then compare the returned tracks, the number of model calls and the
 * captured progress lines. Input audio is planar, with the whole left channel before the right,
 * while the returned tracks are interleaved, so the comparisons index the two differently. The
 * last tests put a real Session behind the same callback, using small graphs written to a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "separation/mdx_inference.hpp"
#include "separation/ort_session.hpp"
#include "support/media.hpp"
#include "support/onnx_model.hpp"
#include "support/stdout_capture.hpp"
#include "support/test_util.hpp"

using tvl::separation::MdxParams;
using tvl::separation::Tensor;

namespace {

// Gives chunks of 1024 × 255 = 261120 samples with a step of three quarters of that, 195840. Half
// of 6144, 3072 samples, is padded on the left of the mix.
const MdxParams kBuiltIn{6144, 1024, 3072, 256, 1.035};
// A small model shape: chunks of 128 samples every 96.
const MdxParams kSmall{16, 4, 8, 33, 1.035};

// A model that gives back its input, recording every batch it was fed.
struct EchoModel {
  std::vector<std::int64_t> batches;
  bool fail_batches = false;  // batches of more than one chunk fail
  bool fail_always = false;
  // The returned callable holds a pointer to this model, so the model must outlive it. The batch
  // size is recorded before any throw, so failed attempts count in batches too.
  tvl::separation::ModelRun run() {
    return [this](const float* data, const std::vector<std::int64_t>& shape) {
      batches.push_back(shape[0]);
      if (fail_always || (fail_batches && shape[0] > 1)) throw std::runtime_error("model run failed");
      Tensor t;
      t.shape = shape;
      std::size_t n = 1;
      for (auto d : shape) n *= d;
      t.data.assign(data, data + n);
      return t;
    };
  }
};

// Planar stereo: samples 0 to n-1 are left, n to 2n-1 right. The channels differ in both pitch and
// level, so swapping or mixing them would show in a comparison. With n = 0 the result is empty.
std::vector<float> tone(std::size_t n, double amplitude) {
  std::vector<float> a(2 * n);
  for (std::size_t i = 0; i < n; ++i) {
    a[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * 1000.0 * i / 44100.0));
    a[n + i] = static_cast<float>(amplitude * 0.5 * std::sin(2 * M_PI * 1500.0 * i / 44100.0));
  }
  return a;
}

// Keeps the text after the 11-character prefix, in printed order, and drops other log lines.
std::vector<std::string> progress_lines(const std::string& out) {
  std::vector<std::string> lines;
  for (const auto& l : tvl::test::split_lines(out))
    if (l.rfind("[PROGRESS] ", 0) == 0) lines.push_back(l.substr(11));
  return lines;
}

}  // namespace

TEST(ChunkedInference, ChunkPlans) {
  struct Case {
    std::size_t n, pad_right, total_len, chunks;
    std::vector<std::size_t> last_actuals;  // of the last chunks, in order
  };
  // The total is n + 3072 + pad_right, and a chunk starts at every multiple of the step below it.
  // For 2646000 that is 2646000 + 3072 + 161808 = 2810880, so the 15th chunk starts at 14 × 195840
  // = 2741760 and holds the remaining 69120 samples. 764928 and 254976 are exact multiples of
  // 261120 - 2 × 3072 = 254976 and still get the full 258048 of right padding. Empty input also
  // gets two chunks.
  const std::vector<Case> cases = {
      {2646000, 161808, 2810880, 15, {69120}},
      {764928, 258048, 1026048, 6, {242688, 46848}},
      {254976, 258048, 516096, 3, {124416}},
      {0, 258048, 261120, 2, {261120, 65280}},
  };
  for (const auto& c : cases) {
    const auto plan = tvl::separation::plan_chunks(c.n, kBuiltIn);
    EXPECT_EQ(plan.chunk_size, 261120u);
    EXPECT_EQ(plan.step, 195840u);
    EXPECT_EQ(plan.pad_right, c.pad_right) << c.n;
    EXPECT_EQ(plan.total_len, c.total_len) << c.n;
    // Must stop the test on a mismatch, because the loop below indexes back from the expected
    // chunk count.
    ASSERT_EQ(plan.positions.size(), c.chunks) << c.n;
    for (std::size_t i = 0; i < c.last_actuals.size(); ++i) {
      const std::size_t pos = plan.positions[c.chunks - c.last_actuals.size() + i];
      EXPECT_EQ(plan.actual(pos), c.last_actuals[i]) << c.n << " chunk at " << pos;
    }
  }
  EXPECT_EQ(tvl::separation::plan_chunks(2646000, kBuiltIn).positions.back(), 2741760u);
}

TEST(ChunkedInference, ProgressValues) {
  // The percentage is truncated after floating-point division: 29 / 50 × 100 comes out just under
  // 58, so it gives 57. Integer arithmetic or rounding would give 58 and break the expected
  // sequence.
  EXPECT_EQ(tvl::separation::chunk_progress(29, 50), 57);
  std::vector<int> fifty;
  for (std::size_t done = 1; done <= 50; ++done) fifty.push_back(tvl::separation::chunk_progress(done, 50));
  std::vector<int> expected;
  for (int v = 2; v <= 56; v += 2) expected.push_back(v);
  expected.push_back(57);
  for (int v = 60; v <= 98; v += 2) expected.push_back(v);
  // The last chunk is capped at 99; 100 is printed separately once the run has finished.
  expected.push_back(99);
  EXPECT_EQ(fifty, expected);
}

TEST(ChunkedInference, ProgressLinesFollowTheBatches) {
  struct Case {
    std::size_t n;
    int batch;
    // Left empty where only the closing 100 is checked.
    std::vector<std::string> progress;
    std::size_t runs;
  };
  // With kSmall, 1300 samples are padded to 8 + 1300 + 52 = 1360, which takes 15 chunks at a step
  // of 96. Batches of 3 then make 5 runs and move progress by 20 each. Zero samples pad to 128 and
  // make two chunks.
  const std::vector<Case> cases = {
      {1300, 3, {"20", "40", "60", "80", "99", "100"}, 5},  // 15 chunks
      {1300, 1, {}, 15},
      {0, 1, {"50", "99", "100"}, 2},
      {0, 4, {"99", "100"}, 1},  // the last flush takes a partial batch
  };
  for (const auto& c : cases) {
    EchoModel model;
    tvl::separation::SeparatedTracks tracks;
    const auto out = tvl::test::capture_output([&] {
      tracks = tvl::separation::run_mdx_inference(tone(c.n, 0.5), c.n, model.run(), kSmall, c.batch);
    });
    const auto plan = tvl::separation::plan_chunks(c.n, kSmall);
    EXPECT_NE(out.out.find("[VocalSep] 共 " + std::to_string(plan.positions.size()) + " 个 chunk，批量大小=" +
                           std::to_string(c.batch) + "\n"),
              std::string::npos)
        << out.out;
    if (!c.progress.empty()) EXPECT_EQ(progress_lines(out.out), c.progress) << c.n << "/" << c.batch;
    EXPECT_EQ(progress_lines(out.out).back(), "100");
    EXPECT_EQ(model.batches.size(), c.runs);
    EXPECT_EQ(tracks.frames, c.n);
    EXPECT_EQ(tracks.vocals.size(), 2 * c.n);
  }
}

// A batch that throws is run again one chunk at a time, and the result must be bit-identical to
// the batched one. A chunk that fails on its own has no further fallback, so its error reaches the
// caller.
TEST(ChunkedInference, FailedBatchesAreRetriedChunkByChunk) {
  EchoModel batched, single;
  single.fail_batches = true;
  tvl::separation::SeparatedTracks a, b;
  tvl::test::capture_output([&] {
    a = tvl::separation::run_mdx_inference(tone(1300, 0.5), 1300, batched.run(), kSmall, 3);
    b = tvl::separation::run_mdx_inference(tone(1300, 0.5), 1300, single.run(), kSmall, 3);
  });
  EXPECT_EQ(a.vocals, b.vocals);
  // Each of the 5 batches of three is tried and fails, then all 15 chunks run singly.
  EXPECT_EQ(single.batches.size(), 5u + 15u);

  EchoModel broken;
  broken.fail_always = true;
  std::string error;
  const auto out = tvl::test::capture_output([&] {
    error = tvl::test::error_of(
        [&] { tvl::separation::run_mdx_inference(tone(1300, 0.5), 1300, broken.run(), kSmall, 1); });
  });
  EXPECT_EQ(error, "model run failed");
  EXPECT_EQ(out.out.find("[PROGRESS] 100"), std::string::npos);
}

TEST(ChunkedInference, FailuresComeInChunkOrder) {
  // The transforms of neighbouring chunks run beside the model: whatever
  // fails, the error raised and the progress lines before it are those of
  // the chunks in order.
  enum class Reply { Echo, Fail, Short, Malformed };
  struct Case {
    const char* name;
    std::vector<Reply> replies;  // per model call; Echo after the list
    std::string error;
    std::vector<std::string> progress;
  };
  // No batch size is passed below, so each call carries one chunk of 15: 1/15 truncates to 6 and
  // 2/15 to 13. Replies after the list succeed, so a silent retry of the failed third call would
  // make the first case end without an error.
  const std::vector<Case> cases = {
      {"third call fails", {Reply::Echo, Reply::Echo, Reply::Fail}, "model run failed", {"6", "13"}},
      // The short output of the second chunk is found before the third
      // call's failure is raised.
      {"short output, then a failure", {Reply::Echo, Reply::Short, Reply::Fail},
       "the model's output is shorter than its chunk", {"6"}},
      {"first output malformed", {Reply::Malformed, Reply::Fail},
       "the model's output is not a 1 × 4 × F × T spectrogram", {}},
  };
  for (const auto& c : cases) {
    std::size_t call = 0;
    const tvl::separation::ModelRun run = [&](const float* data, const std::vector<std::int64_t>& shape) {
      const Reply reply = call < c.replies.size() ? c.replies[call] : Reply::Echo;
      ++call;
      if (reply == Reply::Fail) throw std::runtime_error("model run failed");
      Tensor t;
      t.shape = shape;
      // Cuts the time frames from 33 to 2. The data is sized from the altered shape, so the tensor
      // agrees with itself and only its length is wrong for the chunk.
      if (reply == Reply::Short) t.shape[3] = 2;
      // Drops the last dimension, leaving three where four are expected.
      if (reply == Reply::Malformed) t.shape = {shape[0], 4, shape[2]};
      std::size_t n = 1;
      for (auto d : t.shape) n *= d;
      t.data.assign(data, data + n);
      return t;
    };
    std::string error;
    const auto out = tvl::test::capture_output([&] {
      error = tvl::test::error_of([&] { tvl::separation::run_mdx_inference(tone(1300, 0.5), 1300, run, kSmall); });
    });
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(progress_lines(out.out), c.progress) << c.name;
  }
}

TEST(ChunkedInference, LevelAndSubtraction) {
  // An echoing model: the vocals are the mix without its lowest bins, and
  // the instrumental is the mix less compensate × vocals, both at the
  // restored level (0.9 of the input when its peak exceeds 0.9).
  struct Case {
    double amplitude;
    double mix_level;
  };
  // Below, at and above the 0.9 limit; 0.9 itself is not scaled. For 1.8 the mix is scaled by 0.9
  // / 1.8 = 0.5 and then multiplied by the peak 1.8, which leaves 0.9 of the input.
  for (const Case c : {Case{0.5, 1.0}, Case{0.9, 1.0}, Case{1.8, 0.9}}) {
    const std::size_t n = 4000;
    const std::vector<float> audio = tone(n, c.amplitude);
    EchoModel model;
    std::vector<bool> low_bins_zero;
    auto run = [&](const float* data, const std::vector<std::int64_t>& shape) {
      // The layout is batch, plane, frequency, time, so the first 3 × frames values of each of the
      // four planes are the three lowest bins over all frames.
      const std::size_t frames = shape[3], plane = shape[2] * frames;
      bool zero = true;
      for (int p = 0; p < 4; ++p)
        for (std::size_t i = 0; i < 3 * frames; ++i) zero = zero && data[p * plane + i] == 0.0f;
      low_bins_zero.push_back(zero);
      return model.run()(data, shape);
    };
    tvl::separation::SeparatedTracks t;
    tvl::test::capture_output([&] { t = tvl::separation::run_mdx_inference(audio, n, run, kSmall); });
    for (bool z : low_bins_zero) EXPECT_TRUE(z);
    const double peak = c.amplitude > 0.9 ? c.amplitude : 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (int ch = 0; ch < 2; ++ch) {
        const double mix = audio[ch * n + i] * (c.amplitude > 0.9 ? 0.9 / c.amplitude : 1.0) * peak;
        const double v = t.vocals[2 * i + ch];
        ASSERT_NEAR(t.instrumental[2 * i + ch], mix - 1.035 * v, 1e-5) << i;
        ASSERT_NEAR(mix, audio[ch * n + i] * c.mix_level, 1e-5);
      }
    }
  }
}

// One second of audio pads to a single chunk length, 261120, but the step of 195840 still starts a
// second chunk, hence progress of 50 and then 99.
TEST(ChunkedInference, IdentityModelOnOnnxRuntimeGivesBackTheMix) {
  tvl::test::TempDir dir("sep_infer_");
  const std::string path = dir.file("identity.onnx");
  tvl::test::onnx::write_model(path, tvl::test::onnx::scale_graph(1.0f));
  tvl::separation::Session session(path, {});
  EXPECT_EQ(session.providers(), std::vector<std::string>{"CPUExecutionProvider"});
  const tvl::separation::ModelRun run = [&](const float* data, const std::vector<std::int64_t>& shape) {
    return session.run_first_output("input", data, shape);
  };
  const std::size_t n = 44100;
  const std::vector<float> audio = tone(n, 0.5);
  tvl::separation::SeparatedTracks t;
  const auto out = tvl::test::capture_output([&] { t = tvl::separation::run_mdx_inference(audio, n, run, kBuiltIn); });
  EXPECT_EQ(progress_lines(out.out), (std::vector<std::string>{"50", "99", "100"}));
  ASSERT_EQ(t.frames, n);
  double worst = 0;
  for (std::size_t i = 0; i < n; ++i)
    for (int ch = 0; ch < 2; ++ch) {
      // Away from the tone's abrupt start and end.
      if (i > n / 10 && i < n - n / 10)
        worst = std::max(worst, static_cast<double>(std::fabs(t.vocals[2 * i + ch] - audio[ch * n + i])));
      // Holds at the edges too, since the instrumental is derived by subtracting the scaled vocals
      // from the mix, whatever the model returned.
      ASSERT_NEAR(t.instrumental[2 * i + ch] + 1.035f * t.vocals[2 * i + ch], audio[ch * n + i], 1e-5f);
    }
  EXPECT_LT(worst, 1e-3) << "tones far above the three zeroed bins pass the identity model";
}

TEST(ChunkedInference, FixedBatchModelFallsBackToSingleRuns) {
  tvl::test::TempDir dir("sep_infer_");
  const std::string path = dir.file("one.onnx");
  // The graph's batch dimension is fixed at 1 and its other sizes match kSmall, so batches of
  // three are rejected by the runtime itself and only single chunks pass.
  auto graph = tvl::test::onnx::scale_graph(0.5f, 1);
  graph.dim_f = 8;
  graph.dim_t = 33;
  tvl::test::onnx::write_model(path, graph);
  tvl::separation::Session session(path, {});
  int runs = 0;
  const tvl::separation::ModelRun run = [&](const float* data, const std::vector<std::int64_t>& shape) {
    // Counted before the session call, so rejected batches are included in the total.
    ++runs;
    return session.run_first_output("input", data, shape);
  };
  tvl::separation::SeparatedTracks t;
  tvl::test::capture_output([&] { t = tvl::separation::run_mdx_inference(tone(1300, 0.5), 1300, run, kSmall, 3); });
  EXPECT_EQ(runs, 5 + 15);
  // An unknown input name must appear in the error text. The vocals merely serve as a buffer:
  // their 2600 floats cover the 1 × 4 × 8 × 33 = 1056 the shape asks for.
  EXPECT_EQ(tvl::test::error_of([&] { session.run_first_output("wrong", t.vocals.data(), {1, 4, 8, 33}); })
                .find("wrong") != std::string::npos,
            true);
}

TEST(ChunkedInference, UnreadableModelIsARuntimeError) {
  tvl::test::TempDir dir("sep_infer_");
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // session opens the file.
  std::ofstream(dir.file("bad.onnx")) << "not a model";
  const std::string error = tvl::test::error_of([&] { tvl::separation::Session(dir.file("bad.onnx"), {}); });
  EXPECT_NE(error, "<no error>");
  EXPECT_EQ(tvl::separation::available_providers().back(), "CPUExecutionProvider");
}
