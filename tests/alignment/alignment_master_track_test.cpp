/*
 * Checks the writing of prepared cue files into one 16-bit stereo master at the sample positions a
 * timeline plan gives. Helpers build a plan from bare spans, write float cue files through
 * libsndfile and read the master back. The first tests look at single frames around cue borders,
 * gaps and file ends, and at the errors for unusable plans or files. The later ones compare the
 * sample conversion and the complete output bytes with what libsndfile produces, and pin the bytes
 * with hashes. Positions and lengths count frames, so a stereo buffer holds twice as many values.
 */
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/master_track.hpp"
#include "platform/crypto.hpp"
#include "support/media.hpp"
#include "support/test_util.hpp"
#include "timeline/render_timeline.hpp"

namespace al = tvl::alignment;
using tvl::test::error_of;

namespace {

// Places one cue on the master: start and samples both count frames at the master's rate, and
// index is the key under which its file is looked up.
struct CueSpan {
  std::int64_t index;
  std::int64_t start;
  std::int64_t samples;
};

// Fills in the sample positions and leaves the times and video frames at zero, so these plans make
// sense only to code that places audio by samples. The end is exclusive: start 1000 with 50000
// samples ends at 51000, where the next cue may begin.
tvl::timeline::PlannedCue planned(const CueSpan& c) {
  return tvl::timeline::PlannedCue({.index = c.index, .source_start = 0.0, .source_end = 0.0, .source_start_frame = 0,
                          .source_end_frame = 0, .visual_start_frame = 0, .visual_end_frame = 0,
                          .audio_start_frame = 0, .audio_end_frame = 0, .audio_start_sample = c.start,
                          .audio_end_sample = c.start + c.samples, .audio_samples = c.samples,
                          .leading_borrow_frames = 0, .stretch_frames = 0, .text = ""});
}

// Keeps the cues in the order given, which lets a test hand over overlapping ones. The total is
// independent of the cues and may be shorter than they need.
tvl::timeline::TimelinePlan plan_of(const std::vector<CueSpan>& cues, std::int64_t total_samples) {
  std::vector<tvl::timeline::PlannedCue> planned_cues;
  for (const CueSpan& c : cues) planned_cues.push_back(planned(c));
  return tvl::timeline::TimelinePlan({.fps = 30, .sample_rate = 44100, .video_duration = 0.0, .source_total_frames = 0,
                            .chunks = std::vector<tvl::timeline::TimelineChunk>{}, .cues = planned_cues, .total_frames = 0,
                            .total_samples = total_samples, .guard_frames = 2, .max_leading_borrow_frames = 15});
}

// A float WAV whose frame i holds (value + i * step, -(value + i * step)).
std::string cue_file(const tvl::test::TempDir& dir, const std::string& name, std::int64_t frames, float value,
                     int rate = 44100, int channels = 2) {
  const std::string path = dir.file(name);
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  std::vector<float> data(static_cast<std::size_t>(frames * channels));
  for (std::int64_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // The level climbs by 0.001 per frame and starts again after 100 frames. Frame 49999 is
      // therefore value + 0.099, and a shift by a few frames shows up as a different sample. The
      // second channel is negated, so swapped channels show up too.
      const float v = value + static_cast<float>(i % 100) / 1000.0f;
      data[static_cast<std::size_t>(i * channels + c)] = c == 0 ? v : -v;
    }
  }
  sf_writef_float(f, data.data(), frames);
  sf_close(f);
  return path;
}

// Both accessors assume two channels, so the channel count needs its own check before their
// results mean anything.
struct Master {
  SF_INFO info{};
  std::vector<std::int16_t> samples;  // interleaved
  std::int16_t left(std::int64_t frame) const { return samples[static_cast<std::size_t>(2 * frame)]; }
  std::int16_t right(std::int64_t frame) const { return samples[static_cast<std::size_t>(2 * frame + 1)]; }
};

