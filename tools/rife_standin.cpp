// A stand-in for the outside frame interpolator, for tests only (built with
// the tests, never installed). It takes the interpolator's command line,
//   -i <input folder> -o <output folder> -n <frames> -j <a:b:c> -f <%0Nd.png>
//   -m <model folder> [-g <gpu>] [-u]
// in any order, validates it, and writes exactly the requested number of
// frames, each a byte copy of the source frame that the visual contract
// takes as the frame's left neighbour (so no image codec is needed).
//
// Faults, chosen by environment variables only:
//   RIFE_STANDIN_ARGV_LOG=<file>     append each command line as one line (arguments tab-separated)
//   RIFE_STANDIN_PROFILES=<k,k,...>  apply the faults below only to these profiles; a profile key is
//                                    the -g value ("auto" without -g) followed by "+u" with -u;
//                                    unset: every profile
//   RIFE_STANDIN_DEVICE_FAIL=1       fail like a broken device (exit 1, no fatal marker)
//   RIFE_STANDIN_FATAL=<text>        print <text> on stderr and exit 1
//   RIFE_STANDIN_FRAME_DELTA=<+1|-1> write one frame too many or too few
//   RIFE_STANDIN_BAD_FRAME=<kind>:<k> replace output frame k (0-based) by a black, white, gray
//                                    (gray-scale gradient) or flat (one colour) picture
//   RIFE_STANDIN_SIZE=<W>x<H>        write every frame as a colour pattern of that size
//   RIFE_STANDIN_SIGNAL=<n>          kill itself with signal n
//   RIFE_STANDIN_SPAM=<n>            print n lines on stdout first
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr const char* kUsage =
    "Usage: rife-ncnn-vulkan -i infolder -o outfolder -n num-frames -j load:proc:save -f %08d.png "
    "-m model-path [-g gpu-id] [-u]\n";

