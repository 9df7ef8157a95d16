/*
 * Splits a recording into a vocal and an instrumental WAV and reuses earlier results. A call
 * hashes the input, returns the track pair stored under that key if both files hold data, and
 * otherwise obtains the model and a session, brings the audio to a 44.1 kHz stereo mix, runs
 * inference and writes both tracks. Conversions and tracks are written under temporary names and
 * then moved into place, which is why a size check is enough to recognise a finished file.
 * Separators in one process share a session cache that has no lock.
 */
#include "separation/vocal_separation.hpp"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <system_error>
#include <utility>

#include "media/sndfile_handle.hpp"
#include "media/tools.hpp"
#include "runtime/log_tee.hpp"
#include "platform/crypto.hpp"
#include "platform/error_text.hpp"
#include "platform/errors.hpp"
#include "platform/fs.hpp"
#include "platform/numbers.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "separation/mdx_inference.hpp"
#include "separation/stft.hpp"
#include "separation/vocal_model.hpp"

namespace tvl::separation {
namespace {

constexpr int kRate = 44100;
// Upper bound on the content that enters a key. Changing it changes the keys of longer files, so
// tracks already stored for them would no longer be found.
constexpr std::size_t kKeyBytes = 1 << 20;

using media::SndFile;

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Python's repr() of a list of texts: ['a', 'b'].
std::string list_repr(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += text::py_repr(items[i]);
  }
  return out + "]";
}

// Takes the error number as an argument so that a caller can save errno before a cleanup call
// overwrites it.
[[noreturn]] void throw_os(int err, const std::string& path) { throw OsError(err, os_error_text(err, path)); }

// ---- Sessions -------------------------------------------------------------

class OrtModel : public LoadedModel {
 public:
  OrtModel(const std::string& path, const SessionSettings& settings) : session_(path, settings) {}
  const std::vector<std::string>& providers() const override { return session_.providers(); }
  // The batch is bound to the model input named "input" and the first output is handed back, so a
  // model file has to fit that layout.
  Tensor run(const float* batch, const std::vector<std::int64_t>& shape) override {
    return session_.run_first_output("input", batch, shape);
  }

