// Provisional plain writers; replaced by the tee implementation.
#include "log_tee.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>

namespace tvl {
namespace {
std::atomic<bool> g_local_mode{false};
void write_fd(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}
}  // namespace

void write_stdout(std::string_view text) { write_fd(1, text); }
void write_stderr(std::string_view text) { write_fd(2, text); }
void print_line(std::string_view text) { write_stdout(text); write_stdout("\n"); }
void print_err_line(std::string_view text) { write_stderr(text); write_stderr("\n"); }
void debug_log(std::string_view message) {
  if (local_provider_mode()) return;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "[%Y-%m-%d %H:%M:%S] ", &tm);
  print_line(std::string(buf) + std::string(message));
}
void emit_progress(int percent) { print_line("[PROGRESS] " + std::to_string(percent)); }
void emit_partial(const Json& event, bool ensure_ascii) {
  pyjson::DumpOptions o;
  o.ensure_ascii = ensure_ascii;
  print_line("[PARTIAL] " + pyjson::dumps(event, o));
}
bool local_provider_mode() { return g_local_mode.load(); }
void set_local_provider_mode(bool on) { g_local_mode.store(on); }
}  // namespace tvl
