#pragma once
// Standard-output protocol and the log tees. Everything the program prints
// goes through these functions (std::cout / std::cerr go through the tees too).
#include <mutex>
#include <string>
#include <string_view>

#include "platform/pyjson.hpp"

namespace tvl::runtime {

// One write of raw text to standard output / standard error (through the tee),
// with the run's secrets redacted (runtime/run_secrets).
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);
// A printed line: the text, then "\n", as two writes (one log record).
void print_line(std::string_view text);
void print_err_line(std::string_view text);
// "[" + local time YYYY-MM-DD HH:MM:SS + "] " + message on stdout; silent in
// local-provider mode.
void debug_log(std::string_view message);
// "[PROGRESS] " + percent, flushed.
void emit_progress(int percent);
// "[PARTIAL] " + the event as JSON on one line, flushed.
void emit_partial(const Json& event, bool ensure_ascii = false);

// Local-provider mode (decided once at start-up).
bool local_provider_mode();
void set_local_provider_mode(bool on);

// The tee that stands in for one standard stream. Outside protocol-only mode
// every write goes to the real stream at once and every non-blank write
// becomes one time-stamped record, appended to the log file in one write
// (encrypted with encrypt_log in the production build). In protocol-only mode
// (local-provider mode) only protocol lines ("[PARTIAL] ", "[PROGRESS] ",
// "__JSON_START__") reach the real stream and no file is opened. Thread-safe:
// the texts of concurrent writes never mix. A failed write to the real
// stream throws std::system_error (after SIGPIPE is ignored, a closed pipe
// reports EPIPE); its record is then not written.
class DualWriter {
 public:
  // Opens `file_path` (owner-only, never through a link) for appending
  // unless protocol_only. A log file that cannot be opened or written costs
  // one warning on standard error for the whole process; the writers then go
  // on without it (log writing never fails an action).
  DualWriter(int original_fd, bool is_prod, std::string file_path, bool protocol_only);
  ~DualWriter();
  DualWriter(const DualWriter&) = delete;
  DualWriter& operator=(const DualWriter&) = delete;

  void write(std::string_view message);
  void flush();
  const std::string& file_path() const { return file_path_; }
  bool protocol_only() const { return protocol_only_; }

 private:
  std::mutex mutex_;
  int original_fd_;
  bool is_prod_;
  std::string file_path_;
  bool protocol_only_;
  bool continue_protocol_line_ = false;
  int file_fd_ = -1;
};

// Start-up: replaces standard output and then standard error by tees (and
// points std::cout, std::cerr and std::clog at them). The log file is
// log_file_prod when is_prod, else log_file_dev. With protocol_only the tees
// write to private copies of descriptors 1 and 2, which are then pointed at
// /dev/null, so that direct writes to them reach nobody.
void install_tees(bool is_prod, const std::string& log_file_prod, const std::string& log_file_dev,
                  bool protocol_only);
// Flushes std::cout / std::cerr and both tees (the process's normal exit).
void flush_tees() noexcept;
// "YYYY-MM-DD HH:MM:SS" in local time.
std::string local_timestamp();

}  // namespace tvl::runtime