 private:
  Session session_;
};

// Copies share one loaded model through the shared_ptr, so a running separation keeps its model
// alive even if the cache is emptied.
struct CachedSession {
  std::shared_ptr<LoadedModel> sess;
  std::vector<std::string> active;
  // True when CoreML was offered and requested; `active` tells what the session really uses.
  bool gpu_ready = false;
};

// Built on first use. The flag in the key keeps a CPU request from receiving a session opened with
// CoreML for the same path.
std::map<std::pair<std::string, bool>, CachedSession>& session_cache() {
  static std::map<std::pair<std::string, bool>, CachedSession> cache;
  return cache;
}

bool has_gpu_provider(const std::vector<std::string>& active) {
  for (const auto& p : active)
    if (p == "CUDAExecutionProvider" || p == "CoreMLExecutionProvider") return true;
  return false;
}

// The provider list stays empty both when the CPU was chosen and when CoreML is not offered, so a
// missing GPU provider is a logged fallback and not an error.
CachedSession create_session(const InferenceRuntime& runtime, const std::string& model_path, bool use_gpu) {
  SessionSettings settings;
  settings.log_severity = 2;
  bool gpu_ready = false;
  if (!use_gpu) {
    runtime::print_line("[VocalSep] 用户选择 CPU 模式，跳过 GPU 检测");
  } else {
    bool offered = false;
    for (const auto& p : runtime.providers())
      if (p == "CoreMLExecutionProvider") offered = true;
    if (offered) {
      settings.providers.push_back({"CoreMLExecutionProvider", {{"MLComputeUnits", "CPUAndGPU"}, {"ModelFormat", "MLProgram"}}});
      gpu_ready = true;
    } else {
      runtime::print_line("[VocalSep] CoreML 不可用，使用 CPU");
    }
  }
  CachedSession cached;
  cached.sess = runtime.open(model_path, settings);
  // The opened session is asked what it runs on, because a requested provider can be left out
  // without an error. The device label of the result rests on this list.
  cached.active = cached.sess->providers();
  cached.gpu_ready = gpu_ready;
  runtime::print_line("[VocalSep] 实际激活的 EP: " + list_repr(cached.active));
  if (use_gpu && gpu_ready && !has_gpu_provider(cached.active))
    runtime::print_line("[VocalSep] ⚠️ 警告：请求 CUDA 但 onnxruntime 静默回退到 CPU！");
  return cached;
}

// The model is opened before the cache is changed, so a failed open throws, leaves no entry behind
// and is tried again by the next call.
CachedSession session_for(const InferenceRuntime& runtime, const std::string& model_path, bool use_gpu) {
  auto& cache = session_cache();
  const auto key = std::make_pair(model_path, use_gpu);
  if (auto it = cache.find(key); it != cache.end()) {
    runtime::print_line("[VocalSep] 复用已缓存 session (EP: " + list_repr(it->second.active) + ")");
    return it->second;
  }
  CachedSession created = create_session(runtime, model_path, use_gpu);
  cache.emplace(key, created);
  return created;
}

// ---- Files ----------------------------------------------------------------

bool non_empty_file(const std::string& path) {
  // A failed stat counts as "no such file", which makes callers produce the file instead of
  // failing here.
  const auto st = fs::stat(path);
  return st && st->size > 0;
}

// The input's last extension in lower case ("" when it has none).
std::string lower_extension(const std::string& path) {
  // Reduced to the base name first, so a dot in a folder name does not count:
  // "/a.b/Talk.final.MP4" gives ".mp4".
  return text::ascii_lower(paths::splitext(paths::basename(path)).second);
}

bool has_non_ascii(const std::string& s) {
  // Read as unsigned char, since with a signed char the bytes of UTF-8 sequences would be negative
  // and would not exceed 127.
  for (unsigned char c : s)
    if (c > 127) return true;
  return false;
}

// Copies `from` onto `to` with its permission bits and times.
void copy_with_times(const std::string& from, const std::string& to) {
  std::error_code ec;
  // Overwriting is required because callers pass a destination that make_temp_file has already
  // created.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) throw_os(ec.value(), from);
  struct stat st {};
  if (::stat(from.c_str(), &st) != 0) throw_os(errno, from);
  // The mask drops the file type bits of st_mode and keeps the permission bits.
  if (::chmod(to.c_str(), st.st_mode & 07777) != 0) throw_os(errno, to);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  // Comes after the copy, since writing the content sets a new modification time.
  if (::utimensat(AT_FDCWD, to.c_str(), times, 0) != 0) throw_os(errno, to);
}

// Renames `from` onto `to`; across file systems through a temporary copy
// beside `to`, renamed over it.
void move_replace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return;
  // Only a move between file systems is worth a copy; other errors are thrown with both paths.
  // errno is saved before building the message can change it.
  if (errno != EXDEV) {
    const int err = errno;
    throw OsError(err, os_error_text(err, from, to));
  }
  // Staging in the target's own folder keeps the second rename within one file system, so `to`
  // does not appear half written.
  const std::string staged = fs::make_temp_file(paths::dirname(paths::abspath(to)), "." + paths::basename(to) + ".", ".tmp");
  try {
    copy_with_times(from, staged);
    if (::rename(staged.c_str(), to.c_str()) != 0) {
      const int err = errno;
      throw OsError(err, os_error_text(err, staged, to));
    }
  } catch (...) {
    fs::remove_file(staged);
    throw;
  }
  // The source goes last, so a failure in the copy or the rename leaves it intact.
  fs::remove_file(from);
}