Master read_master(const std::string& path) {
  Master m;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &m.info);
  // EXPECT and an explicit return are used because the ASSERT macros work only in functions
  // returning void. The caller then gets an empty Master with zero frames.
  EXPECT_NE(f, nullptr);
  if (!f) return m;
  m.samples.resize(static_cast<std::size_t>(m.info.frames * m.info.channels));
  sf_readf_short(f, m.samples.data(), m.info.frames);
  sf_close(f);
  return m;
}

// Expected values go through the same converter as the master, so the tests built on it check
// where samples land. The conversion itself is compared with libsndfile separately.
std::int16_t pcm(float x) {
  std::int16_t out;
  al::float_to_pcm16(&x, &out, 1);
  return out;
}

}  // namespace

TEST(MasterTrack, SilenceOnlyAndBackToBack) {
  tvl::test::TempDir dir;
  const std::string out = dir.file("master.wav");
  al::write_master_audio(plan_of({}, 100000), {}, out);
  Master m = read_master(out);
  EXPECT_EQ(m.info.frames, 100000);
  EXPECT_EQ(m.info.channels, 2);
  EXPECT_EQ(m.info.samplerate, 44100);
  EXPECT_EQ(m.info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
  // Two values per frame, all exactly zero.
  EXPECT_EQ(m.samples, std::vector<std::int16_t>(200000, 0));

  const std::string a = cue_file(dir, "a.wav", 50000, 0.25f);
  const std::string b = cue_file(dir, "b.wav", 30000, 0.5f);
  // The first cue ends at 1000 + 50000 = 51000, exactly where the second begins, and this must not
  // count as an overlap.
  al::write_master_audio(plan_of({{0, 1000, 50000}, {1, 51000, 30000}}, 90000), {{0, a}, {1, b}}, out);
  m = read_master(out);
  ASSERT_EQ(m.info.frames, 90000);
  EXPECT_EQ(m.left(999), 0);
  EXPECT_EQ(m.left(1000), pcm(0.25f));
  EXPECT_EQ(m.right(1000), pcm(-0.25f));
  // The last frame of the first cue: 49999 % 100 is 99, hence the added 0.099.
  EXPECT_EQ(m.left(1000 + 49999), pcm(0.25f + 99 / 1000.0f));
  EXPECT_EQ(m.left(51000), pcm(0.5f));
  EXPECT_EQ(m.left(80999), pcm(0.5f + 99 / 1000.0f));
  // The second cue ends at 51000 + 30000 = 81000, so from here to frame 89999 the master is
  // silence.
  EXPECT_EQ(m.left(81000), 0);
  EXPECT_EQ(m.right(89999), 0);
}

TEST(MasterTrack, ShortAndLongFiles) {
  tvl::test::TempDir dir;
  const std::string out = dir.file("master.wav");
  const std::string short_file = cue_file(dir, "short.wav", 900, 0.1f);
  const std::string long_file = cue_file(dir, "long.wav", 1100, 0.2f);
  // The plan decides the length and not the file. The first file is 100 frames short and is filled
  // up with silence, and the second loses its last 100 frames. Indices 3 and 7 show that files are
  // found by cue index and not by their place in the list.
  al::write_master_audio(plan_of({{3, 0, 1000}, {7, 1000, 1000}}, 2500), {{3, short_file}, {7, long_file}}, out);
  const Master m = read_master(out);
  ASSERT_EQ(m.info.frames, 2500);
  EXPECT_EQ(m.left(899), pcm(0.1f + 99 / 1000.0f));
  for (std::int64_t p = 900; p < 1000; ++p) ASSERT_EQ(m.left(p), 0) << p;
  EXPECT_EQ(m.left(1000), pcm(0.2f));
  EXPECT_EQ(m.left(1999), pcm(0.2f + 99 / 1000.0f));
  for (std::int64_t p = 2000; p < 2500; ++p) ASSERT_EQ(m.left(p), 0) << p;
}

TEST(MasterTrack, LongGapsAndFullLength) {
  tvl::test::TempDir dir;
  const std::string out = dir.file("master.wav");
  const std::string a = cue_file(dir, "a.wav", 100000, 0.3f);
  // A gap of 100000 frames, then a cue over two read blocks ending exactly at the end.
  al::write_master_audio(plan_of({{0, 100000, 100000}}, 200000), {{0, a}}, out);
  const Master m = read_master(out);
  ASSERT_EQ(m.info.frames, 200000);
  EXPECT_EQ(m.left(99999), 0);
  EXPECT_EQ(m.left(100000), pcm(0.3f));
  // 44100 % 100 is 0, so this frame has the start level again; a frame lost or doubled earlier in
  // the cue would give another value.
  EXPECT_EQ(m.left(100000 + 44100), pcm(0.3f + (44100 % 100) / 1000.0f));
  EXPECT_EQ(m.right(199999), pcm(-(0.3f + 99 / 1000.0f)));
}

TEST(MasterTrack, Failures) {
  tvl::test::TempDir dir;
  const std::string out = dir.file("master.wav");
  const std::string a = cue_file(dir, "a.wav", 1000, 0.3f);
  // Cue 0 covers frames 0 to 999, so a start at 999 overlaps by a single frame. The later cue is
  // the one named.
  EXPECT_EQ(error_of([&] { al::write_master_audio(plan_of({{0, 0, 1000}, {5, 999, 1000}}, 3000), {{0, a}, {5, a}}, out); }),
            "时间轴音频发生重叠: cue=5");
  // A start before frame 0 lies before the writing position and so gets the same error, even for
  // the first cue.
  EXPECT_EQ(error_of([&] { al::write_master_audio(plan_of({{2, -1, 1000}}, 3000), {{2, a}}, out); }),
            "时间轴音频发生重叠: cue=2");
  const std::string rate = cue_file(dir, "rate.wav", 1000, 0.3f, 48000);
  const std::string mono = cue_file(dir, "mono.wav", 1000, 0.3f, 44100, 1);
  EXPECT_EQ(error_of([&] { al::write_master_audio(plan_of({{4, 0, 1000}}, 3000), {{4, rate}}, out); }),
            "预处理音频格式不一致: cue=4");
  // The fault sits in the second file, so the format is checked for later cues too, and the
  // message names the cue concerned.
  EXPECT_EQ(error_of([&] { al::write_master_audio(plan_of({{0, 0, 10}, {6, 100, 1000}}, 3000), {{0, a}, {6, mono}}, out); }),
            "预处理音频格式不一致: cue=6");
  // 2500 + 1000 = 3500 exceeds the 3000 frames of the plan.
  EXPECT_EQ(error_of([&] { al::write_master_audio(plan_of({{0, 2500, 1000}}, 3000), {{0, a}}, out); }),
            "主音轨超过最终视频时间轴");
  // A cue without a prepared file ends in the exception of a failed map lookup, not in one of the
  // worded errors.
  EXPECT_THROW(al::write_master_audio(plan_of({{9, 0, 10}}, 3000), {{0, a}}, out), std::out_of_range);
  // Only the start of the message is compared, as the rest names a path in the temporary
  // directory.
  EXPECT_EQ(error_of([&] { al::write_master_audio(plan_of({{0, 0, 10}}, 30), {{0, dir.file("missing.wav")}}, out); })
                .rfind("Error opening '", 0),
            0u);
}

TEST(MasterTrack, ConversionMatchesTheAudioLibrary) {
  // Every sample as libsndfile itself turns floats into 16-bit PCM with clipping on.
  std::vector<float> values;
  std::mt19937 rng(3);
  // The range goes beyond full scale on both sides, so many of these values have to be clipped.
  std::uniform_real_distribution<float> wide(-1.6f, 1.6f);
  // 0.001 is about 33 steps of 1/32768, which puts these samples where rounding around zero
  // matters.
  std::uniform_real_distribution<float> tiny(-0.001f, 0.001f);
  for (int i = 0; i < 200000; ++i) values.push_back(wide(rng));
  for (int i = 0; i < 200000; ++i) values.push_back(tiny(rng));
  // Visits each 16-bit level and some beyond both limits. Every k adds the exact level, the point
  // halfway to the next one and the nearest floats on either side, which is where two rounding
  // rules would differ.
  for (int k = -33000; k <= 33000; ++k) {
    const float v = static_cast<float>(k) / 32768.0f;
    values.insert(values.end(), {v, (static_cast<float>(k) + 0.5f) / 32768.0f, std::nextafter(v, 2.0f),
                                 std::nextafter(v, -2.0f)});
  }
  values.insert(values.end(), {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                               -std::numeric_limits<float>::infinity(), 1e30f, -1e30f, 0.0f, -0.0f,
                               std::numeric_limits<float>::denorm_min()});
  tvl::test::TempDir dir;
  const std::string path = dir.file("lib.wav");
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  // Without this setting libsndfile may wrap values beyond full scale instead of clipping them,
  // and the comparison would be meaningless.
  sf_command(f, SFC_SET_CLIPPING, nullptr, SF_TRUE);
  sf_writef_float(f, values.data(), static_cast<sf_count_t>(values.size()));
  sf_close(f);
  SF_INFO rinfo{};
  f = sf_open(path.c_str(), SFM_READ, &rinfo);
  std::vector<std::int16_t> expected(values.size());
  // The file already holds 16-bit samples, so reading them as short converts nothing further.
  sf_readf_short(f, expected.data(), static_cast<sf_count_t>(expected.size()));
  sf_close(f);

  std::vector<std::int16_t> got(values.size());
  al::float_to_pcm16(values.data(), got.data(), values.size());
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // The counter grows for each difference, but only the first four are printed, so a broken
    // conversion does not flood the log with hundreds of thousands of lines.
    if (got[i] != expected[i] && ++mismatches < 5) ADD_FAILURE() << values[i] << ": " << got[i] << " != " << expected[i];
  }
  EXPECT_EQ(mismatches, 0u);
  // Clipping, never wrapping.
  EXPECT_EQ(pcm(1.5f), 32767);
  EXPECT_EQ(pcm(-1.5f), -32768);
}

