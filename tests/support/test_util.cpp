/*
 * Gives tests guards for environment variables, directory and WAV helpers, and process tools. The
 * WAV functions, LivingChild and Rendezvous report a failed setup call as a test failure instead
 * of throwing, so the two destructors check what was really set up before they release it.
 */
#include "support/test_util.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <utility>

namespace tvl::test {

std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "<no error>";
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Copied before the change below, which may overwrite the text getenv points to. A variable that
  // was unset leaves old_ empty, and the destructor then unsets it again.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) ::setenv(name_.c_str(), value->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

ScopedEnv::ScopedEnv(std::string name, const char* value)
    : ScopedEnv(std::move(name), value ? std::optional<std::string>(value) : std::nullopt) {}

ScopedEnv::~ScopedEnv() {
  if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
  else ::unsetenv(name_.c_str());
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // The text a\n\nb\n gives a, an empty line and b: after the last newline start equals the size,
  // so no extra empty line follows.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::vector<std::string> files_in(const std::string& dir) {
  std::vector<std::string> names;
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool has_file_with_suffix(const std::string& dir, const std::string& suffix) {
  for (const std::string& name : files_in(dir)) {
    // The length test comes first, or the subtraction would wrap for a name shorter than the
    // suffix.
    if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      return true;
  }
  return false;
}

void write_wav(const std::string& path, std::int64_t frames, int rate, int channels, int subtype,
               const std::function<float(std::size_t)>& sample) {
  SF_INFO info{};
  info.samplerate = rate;
  info.channels = channels;
  info.format = SF_FORMAT_WAV | subtype;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    ADD_FAILURE() << path << ": " << sf_strerror(nullptr);
    return;
  }
  std::vector<float> data(static_cast<std::size_t>(frames * channels));
  // i counts interleaved values, not frames: with 2 channels, i = 5 is the second channel of the
  // third frame.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = sample(i);
  sf_writef_float(f, data.data(), frames);
  sf_close(f);
}

WavData read_wav(const std::string& path) {
  WavData w;
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &w.info);
  EXPECT_NE(f, nullptr) << path;
  if (!f) return w;
  w.samples.resize(static_cast<std::size_t>(w.info.frames * w.info.channels));
  sf_readf_float(f, w.samples.data(), w.info.frames);
  sf_close(f);
  return w;
}

LivingChild::LivingChild() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return;
  }
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[1]);
    char byte;
    // Blocks until the parent closes the write end, when read returns 0; only an interrupted read
    // is retried.
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  write_end_ = fds[1];
  if (pid_ < 0) ADD_FAILURE() << "fork: " << std::strerror(errno);
}

LivingChild::~LivingChild() {
  // Closing comes first: it is what ends the child, and waitpid would otherwise keep waiting.
  if (write_end_ >= 0) ::close(write_end_);
  int status = 0;
  if (pid_ > 0) ::waitpid(pid_, &status, 0);
}

Rendezvous::Rendezvous() {
  char dir[] = "/tmp/tvl_rendezvous_XXXXXX";
  if (::mkdtemp(dir) == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  // Set before mkfifo, so that the destructor removes the directory even when the pipe could not
  // be made.
  dir_ = dir;
  path_ = dir_ + "/pipe";
  if (::mkfifo(path_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
}

Rendezvous::~Rendezvous() {
  close_write_end();
  if (dir_.empty()) return;
  ::unlink(path_.c_str());
  ::rmdir(dir_.c_str());
}

void Rendezvous::open_for_writing() {
  // Blocks until the pipe is opened for reading elsewhere.
  fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd_ < 0) ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
}

void Rendezvous::close_write_end() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::function<std::string()> names_in_turn(std::vector<std::string> names) {
  // Shared, so copies of the returned function advance one counter. With two names, the calls give
  // the first, the second, then the second again.
  auto next = std::make_shared<std::size_t>(0);
  return [names = std::move(names), next] {
    const std::string& name = names[std::min(*next, names.size() - 1)];
    ++*next;
    return name;
  };
}

// The child exits at once and is reaped here, so the returned id no longer belongs to it. The
// result is -1 when fork fails.
pid_t ended_process_id() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  if (child > 0) ::waitpid(child, &status, 0);
  return child;
}

}  // namespace tvl::test