// ffmpeg -y -i input -ar 44100 -ac 2 -f wav output, output discarded.
void run_conversion(const std::string& input, const std::string& output) {
  // Absolute paths keep a name that begins with a dash from being read as an option. -y is needed
  // because the output already exists as an empty temporary file, and -f wav fixes the format
  // whatever the output is called.
  const std::vector<std::string> argv = media::tool_command(
      media::Tool::Ffmpeg,
      {"-y", "-i", paths::abspath(input), "-ar", "44100", "-ac", "2", "-f", "wav", paths::abspath(output)});
  proc::RunOptions options;
  options.stdout_mode = proc::Output::Discard;
  options.stderr_mode = proc::Output::Discard;
  const proc::RunResult result = media::run_tool(argv, options);
  // With both streams discarded, the exit status is the only sign of failure.
  if (result.exit_code != 0) {
    throw RuntimeError("Command '" + list_repr(argv) + "' returned non-zero exit status " +
                       std::to_string(result.exit_code) + ".");
  }
}

// The input converted to a 44.1 kHz stereo WAV, kept in the output folder
// under the content key and used again by later calls.
std::string converted_input(const std::string& input, const std::string& output_dir, const std::string& key,
                            const std::string& extension) {
  const std::string intermediate = paths::join(output_dir, key + "_pcm.wav");
  // The file gets this name through move_replace once ffmpeg has succeeded, so one with content is
  // reused as it is; an empty one is converted again.
  if (non_empty_file(intermediate)) return intermediate;
  runtime::print_line("[VocalSep] 转换 " + text::one_line(extension) + " → WAV ...");
  // If either path has bytes beyond ASCII, ffmpeg works on temporary files with "tvl_sep_" names
  // and the result is moved to its real name afterwards.
  if (has_non_ascii(input) || has_non_ascii(intermediate)) {
    const std::string in_copy = fs::make_temp_file("", "tvl_sep_", extension);
    // Declared outside the try block and empty until its file exists, so the handler knows whether
    // there is a second file to remove.
    std::string out_copy;
    try {
      out_copy = fs::make_temp_file("", "tvl_sep_", ".wav");
      copy_with_times(input, in_copy);
      run_conversion(in_copy, out_copy);
      move_replace(out_copy, intermediate);
    } catch (...) {
      fs::remove_file(in_copy);
      if (!out_copy.empty()) fs::remove_file(out_copy);
      throw;
    }
    fs::remove_file(in_copy);
    fs::remove_file(out_copy);
    return intermediate;
  }
  // Staged in the output folder itself, so the move that follows is a plain rename.
  const std::string staged = fs::make_temp_file(output_dir, "." + key + "_pcm.", ".wav");
  try {
    run_conversion(input, staged);
    move_replace(staged, intermediate);
  } catch (...) {
    fs::remove_file(staged);
    throw;
  }
  return intermediate;
}

// `frames` counts sample groups, one value per channel, so `samples` holds frames × channels
// values.
struct Audio {
  std::size_t frames = 0;
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;  // interleaved
};

Audio read_audio(const std::string& path) {
  SndFile file(path, SFM_READ);
  Audio audio;
  audio.frames = static_cast<std::size_t>(file.info().frames);
  audio.channels = file.info().channels;
  audio.rate = file.info().samplerate;
  audio.samples.resize(audio.frames * audio.channels);
  const sf_count_t got = sf_readf_float(file.get(), audio.samples.data(), static_cast<sf_count_t>(audio.frames));
  if (got < 0) throw media::SndfileError(file.error_text());
  // The header's count only sizes the buffer; what was decoded decides. If the header promises
  // 1000 stereo frames and 900 arrive, `samples` shrinks from 2000 to 1800 values.
  audio.frames = static_cast<std::size_t>(got);
  audio.samples.resize(audio.frames * audio.channels);
  return audio;
}

// Opens the file without decoding samples, so it is cheap enough to run before deciding on a
// conversion.
int channel_count(const std::string& path) {
  SndFile file(path, SFM_READ);
  return file.info().channels;
}