namespace {

// Deterministic cue content over the whole 16-bit range and past full scale,
// with the special values first.
std::vector<float> pinned_frames(std::int64_t frames, int seed) {
  std::vector<float> data(static_cast<std::size_t>(frames * 2));
  for (std::size_t i = 0; i < data.size(); ++i) {
    // k runs from 0 to 70000, which gives levels from -1.4 to 1.4. The factor 7919 shares no
    // divisor with 70001, so 70001 samples in a row visit each level once. For sample 0 and seed
    // 1, k is 104729 % 70001 = 34728 and the level is -272 / 25000 = -0.01088. The hashes in the
    // test below depend on this formula.
    const std::int64_t k = (static_cast<std::int64_t>(i) * 7919 + seed * 104729) % 70001;
    data[i] = static_cast<float>(k - 35000) / 25000.0f;
  }
  const float special[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                           -std::numeric_limits<float>::infinity(), 1.0f, -1.0f, 1.5f, -1.5f, 0.99999f,
                           -0.0f, std::numeric_limits<float>::denorm_min(), 32767.5f / 32768.0f,
                           -32768.5f / 32768.0f};
  // The special values replace the first twelve samples, that is six frames. The second condition
  // lets a cue with no frames through without writing past the end.
  for (std::size_t i = 0; i < std::size(special) && i < data.size(); ++i) data[i] = special[i];
  return data;
}

std::string pinned_cue(const tvl::test::TempDir& dir, const std::string& name, std::int64_t frames, int seed,
                       int major = SF_FORMAT_WAV, bool with_title = false) {
  const std::string path = dir.file(name);
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = major | SF_FORMAT_FLOAT;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  EXPECT_NE(f, nullptr);
  // Set before the first sample is written, the title adds a chunk to the header, so the samples
  // do not begin at the offset they have in an untitled file.
  if (with_title) sf_set_string(f, SF_STR_TITLE, "cue title");
  const std::vector<float> data = pinned_frames(frames, seed);
  sf_writef_float(f, data.data(), frames);
  sf_close(f);
  return path;
}

// Binary mode keeps the bytes exactly as they are on disk, which a comparison of whole files
// needs.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The master as the audio library itself writes it from the same plan: every
// cue's frames read through the library, converted, written frame by frame.
void reference_master(const tvl::timeline::TimelinePlan& plan, const std::map<std::int64_t, std::string>& prepared,
                      const std::string& path) {
  // Starting from zeros makes gaps, short files and the tail silent without further steps.
  std::vector<std::int16_t> pcm16(static_cast<std::size_t>(plan.total_samples() * 2), 0);
  for (const tvl::timeline::PlannedCue& cue : plan.cues()) {
    SF_INFO info{};
    SNDFILE* f = sf_open(prepared.at(cue.index()).c_str(), SFM_READ, &info);
    ASSERT_NE(f, nullptr);
    std::vector<float> data(static_cast<std::size_t>(cue.audio_samples() * 2));
    // Asks for no more than the cue's length, which cuts long files. A short or truncated file
    // returns fewer frames, and just those are converted.
    const sf_count_t got = sf_readf_float(f, data.data(), cue.audio_samples());
    sf_close(f);
    // Writes straight into the buffer without a bounds check, so a plan given here must keep its
    // cues between 0 and the total.
    al::float_to_pcm16(data.data(), pcm16.data() + cue.audio_start_sample() * 2, static_cast<std::size_t>(got) * 2);
  }
  SF_INFO info{};
  info.samplerate = 44100;
  info.channels = 2;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  ASSERT_NE(f, nullptr);
  sf_writef_short(f, pcm16.data(), plan.total_samples());
  sf_close(f);
}

}  // namespace

