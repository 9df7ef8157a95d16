#pragma once
// A raw TCP stand-in on 127.0.0.1 (ephemeral port) for transport tests that
// an HTTP server cannot script: a peer that accepts and never answers, one
// that closes at once, or one that sends given bytes with a pause between
// two pieces. It counts every accepted connection, so it also serves as a
// "trap" that no request should ever reach.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace tvl::test {

struct RawScript {
  enum class Mode { Hang, Close, Send } mode = Mode::Hang;
  std::string first;   // Send: written after the request head arrived
  std::chrono::milliseconds pause{0};
  std::string second;  // Send: written after the pause; then the peer hangs until stopped
};

class RawListener {
 public:
  explicit RawListener(RawScript script = {});
  ~RawListener();
  RawListener(const RawListener&) = delete;
  RawListener& operator=(const RawListener&) = delete;

  int port() const { return port_; }
  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::size_t connections() const { return connections_.load(); }
  void stop();

 private:
  void serve();
  void answer(int fd);

  RawScript script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::thread thread_;
  std::vector<std::thread> peers_;
  std::vector<int> open_fds_;
};

}  // namespace tvl::test