// Writes frames × 2 samples as 16-bit PCM WAV at 44.1 kHz (clipped, never
// wrapped) under a temporary name beside `path`; returns that name.
std::string write_track_staged(const std::string& path, const std::vector<float>& samples, std::size_t frames) {
  const std::string staged = fs::make_temp_file(paths::dirname(paths::abspath(path)), "." + paths::basename(path) + ".", ".tmp");
  try {
    SF_INFO info{};
    info.samplerate = kRate;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SndFile file(staged, SFM_WRITE, info);
    // Has to precede the write, because it governs how floats beyond full scale become 16-bit
    // values.
    sf_command(file.get(), SFC_SET_CLIPPING, nullptr, SF_TRUE);
    const sf_count_t written = sf_writef_float(file.get(), samples.data(), static_cast<sf_count_t>(frames));
    if (written != static_cast<sf_count_t>(frames)) throw media::SndfileError(file.error_text());
    // Closed here and not left to the destructor, so the file is complete before the caller
    // renames it and a failure still reaches the cleanup below.
    file.close_checked(staged);
  } catch (...) {
    fs::remove_file(staged);
    throw;
  }
  return staged;
}

// Both tracks are fully written before either is moved, so an error while writing leaves the final
// names untouched. If only the first move succeeds on a new key, the lone vocal file counts as a
// miss, since cached_result wants both.
void write_tracks(const std::string& vocal_path, const std::string& instrumental_path, const SeparatedTracks& tracks) {
  const std::string vocal_staged = write_track_staged(vocal_path, tracks.vocals, tracks.frames);
  std::string instrumental_staged;
  try {
    instrumental_staged = write_track_staged(instrumental_path, tracks.instrumental, tracks.frames);
    move_replace(vocal_staged, vocal_path);
    move_replace(instrumental_staged, instrumental_path);
  } catch (...) {
    fs::remove_file(vocal_staged);
    if (!instrumental_staged.empty()) fs::remove_file(instrumental_staged);
    throw;
  }
}

// The recording as the model takes it: 44.1 kHz, 2 × N channel-major.
std::vector<float> model_input(Audio audio, std::size_t& frames) {
  if (audio.rate != kRate) {
    // Multiplied as 64-bit integers before the division, then cut to whole frames: 1000 frames at
    // 48000 Hz give 918.75 and so 918 frames.
    const double exact = static_cast<double>(static_cast<std::int64_t>(audio.frames) * kRate) / audio.rate;
    const std::size_t new_frames = static_cast<std::size_t>(exact);
    audio.samples = fourier_resample(audio.samples, audio.frames, audio.channels, new_frames);
    audio.frames = new_frames;
    runtime::print_line("[VocalSep] 重采样: " + std::to_string(audio.rate) + " → 44100");
  }
  frames = audio.frames;
  // The left channel fills the first half and the right the second: with 3 frames, left takes
  // indexes 0 to 2 and right 3 to 5. A mono input is copied into both halves.
  std::vector<float> mix(2 * frames);
  const int ch = audio.channels;
  for (std::size_t i = 0; i < frames; ++i) {
    mix[i] = audio.samples[i * ch];
    mix[frames + i] = audio.samples[i * ch + (ch == 1 ? 0 : 1)];
  }
  return mix;
}

// `start` comes from the caller, so the elapsed time of a hit includes hashing the input.
std::optional<SeparationResult> cached_result(const std::string& key, const std::string& vocal_path,
                                              const std::string& instrumental_path, double start) {
  if (!non_empty_file(vocal_path) || !non_empty_file(instrumental_path)) return std::nullopt;
  runtime::print_line("[VocalSep] 命中缓存，跳过分离: " + key);
  SeparationResult result;
  result.vocals = vocal_path;
  result.instrumental = instrumental_path;
  result.duration_sec = 0;
  // An unreadable header costs only the duration; the hit itself still stands.
  try {
    SndFile file(vocal_path, SFM_READ);
    if (file.info().samplerate > 0)
      result.duration_sec = num::py_round(static_cast<double>(file.info().frames) / file.info().samplerate, 2);
  } catch (const std::exception&) {
  }
  result.device = "CACHE";
  result.elapsed_sec = num::py_round(now_seconds() - start, 2);
  return result;
}

}  // namespace

