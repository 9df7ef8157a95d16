/*
 * Keeps a process-wide list of secrets and removes them from text. Adding, clearing and redacting
 * share one mutex, while an atomic flag tells redact_run_secrets() whether the list needs
 * consulting.
 */
#include "runtime/run_secrets.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "platform/text.hpp"

namespace tvl::runtime {
namespace {

std::mutex g_mutex;
std::vector<std::string> g_secrets;
// Lets every write skip the lock while the run has no secret.
std::atomic<bool> g_any{false};

}  // namespace

void add_run_secrets(const std::vector<std::string>& secrets) {
  std::lock_guard<std::mutex> lock(g_mutex);
  for (const auto& secret : secrets) {
    // Too short or already listed: skipped without an error.
    if (secret.size() < MIN_RUN_SECRET_BYTES || std::find(g_secrets.begin(), g_secrets.end(), secret) != g_secrets.end()) continue;
    g_secrets.push_back(secret);
  }
  // Derived from the whole list, so a call that adds nothing leaves earlier secrets active.
  g_any.store(!g_secrets.empty());
}

std::string redact_run_secrets(std::string_view text) {
  std::string out(text);
  if (!g_any.load()) return out;
  std::lock_guard<std::mutex> lock(g_mutex);
  text::redact_secrets(out, g_secrets);
  return out;
}

std::string cut_redacted(std::string_view text, std::size_t max_chars) {
  std::lock_guard<std::mutex> lock(g_mutex);
  return text::cut_redacted(text, max_chars, g_secrets);
}

void clear_run_secrets() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_secrets.clear();
  g_any.store(false);
}

}  // namespace tvl::runtime