TEST(MasterTrack, OutputBytesArePinned) {
  tvl::test::TempDir dir;
  const std::string big = pinned_cue(dir, "big.wav", 100000, 1);
  const std::string short_file = pinned_cue(dir, "short.wav", 900, 2);
  const std::string long_file = pinned_cue(dir, "long.wav", 1100, 3);
  const std::string wavex = pinned_cue(dir, "wavex.wav", 50001, 4, SF_FORMAT_WAVEX);
  const std::string titled = pinned_cue(dir, "titled.wav", 3001, 5, SF_FORMAT_WAV, true);
  const std::string empty = pinned_cue(dir, "empty.wav", 0, 6);
  // A file cut short on disk: its header promises more frames than it holds,
  // and the last frame is incomplete.
  const std::string cut = pinned_cue(dir, "cut.wav", 5000, 7);
  // A stereo float frame takes 8 bytes. Taking 8003 bytes from 5000 frames leaves 3999 whole
  // frames and 5 bytes of another.
  std::filesystem::resize_file(cut, std::filesystem::file_size(cut) - 8 * 1000 - 3);

  struct Case {
    std::vector<CueSpan> cues;
    std::int64_t total;
    std::map<std::int64_t, std::string> prepared;
    std::string sha256;
  };
  // The third case chains the odd files. After the short and the cut file the big one ends at
  // 102007, 100000 silent frames follow, the next two cues meet at 252008, the empty file gives
  // 44100 frames of silence, and the truncated one ends at 305000, well before the total. The last
  // case puts a cue of one frame directly before one of 44101 frames, which ends exactly at 44100
  // + 44101 = 88201.
  const std::vector<Case> cases = {
      {{}, 12345, {}, "22adb35c9bc4b2533d5af0192e7cb823b60ddca00a124b16aa260e23f096f0c4"},
      {{{0, 0, 100000}}, 100000, {{0, big}}, "042311b62b7a3ce30fc643757f48db114b69d7e7409bcd2fd2c9960586b924d7"},
      {{{0, 7, 1000}, {1, 1007, 1000}, {2, 2007, 100000}, {3, 202007, 50001}, {4, 252008, 3001},
        {5, 255009, 44100}, {6, 300000, 5000}},
       400003,
       {{0, short_file}, {1, long_file}, {2, big}, {3, wavex}, {4, titled}, {5, empty}, {6, cut}},
       "78bcd6c46f8dad29249efb5c3ed3041624428935992271fcfd59252dfbb16c12"},
      {{{0, 44099, 1}, {1, 44100, 44101}}, 88201, {{0, long_file}, {1, big}}, "21aa453b0c2a5af2be40f76551ce6191b1f138744ac7357a5e5a7f3beeb557a4"},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    const tvl::timeline::TimelinePlan plan = plan_of(c.cues, c.total);
    const std::string out = dir.file("master_" + std::to_string(k) + ".wav");
    const std::string ref = dir.file("reference_" + std::to_string(k) + ".wav");
    // Written over an older, longer file, which must not leave a trace.
    std::filesystem::copy_file(big, out, std::filesystem::copy_options::overwrite_existing);
    al::write_master_audio(plan, c.prepared, out);
    reference_master(plan, c.prepared, ref);
    // Compared inside EXPECT_TRUE so that a failure prints the case number and not two binary
    // files.
    EXPECT_TRUE(file_bytes(out) == file_bytes(ref)) << "case " << k;
    // A 44-byte header and 4 bytes per frame, so 12345 frames make 49424 bytes. Anything left of
    // the older file would make the size larger.
    EXPECT_EQ(std::filesystem::file_size(out), 44 + 4 * static_cast<std::uintmax_t>(c.total)) << "case " << k;
    // The reference shares the sample converter with the code under test, so a change there would
    // alter both files alike. The fixed hash still notices it.
    EXPECT_EQ(tvl::crypto::sha256_file_hex(out), c.sha256) << "case " << k;
  }

  // A failed write leaves the frames written so far behind a header that
  // counts them: an overlap after silence and one cue, and a cue running past
  // the end (written whole before the failure).
  const std::string failed = dir.file("failed.wav");
  // After 5000 silent frames and cue 0 the position is 5900, so cue 1 at 5500 fails with 5900
  // frames already in the file.
  EXPECT_THROW(al::write_master_audio(plan_of({{0, 5000, 900}, {1, 5500, 10}}, 20000), {{0, short_file}, {1, big}},
                                      failed),
               tvl::RuntimeError);
  EXPECT_EQ(tvl::crypto::sha256_file_hex(failed), "dbb1ca3b265e6d556ff193ca1f5a66601da294e4bae19f3bbbfe8b356725d84d");
  // Cue 1 runs from 60000 to 63001, past the planned 61000.
  EXPECT_THROW(al::write_master_audio(plan_of({{0, 1000, 1100}, {1, 60000, 3001}}, 61000),
                                      {{0, long_file}, {1, titled}}, failed),
               tvl::RuntimeError);
  EXPECT_EQ(tvl::crypto::sha256_file_hex(failed), "3eeacafc587cdf7edbd1d30300d5dd92a44d678a503fa9c92d8ec2c32a6f743e");

  // A new file gets the permissions the audio library gives one.
  const std::string fresh = dir.file("fresh.wav");
  const std::string fresh_ref = dir.file("fresh_reference.wav");
  al::write_master_audio(plan_of({}, 10), {}, fresh);
  reference_master(plan_of({}, 10), {}, fresh_ref);
  // Compared with a file libsndfile has just created, and not with a fixed mode, because the
  // process's umask affects the permissions of new files.
  EXPECT_EQ(std::filesystem::status(fresh).permissions(), std::filesystem::status(fresh_ref).permissions());
}
