// Standard-output protocol and the log tees.
#include "runtime/log_tee.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <iostream>
#include <streambuf>
#include <system_error>

#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "runtime/crypt_logger.hpp"
#include "runtime/run_secrets.hpp"

namespace tvl::runtime {
namespace {

std::atomic<bool> g_local_mode{false};
std::atomic<DualWriter*> g_stdout_tee{nullptr};
std::atomic<DualWriter*> g_stderr_tee{nullptr};

// Python's `not text.strip()`: empty or whitespace only (Unicode whitespace).
bool is_blank(std::string_view s) { return text::strip(s).empty(); }

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The standard streams' own buffers, from before install_tees.
std::streambuf* g_cout_orig = nullptr;
std::streambuf* g_cerr_orig = nullptr;
std::streambuf* g_clog_orig = nullptr;

// std::cout / std::cerr forward to the tees. Each thread collects its own
// pending text; the streams are unit-buffered, so every insertion is handed on
// as one write when it completes.
class TeeStreambuf : public std::streambuf {
 public:
  explicit TeeStreambuf(bool err) : err_(err) {}
  // The streams outlive this file's objects (the last std::ios_base::Init
  // flushes them at exit): hand them their own buffers back.
  ~TeeStreambuf() override {
    if (std::cout.rdbuf() == this) std::cout.rdbuf(g_cout_orig);
    if (std::cerr.rdbuf() == this) std::cerr.rdbuf(g_cerr_orig);
    if (std::clog.rdbuf() == this) std::clog.rdbuf(g_clog_orig);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending().push_back(static_cast<char>(c));
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending().append(s, static_cast<std::size_t>(n));
    return n;
  }
  int sync() override {
    std::string text;
    text.swap(pending());
    if (text.empty()) return 0;
    try {
      if (err_)
        write_stderr(text);
      else
        write_stdout(text);
    } catch (...) {
      return -1;
    }
    return 0;
  }

 private:
  std::string& pending() {
    thread_local std::string out_buf;
    thread_local std::string err_buf;
    return err_ ? err_buf : out_buf;
  }
  bool err_;
};

// A close-on-exec copy of `fd` for a tee, with `fd` itself pointed at
// /dev/null; `fd` unchanged when it cannot be copied.
int private_copy(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return fd;
  int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, fd) < 0) {
    if (null_fd >= 0) ::close(null_fd);
    ::close(copy);
    return fd;
  }
  ::close(null_fd);
  return copy;
}

TeeStreambuf g_cout_buf(false);
TeeStreambuf g_cerr_buf(true);

}  // namespace

namespace {

// Set with the first warning about the log file: one per process.
std::atomic<bool> g_log_file_warned{false};
// Where the one warning goes: the real standard error.
std::atomic<int> g_warning_fd{STDERR_FILENO};

void give_up_log_file(int err, const std::string& path) {
  if (g_log_file_warned.exchange(true)) return;
  const std::string warning = "Warning: cannot write the log file " + text::py_repr(path) + " (" +
                              std::strerror(err) + "); going on without it.\n";
  try {
    fs::write_all(g_warning_fd.load(), warning);
  } catch (...) {
  }
}

}  // namespace

std::string local_timestamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

DualWriter::DualWriter(int original_fd, bool is_prod, std::string file_path, bool protocol_only)
    : original_fd_(original_fd),
      is_prod_(is_prod),
      file_path_(std::move(file_path)),
      protocol_only_(protocol_only) {
  if (!protocol_only_) {
    // Owner-only (records hold results, cue texts and paths); a link in its
    // place is refused.
    file_fd_ = ::open(file_path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (file_fd_ < 0) give_up_log_file(errno, file_path_);
  }
}

DualWriter::~DualWriter() {
  if (file_fd_ >= 0) ::close(file_fd_);
}

void DualWriter::write(std::string_view message) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (protocol_only_) {
    std::string_view stripped = message;
    while (!stripped.empty() && (stripped.front() == '\r' || stripped.front() == '\n'))
      stripped.remove_prefix(1);
    bool allowed = starts_with(stripped, "[PARTIAL] ") || starts_with(stripped, "[PROGRESS] ") ||
                   starts_with(stripped, "__JSON_START__") || continue_protocol_line_;
    bool passes = allowed && !message.empty();
    // The state moves on only once the text is out: a write that fails
    // leaves it as it was.
    if (passes) fs::write_all(original_fd_, message);
    continue_protocol_line_ = passes && message.back() != '\n';
    return;
  }
  if (!message.empty()) fs::write_all(original_fd_, message);
  if (message.empty() || is_blank(message)) return;
  std::string record = "[" + local_timestamp() + "] ";
  record.append(message);
  std::string line;
  if (is_prod_) {
    line = encrypt_log(record);
    line.push_back('\n');
  } else {
    line = std::move(record);
    if (line.back() != '\n') line.push_back('\n');
  }
  // One write per record on an O_APPEND descriptor: records of threads and
  // processes sharing the file never mix. A log that cannot be written never
  // fails the action: the first failure is reported once, and the run goes
  // on without the file.
  if (file_fd_ < 0) return;
  try {
    fs::write_all(file_fd_, line);
  } catch (const std::system_error& e) {
    ::close(file_fd_);
    file_fd_ = -1;
    give_up_log_file(e.code().value(), file_path_);
  }
}