Json SeparationResult::to_json() const {
  Json out = Json::object();
  out["vocals"] = vocals;
  out["instrumental"] = instrumental;
  out["duration_sec"] = duration_sec;
  out["device"] = device;
  out["elapsed_sec"] = elapsed_sec;
  return out;
}

std::string cache_key(const std::string& path) {
  const auto st = fs::stat(path);
  if (!st) throw_os(errno, path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os(errno, path);
  // The size goes in front so that files with the same first block but different lengths get
  // different keys.
  std::string data = std::to_string(st->size);
  const std::size_t prefix = data.size();
  data.resize(prefix + kKeyBytes);
  std::size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the block is full or the file
  // ends; a read interrupted by a signal is retried.
  while (got < kKeyBytes) {
    const ssize_t n = ::read(fd, data.data() + prefix + got, kKeyBytes - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      throw_os(err, path);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // Cuts off the unused zero bytes of a short file: a 10-byte file is hashed as the text "10" plus
  // its 10 bytes, 12 bytes in all.
  data.resize(prefix + got);
  return crypto::md5_hex(data);
}

// An exact comparison, so callers lower the case first. Any other extension, or none, leads to a
// conversion by ffmpeg.
bool read_directly(const std::string& extension) {
  static const char* const kDirect[] = {".wav", ".flac", ".ogg", ".aiff", ".aif", ".w64", ".rf64"};
  for (const char* e : kDirect)
    if (extension == e) return true;
  return false;
}

// Nothing is loaded here; create_session calls the two functions later, when a session is needed.
InferenceRuntime onnx_runtime() {
  InferenceRuntime runtime;
  runtime.providers = [] { return available_providers(); };
  runtime.open = [](const std::string& path, const SessionSettings& settings) -> std::unique_ptr<LoadedModel> {
    return std::make_unique<OrtModel>(path, settings);
  };
  return runtime;
}

#ifdef TVL_TEST_SEAMS
void clear_session_cache_for_tests() { session_cache().clear(); }
#endif

// ---- The engine -------------------------------------------------------------

namespace {

// The MDX separator: the model of the configuration through the given
// runtime's sessions (kept in the process's session cache).
class MdxSeparator : public VocalSeparator {
 public:
  MdxSeparator(SeparationConfig config, InferenceRuntime runtime, const ModelSource& source)
      : config_(std::move(config)), runtime_(std::move(runtime)), source_(source) {}

  SeparationResult separate(const std::string& input_audio) override;

 private:
  SeparationResult separate_fresh(const std::string& input_audio, const std::string& key,
                                  const std::string& vocal_path, const std::string& instrumental_path,
                                  const std::string& model_dir, double start);

  SeparationConfig config_;
  InferenceRuntime runtime_;
  // A reference and not a copy, so the source must outlive the separator.
  const ModelSource& source_;
};

SeparationResult MdxSeparator::separate(const std::string& input_audio) {
  fs::checked_input_path(input_audio);  // a FIFO or a folder is refused before it is read
  const std::string& output_dir = config_.output_dir;
  // Taken before hashing and provisioning, so the reported time covers the whole call.
  const double start = now_seconds();
  fs::make_dirs(output_dir);
  const std::string model_dir = config_.model_dir.empty() ? default_model_dir() : config_.model_dir;
  fs::make_dirs(model_dir);

  const std::string key = cache_key(input_audio);
  const std::string vocal_path = paths::join(output_dir, key + "_vocals.wav");
  const std::string instrumental_path = paths::join(output_dir, key + "_instrumental.wav");
  if (auto hit = cached_result(key, vocal_path, instrumental_path, start)) return *hit;
  return separate_fresh(input_audio, key, vocal_path, instrumental_path, model_dir, start);
}

SeparationResult MdxSeparator::separate_fresh(const std::string& input_audio, const std::string& key,
                                              const std::string& vocal_path, const std::string& instrumental_path,
                                              const std::string& model_dir, double start) {
  const bool use_gpu = config_.use_gpu;
  runtime::print_line("[VocalSep] 开始人声分离: " + text::one_line(input_audio));
  runtime::print_line(config_.describe());
  // An unknown model name fails here, before a download, a session or a conversion is started.
  const MdxParams params = config_.validate(source_).params;

  const std::string model_path = ensure_model(config_.model_name(), model_dir, source_);
  const CachedSession session = session_for(runtime_, model_path, use_gpu);
  runtime::print_line("[VocalSep] 模型就绪，开始批量推理...");

  const std::string extension = lower_extension(input_audio);
  // Remains the input itself unless a conversion is needed. The channel count is asked only for
  // directly readable extensions, so other files are not opened for it.
  std::string to_read = input_audio;
  // More than two channels go through ffmpeg's down-mix like any other input.
  if (!read_directly(extension) || channel_count(input_audio) > 2)
    to_read = converted_input(input_audio, config_.output_dir, key, extension);
  std::size_t frames = 0;
  // model_input sets `frames` to the count after resampling; `mix` then holds 2 × frames values.
  const std::vector<float> mix = model_input(read_audio(to_read), frames);

  // The lambda holds its own shared_ptr, so the model lives as long as `run` does.
  std::shared_ptr<LoadedModel> model = session.sess;
  const ModelRun run = [model](const float* batch, const std::vector<std::int64_t>& shape) {
    return model->run(batch, shape);
  };
  const SeparatedTracks tracks = run_mdx_inference(mix, frames, run, params);
  write_tracks(vocal_path, instrumental_path, tracks);

  SeparationResult result;
  result.vocals = vocal_path;
  result.instrumental = instrumental_path;
  // Computed from the frames written, at the output rate: 100000 frames / 44100 is 2.2676,
  // reported as 2.27.
  const double duration = num::py_round(static_cast<double>(tracks.frames) / kRate, 2);
  result.duration_sec = duration;
  runtime::print_line("[VocalSep] 分离完成:");
  runtime::print_line("  人声: " + text::one_line(vocal_path));
  runtime::print_line("  伴奏: " + text::one_line(instrumental_path));
  runtime::print_line("  时长: " + num::py_float_repr(duration) + "s");
  // "GPU" needs all three: it was wanted, CoreML was requested, and the session reports a GPU
  // provider. A session that fell back to the CPU is reported as "CPU".
  result.device = use_gpu && session.gpu_ready && has_gpu_provider(session.active) ? "GPU" : "CPU";
  result.elapsed_sec = num::py_round(now_seconds() - start, 2);
  runtime::print_line("  耗时: " + num::py_float_repr(result.elapsed_sec) + "s (" + result.device + ")");
  return result;
}

}  // namespace

std::string SeparationConfig::model_name() const { return model.value_or(kDefaultModel); }

// The returned row lives inside `source`, so it is valid only while that table is unchanged.
const ModelEntry& SeparationConfig::validate(const ModelSource& source) const {
  const std::string name = model_name();
  const auto row = source.models.find(name);
  if (row == source.models.end()) throw RuntimeError("不支持的模型: " + name);
  return row->second;
}

std::string SeparationConfig::describe() const { return "[VocalSep] 模型: " + text::one_line(model_name()); }

std::unique_ptr<VocalSeparator> make_vocal_separator(SeparationConfig config, InferenceRuntime runtime,
                                                     const ModelSource* source) {
  return std::make_unique<MdxSeparator>(std::move(config), std::move(runtime), source ? *source : model_source());
}

// model_dir stays empty, which selects the default folder. The engine is discarded after the call,
// but its session stays in the process cache, so the next call need not load the model again.
SeparationResult separate_vocals(const std::string& input_audio, const std::string& output_dir,
                                 const std::optional<std::string>& model_name, bool use_gpu) {
  SeparationConfig config;
  config.model = model_name;
  config.use_gpu = use_gpu;
  config.output_dir = output_dir;
  return make_vocal_separator(std::move(config))->separate(input_audio);
}

}  // namespace tvl::separation
