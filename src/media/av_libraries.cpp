// The FFmpeg libraries of the in-process decode: their loading, whether a
// tool's executable is their build, and the opening of an input.
#include "media/av_libraries.hpp"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "media/audio_decode.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"

namespace tvl::media {
namespace detail {
namespace {

Libraries g_libraries;

const char* const kLibraries[] = {"avutil", "swresample", "avcodec", "avformat", "avfilter"};

std::vector<std::string> library_sonames() {
  return {"libavutil.so." + std::to_string(LIBAVUTIL_VERSION_MAJOR),
          "libswresample.so." + std::to_string(LIBSWRESAMPLE_VERSION_MAJOR),
          "libavcodec.so." + std::to_string(LIBAVCODEC_VERSION_MAJOR),
          "libavformat.so." + std::to_string(LIBAVFORMAT_VERSION_MAJOR),
          "libavfilter.so." + std::to_string(LIBAVFILTER_VERSION_MAJOR)};
}

// Opens the five libraries of the major versions the headers name and takes
// every function; false when any is missing.
bool load_libraries() {
  const std::vector<std::string> sonames = library_sonames();
  std::map<std::string, void*> handles;
  for (std::size_t i = 0; i < sonames.size(); ++i) {
    void* handle = ::dlopen(sonames[i].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return false;
    handles[kLibraries[i]] = handle;
  }
  Libraries loaded;
  bool complete = true;
#define TVL_FFMPEG_LOAD(lib, fn)                                                 \
  loaded.fn = reinterpret_cast<decltype(&::fn)>(::dlsym(handles.at(#lib), #fn)); \
  complete = complete && loaded.fn != nullptr;
  TVL_FFMPEG_FUNCTIONS(TVL_FFMPEG_LOAD)
#undef TVL_FFMPEG_LOAD
  if (!complete) return false;
  g_libraries = loaded;
  // The libraries stay silent: every failure here only means "ask the tool".
  g_libraries.av_log_set_level(AV_LOG_QUIET);
  return true;
}

}  // namespace

// The one loading of the libraries (on a thread of its own, started by the
// first caller); it ends before the process does.
const std::shared_future<bool>& library_loading() {
  static const std::shared_future<bool> loading = std::async(std::launch::async, [] {
                                                    try {
                                                      return load_libraries();
                                                    } catch (...) {
                                                      return false;
                                                    }
                                                  }).share();
  return loading;
}

// Whether the libraries are loaded (waits for the loading).
bool libraries_loaded() { return library_loading().get(); }

// The loaded functions; only called once libraries_loaded() said yes.
const Libraries& av() { return g_libraries; }

namespace {

// ---- Which tool these libraries stand for ---------------------------------

// The file that starting `executable` runs: the first candidate of
// execvp's search that is an executable regular file.
std::optional<std::string> started_file(const std::string& executable) {
  for (const std::string& candidate : proc::exec_candidates(executable)) {
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return std::nullopt;
}

bool holds(const std::string& bytes, const std::string& piece) { return bytes.find(piece) != std::string::npos; }

// The program is the `tool` of this build: a dynamically linked program
// named `tool`, built from this version with this configuration, against
// the same major versions of the five libraries (which the dynamic loader
// then finds for it as it found them for us). Reading the file costs far
// less than starting it.
bool program_of_this_build(const std::string& file, const std::string& tool) {
  constexpr std::size_t kMostBytes = 64u << 20;
  const std::string bytes = fs::read_file(file, kMostBytes);
  if (bytes.size() >= kMostBytes || bytes.rfind("\x7f"
                                                "ELF",
                                                0) != 0)
    return false;
  if (!holds(bytes, std::string(1, '\0') + tool + std::string(1, '\0'))) return false;
  for (const std::string& soname : library_sonames()) {
    if (!holds(bytes, soname)) return false;
  }
  return libraries_loaded() && holds(bytes, av().av_version_info()) && holds(bytes, av().avutil_configuration());
}

}  // namespace

// The input as both tools open it (with their default demuxer options):
// its header read, no packet yet. The path comes through the file layer's
// door in (what it refuses throws, and the tools then answer it).
Input open_demuxer(const std::string& path) {
  const std::string input = fs::checked_input_path(path);
  AVDictionary* options = nullptr;
  av().av_dict_set(&options, "scan_all_pmts", "1", AV_DICT_DONT_OVERWRITE);
  AVFormatContext* ctx = nullptr;
  const int opened = av().avformat_open_input(&ctx, input.c_str(), nullptr, &options);
  av().av_dict_free(&options);
  if (opened < 0) return nullptr;
  return Input(ctx);
}

// ... and with the stream information both tools gather before reading.
Input open_input(const std::string& path) {
  Input input = open_demuxer(path);
  if (!input || av().avformat_find_stream_info(input.get(), nullptr) < 0) return nullptr;
  return input;
}

}  // namespace detail

void load_libraries_ahead() noexcept {
  try {
    detail::library_loading();
  } catch (...) {
    // No thread to spare now: the first conversion tries again.
  }
}

bool same_library_build(const std::string& executable, const std::string& tool) {
  static std::mutex mutex;
  static std::map<std::string, bool> known;
  std::lock_guard<std::mutex> lock(mutex);
  const std::string key = tool + '\n' + executable;
  const auto it = known.find(key);
  if (it != known.end()) return it->second;
  bool same = false;
  try {
    const std::optional<std::string> file = detail::started_file(executable);
    same = file && detail::program_of_this_build(*file, tool);
  } catch (const std::exception&) {
    same = false;
  }
  known.emplace(key, same);
  return same;
}

}  // namespace tvl::media