void DualWriter::flush() {
  // Both descriptors are unbuffered: every write already reached them.
  std::lock_guard<std::mutex> lock(mutex_);
}

void install_tees(bool is_prod, const std::string& log_file_prod, const std::string& log_file_dev,
                  bool protocol_only) {
  const std::string& path = is_prod ? log_file_prod : log_file_dev;
  int out_fd = STDOUT_FILENO;
  int err_fd = STDERR_FILENO;
  if (protocol_only) {
    // Only protocol lines may reach the front end, also from code that writes
    // to descriptors 1 and 2 directly (libraries): the tees keep private
    // copies of the real streams and the descriptors themselves go to
    // /dev/null. A stream that cannot be copied (closed) stays as it is.
    out_fd = private_copy(STDOUT_FILENO);
    err_fd = private_copy(STDERR_FILENO);
  }
  g_warning_fd.store(err_fd);
  // The tees live until the process ends.
  auto* out = new DualWriter(out_fd, is_prod, path, protocol_only);
  g_stdout_tee.store(out);
  auto* err = new DualWriter(err_fd, is_prod, path, protocol_only);
  g_stderr_tee.store(err);
  // Children whose output is inherited write through the tees as well.
  proc::set_inherited_output_sinks(write_stdout, write_stderr);
  std::cout.flush();
  std::cerr.flush();
  std::streambuf* cout_prev = std::cout.rdbuf(&g_cout_buf);
  std::streambuf* cerr_prev = std::cerr.rdbuf(&g_cerr_buf);
  std::streambuf* clog_prev = std::clog.rdbuf(&g_cerr_buf);
  if (cout_prev != &g_cout_buf) g_cout_orig = cout_prev;
  if (cerr_prev != &g_cerr_buf) g_cerr_orig = cerr_prev;
  if (clog_prev != &g_cerr_buf) g_clog_orig = clog_prev;
  std::cout.setf(std::ios::unitbuf);
  std::cerr.setf(std::ios::unitbuf);
  std::clog.setf(std::ios::unitbuf);
}

void flush_tees() noexcept {
  try {
    std::cout.flush();
    std::cerr.flush();
    std::clog.flush();
    if (DualWriter* t = g_stdout_tee.load()) t->flush();
    if (DualWriter* t = g_stderr_tee.load()) t->flush();
  } catch (...) {
  }
}

void write_stdout(std::string_view text) {
  const std::string shown = redact_run_secrets(text);
  if (DualWriter* t = g_stdout_tee.load()) {
    t->write(shown);
  } else {
    fs::write_all(STDOUT_FILENO, shown);
  }
}

void write_stderr(std::string_view text) {
  const std::string shown = redact_run_secrets(text);
  if (DualWriter* t = g_stderr_tee.load()) {
    t->write(shown);
  } else {
    fs::write_all(STDERR_FILENO, shown);
  }
}

void print_line(std::string_view text) {
  write_stdout(text);
  write_stdout("\n");
}

void print_err_line(std::string_view text) {
  write_stderr(text);
  write_stderr("\n");
}

void debug_log(std::string_view message) {
  if (local_provider_mode()) return;
  std::string line = "[" + local_timestamp() + "] ";
  line.append(message);
  print_line(line);
}

void emit_progress(int percent) { print_line("[PROGRESS] " + std::to_string(percent)); }

void emit_partial(const Json& event, bool ensure_ascii) {
  pyjson::DumpOptions o;
  o.ensure_ascii = ensure_ascii;
  print_line("[PARTIAL] " + pyjson::dumps(event, o));
}

bool local_provider_mode() { return g_local_mode.load(); }
void set_local_provider_mode(bool on) { g_local_mode.store(on); }

}  // namespace tvl::runtime