int usage(const std::string& why) {
  std::cerr << "error: " << why << "\n" << kUsage;
  return 1;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool ends_with(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::vector<std::string> png_names(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      const std::string name = e->d_name;
      if (ends_with(name, ".png") && is_file(dir + "/" + name)) names.push_back(name);
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<long long> parse_int(const std::string& s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

bool is_worker_triple(const std::string& s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t colon = s.find(':', start);
    const std::string part = s.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const auto n = parse_int(part);
    if (!n || *n < 1 || part[0] == '-') return false;
    ++parts;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return parts == 3;
}

// The zero-padding width of a "%0Nd.png" pattern, or none.
std::optional<int> pattern_width(const std::string& pattern) {
  if (pattern.size() < 8 || pattern.compare(0, 2, "%0") != 0 || !ends_with(pattern, "d.png")) return std::nullopt;
  const std::string digits = pattern.substr(2, pattern.size() - 2 - 5);
  const auto width = parse_int(digits);
  if (!width || digits[0] == '-' || *width < 1 || *width > 12) return std::nullopt;
  return static_cast<int>(*width);
}

std::string numbered(long long n, int width) {
  std::string digits = std::to_string(n);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
  return digits + ".png";
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool write_file(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body(type, 4);
  body += data;
  out += body;
  put_u32(out, static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

// An 8-bit RGB PNG of `rgb` (width * height * 3 bytes).
std::string encode_png(int width, int height, const std::string& rgb) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(height) * (1 + static_cast<std::size_t>(width) * 3));
  for (int y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(rgb, static_cast<std::size_t>(y) * width * 3, static_cast<std::size_t>(width) * 3);
  }
  uLongf size = ::compressBound(static_cast<uLong>(raw.size()));
  std::string packed(size, '\0');
  ::compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
  packed.resize(size);
  std::string png("\x89PNG\r\n\x1a\n", 8);
  std::string header;
  put_u32(header, static_cast<std::uint32_t>(width));
  put_u32(header, static_cast<std::uint32_t>(height));
  header += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB, no interlace
  put_chunk(png, "IHDR", header);
  put_chunk(png, "IDAT", packed);
  put_chunk(png, "IEND", "");
  return png;
}

// Width and height from a PNG's header; none when it is no PNG.
std::optional<std::pair<int, int>> png_size(const std::string& png) {
  if (png.size() < 24 || png.compare(12, 4, "IHDR") != 0) return std::nullopt;
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return static_cast<int>(v);
  };
  return std::make_pair(u32(16), u32(20));
}

std::string picture(const std::string& kind, int width, int height) {
  std::string rgb(static_cast<std::size_t>(width) * height * 3, '\0');
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      unsigned char* p = reinterpret_cast<unsigned char*>(&rgb[(static_cast<std::size_t>(y) * width + x) * 3]);
      if (kind == "white") {
        p[0] = p[1] = p[2] = 255;
      } else if (kind == "gray") {
        p[0] = p[1] = p[2] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
      } else if (kind == "flat") {
        p[0] = 180, p[1] = 90, p[2] = 40;
      } else if (kind == "pattern") {
        p[0] = static_cast<unsigned char>(x * 255 / std::max(1, width - 1));
        p[1] = static_cast<unsigned char>(y * 255 / std::max(1, height - 1));
        p[2] = 128;
      }  // black stays zero
    }
  }
  return encode_png(width, height, rgb);
}

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

bool profile_selected(const std::string& key) {
  const std::string list = env("RIFE_STANDIN_PROFILES");
  if (list.empty()) return true;
  std::stringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) {
    if (item == key) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (const std::string log = env("RIFE_STANDIN_ARGV_LOG"); !log.empty()) {
    std::ofstream out(log, std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? "\t" : "") << args[i];
    out << "\n";
  }

  std::string input, output, count_text, workers, pattern, model, gpu;
  bool uhd = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-u") {
      uhd = true;
      continue;
    }
    std::string* target = a == "-i" ? &input : a == "-o" ? &output : a == "-n" ? &count_text
                        : a == "-j" ? &workers : a == "-f" ? &pattern : a == "-m" ? &model
                        : a == "-g" ? &gpu : nullptr;
    if (target == nullptr) return usage("unknown argument " + a);
    if (i + 1 >= args.size()) return usage("missing value of " + a);
    *target = args[++i];
  }
  const std::vector<std::string> sources = png_names(input);
  if (input.empty() || sources.empty()) return usage("input folder holds no PNG image");
  if (output.empty() || !is_dir(output)) return usage("output folder does not exist");
  const auto count = parse_int(count_text);
  if (!count || *count < 1) return usage("-n must be a whole number of at least 1");
  if (!is_worker_triple(workers)) return usage("-j must be load:proc:save");
  const auto width = pattern_width(pattern);
  if (!width) return usage("-f must be %0Nd.png");
  if (model.empty() || !is_file(model + "/flownet.param") || !is_file(model + "/flownet.bin")) {
    return usage("model folder lacks flownet.param / flownet.bin");
  }
  if (!gpu.empty()) {
    const auto id = parse_int(gpu);
    if (!id || *id < -1) return usage("-g must be -1 or a GPU index");
  }

  const std::string key = (gpu.empty() ? std::string("auto") : gpu) + (uhd ? "+u" : "");
  const bool faults = profile_selected(key);
  if (faults) {
    if (const auto spam = parse_int(env("RIFE_STANDIN_SPAM"))) {
      for (long long i = 0; i < *spam; ++i) std::cout << "spam line " << i << " of the interpolator\n";
      std::cout.flush();
    }
    if (const auto sig = parse_int(env("RIFE_STANDIN_SIGNAL"))) ::raise(static_cast<int>(*sig));
    if (const std::string fatal = env("RIFE_STANDIN_FATAL"); !fatal.empty()) {
      std::cerr << fatal << "\n";
      return 1;
    }
    if (!env("RIFE_STANDIN_DEVICE_FAIL").empty()) {
      std::cerr << "[0 Fake GPU]  queueC=0[1]  queueG=0[1]  queueT=0[1]\nvkAllocateMemory failed -2\n";
      return 1;
    }
  }

  long long frames = *count;
  std::string bad_kind;
  long long bad_index = -1;
  std::optional<std::pair<int, int>> other_size;
  if (faults) {
    const std::string delta = env("RIFE_STANDIN_FRAME_DELTA");
    if (delta == "+1") frames += 1;
    if (delta == "-1") frames -= 1;
    const std::string bad = env("RIFE_STANDIN_BAD_FRAME");
    if (const std::size_t colon = bad.find(':'); colon != std::string::npos) {
      bad_kind = bad.substr(0, colon);
      bad_index = parse_int(bad.substr(colon + 1)).value_or(-1);
    }
    const std::string size = env("RIFE_STANDIN_SIZE");
    if (const std::size_t x = size.find('x'); x != std::string::npos) {
      other_size = std::make_pair(static_cast<int>(parse_int(size.substr(0, x)).value_or(16)),
                                  static_cast<int>(parse_int(size.substr(x + 1)).value_or(16)));
    }
  }

  const long long source_count = static_cast<long long>(sources.size());
  std::string cached_name;
  std::string cached;
  for (long long o = 0; o < frames; ++o) {
    const long long left = (*count <= 1 || source_count <= 1) ? 0 : o * (source_count - 1) / (*count - 1);
    const std::string& name = sources[static_cast<std::size_t>(std::min(left, source_count - 1))];
    if (name != cached_name) {
      cached = read_file(input + "/" + name);
      cached_name = name;
    }
    std::string data = cached;
    if (other_size) data = picture("pattern", other_size->first, other_size->second);
    if (o == bad_index) {
      const auto size = png_size(cached).value_or(std::make_pair(16, 16));
      data = picture(bad_kind, size.first, size.second);
    }
    if (!write_file(output + "/" + numbered(o + 1, *width), data)) {
      std::cerr << "cannot write " << output << "\n";
      return 1;
    }
  }
  return 0;
}
