/*
 * Runs one accept thread that gives each connection its own answering thread, or closes it at once
 * in Close mode. The waits are short and look at a shared stopping flag each time round, which is
 * how stop() ends them. Answering threads leave their descriptors open; stop() closes them after
 * joining the threads, so no thread is left using a descriptor number that has been given away.
 */
#include "support/raw_listener.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <stdexcept>

namespace tvl::test {
namespace {

// One lock for all listeners in the process; it guards open_fds_, which the accept thread fills
// and stop() empties.
std::mutex g_fds_mutex;

void write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A send may take only part of the bytes, so the loop goes on from `done`. MSG_NOSIGNAL makes
    // a vanished peer an error return instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Reads until the end of the request head (or the peer goes away).
void read_head(int fd, const std::atomic<bool>& stopping) {
  std::string seen;
  char buf[4096];
  // Searching all of `seen` finds a blank line split across two reads.
  while (!stopping.load() && seen.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return;
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

RawListener::RawListener(RawScript script) : script_(std::move(script)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  addr.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

RawListener::~RawListener() { stop(); }

std::string RawListener::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void RawListener::serve() {
  while (!stopping_.load()) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    if (script_.mode == RawScript::Mode::Close) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(g_fds_mutex);
      open_fds_.push_back(fd);
    }
    peers_.emplace_back([this, fd] { answer(fd); });
  }
}

void RawListener::answer(int fd) {
  if (script_.mode == RawScript::Mode::Send) {
    read_head(fd, stopping_);
    write_all(fd, script_.first);
    auto until = std::chrono::steady_clock::now() + script_.pause;
    while (!stopping_.load() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!stopping_.load()) write_all(fd, script_.second);
  }
  // Hold the connection open, silent, until stopped.
  while (!stopping_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

void RawListener::stop() {
  // The exchange lets the destructor call this again after an explicit stop().
  if (stopping_.exchange(true)) return;
  // The accept thread is joined first, because it is the one that adds to peers_.
  if (thread_.joinable()) thread_.join();
  for (auto& t : peers_) {
    if (t.joinable()) t.join();
  }
  std::lock_guard<std::mutex> lock(g_fds_mutex);
  for (int fd : open_fds_) ::close(fd);
  open_fds_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  listen_fd_ = -1;
}

}  // namespace tvl::test
