#pragma once
// Small helpers the tests share: error messages, environment variables for
// one scope, output lines, folder listings and WAV files.
#include <sndfile.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tvl::test {

// The what() of the exception `body` throws, "<no error>" when it throws none.
std::string error_of(const std::function<void()>& body);

// Sets (or, with no value, clears) an environment variable for one scope and
// puts the earlier state back on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ScopedEnv(std::string name, const char* value);  // nullptr clears
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The lines of `text`, broken at '\n' only (a final '\n' ends the last line;
// no empty line follows it). Unlike tvl::text::splitlines a '\r' stays in its
// line, so tests see carriage returns exactly as written.
std::vector<std::string> split_lines(const std::string& text);

// The names in `dir`, sorted; none when it does not exist.
std::vector<std::string> files_in(const std::string& dir);

// Whether `dir` holds an entry whose name ends in `suffix`.
bool has_file_with_suffix(const std::string& dir, const std::string& suffix);

// Writes a WAV file (SF_FORMAT_WAV | subtype) of `frames` frames whose
// interleaved sample k is sample(k). Records a test failure when the file
// cannot be created.
void write_wav(const std::string& path, std::int64_t frames, int rate, int channels, int subtype,
               const std::function<float(std::size_t)>& sample);

struct WavData {
  SF_INFO info{};
  std::vector<float> samples;  // interleaved
};
// Reads a whole sound file as floats; records a test failure (and returns no
// samples) when it cannot be opened.
WavData read_wav(const std::string& path);

// The id of a process that has ended (a child started and reaped at once),
// for names that say which process they belong to.
pid_t ended_process_id();

// A child of this test that lives until the object ends: it blocks reading
// a pipe whose write end the object holds, and is reaped on destruction.
// Any user may signal it (kill(pid, 0) succeeds without privileges).
class LivingChild {
 public:
  LivingChild();
  ~LivingChild();
  LivingChild(const LivingChild&) = delete;
  LivingChild& operator=(const LivingChild&) = delete;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int write_end_ = -1;
};

// A named pipe through which a child tells the test how far it has come:
// the child's script opens it (for reading) at that point, which
// open_for_writing() waits for. The write end stays open until
// close_write_end() or the end of the object, so a child reading the pipe
// blocks until then. The pipe lives in a folder of its own.
class Rendezvous {
 public:
  Rendezvous();
  ~Rendezvous();
  Rendezvous(const Rendezvous&) = delete;
  Rendezvous& operator=(const Rendezvous&) = delete;
  const std::string& path() const { return path_; }
  // Returns once the child has opened the pipe.
  void open_for_writing();
  void close_write_end();

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

// A draw of temporary names (fs::NameDraw) that gives `names` in turn and
// then the last one for ever.
std::function<std::string()> names_in_turn(std::vector<std::string> names);

}  // namespace tvl::test
