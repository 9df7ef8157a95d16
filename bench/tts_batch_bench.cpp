// Batch synthesis of 40 cues against a loopback stand-in proxy that answers
// every request after 200 ms, with 10 workers. Prints the wall time against
// the ideal: the critical path of the submission schedule (cue k handed over
// k staggers after the first, taken by the first free worker, busy for the
// 200 ms reply), with the 0.3 s staggers and, for the pool alone, without.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "main/tts_requests.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "tts/batch.hpp"

namespace {

constexpr int kCues = 40;
constexpr int kWorkers = 10;
constexpr double kReplySeconds = 0.2;
constexpr double kStagger = 0.3;

// A minimal HTTP/1.1 server on 127.0.0.1: one request per connection, each
// answered after kReplySeconds with the same MP3 body.
class SlowProxy {
 public:
  explicit SlowProxy(std::string body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 64) != 0) std::abort();
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~SlowProxy() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
  }
  int port() const { return port_; }

 private:
  void accept_loop() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::thread([this, c] { serve(c); }).detach();
    }
  }
  void serve(int c) {
    std::string in;
    char buf[65536];
    std::size_t need = std::string::npos;
    while (need == std::string::npos || in.size() < need) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      const auto end = in.find("\r\n\r\n");
      if (need == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const auto at = in.find("Content-Length: ");
        if (at != std::string::npos) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
        need = end + 4 + length;
      }
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(kReplySeconds));
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: audio/mpeg\r\nContent-Length: " +
                              std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
    std::size_t off = 0;
    while (off < reply.size()) {
      const ssize_t n = ::write(c, reply.data() + off, reply.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(c);
  }
  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
};

// When the last reply of the schedule arrives: cue k is submitted at
// k x stagger and taken by the worker that is free first, which is then busy
// for `reply` seconds.
double schedule_critical_path(int cues, int workers, double stagger, double reply) {
  std::vector<double> free_at(static_cast<std::size_t>(workers), 0.0);
  double end = 0;
  for (int k = 0; k < cues; ++k) {
    const auto worker = std::min_element(free_at.begin(), free_at.end());
    *worker = std::max(*worker, k * stagger) + reply;
    end = std::max(end, *worker);
  }
  return end;
}

struct Fixture {
  std::string dir = tvl::fs::make_temp_dir("tvl_tts_bench_");
  std::string reference = dir + "/fixed.wav";
  std::unique_ptr<SlowProxy> proxy;
  Fixture() {
    auto ff = [](std::vector<std::string> args) {
      std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y"};
      argv.insert(argv.end(), args.begin(), args.end());
      if (tvl::proc::run(argv).exit_code != 0) std::abort();
    };
    ff({"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=24000:duration=1", "-ac", "1", "-c:a", "libmp3lame",
        "-b:a", "32k", dir + "/tone.mp3"});
    ff({"-f", "lavfi", "-i", "sine=frequency=300:sample_rate=24000:duration=2", "-ac", "1", "-c:a", "pcm_s16le",
        reference});
    proxy = std::make_unique<SlowProxy>(tvl::fs::read_file(dir + "/tone.mp3"));
    ::setenv("INDEXTTS2_BASE_URL", ("http://127.0.0.1:" + std::to_string(proxy->port()) + "/indextts2").c_str(), 1);
  }
  ~Fixture() {
    proxy.reset();
    tvl::fs::remove_all(dir);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

tvl::tts::BatchRequest batch(bool staggers, int cues = kCues) {
  tvl::tts::BatchRequest r;
  for (int i = 0; i < cues; ++i) {
    r.tasks.push_back(tvl::main::decode_synthesis_task({{"index", i}, {"text", "cue " + std::to_string(i)}}));
  }
  r.output_dir = fixture().dir + "/out";
  r.service = "indextts2";
  r.batch_size = kWorkers;
  r.fixed_reference_audio = fixture().reference;
  if (!staggers) r.sleep = [](double) {};
  return r;
}

// The batch's log and protocol lines go nowhere while it is timed.
double timed_run(bool staggers, int cues = kCues) {
  const int saved = ::dup(STDOUT_FILENO);
  const int null_fd = ::open("/dev/null", O_WRONLY);
  ::dup2(null_fd, STDOUT_FILENO);
  const auto t0 = std::chrono::steady_clock::now();
  const auto records = tvl::tts::run_batch_tts(batch(staggers, cues));
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  ::close(null_fd);
  for (const auto& r : records) {
    if (!r["success"].get<bool>()) std::abort();
  }
  return wall;
}

void BM_BatchWithStaggers(benchmark::State& state) {
  fixture();
  // Each reply is shorter than the stagger: the last submission at 39 x 0.3 s
  // plus its 200 ms reply.
  const double ideal = schedule_critical_path(kCues, kWorkers, kStagger, kReplySeconds);
  double wall = 0;
  for (auto _ : state) wall = timed_run(true);
  state.counters["wall_s"] = wall;
  state.counters["ideal_s"] = ideal;
  state.counters["ratio"] = wall / ideal;
  std::printf("batch of %d cues, %d workers, 200 ms stand-in, 0.3 s staggers: wall %.3f s, ideal (schedule's critical "
              "path) %.3f s, ratio %.3f\n",
              kCues, kWorkers, wall, ideal, wall / ideal);
}

void BM_BatchPoolOnly(benchmark::State& state) {
  fixture();
  const double ideal = schedule_critical_path(kCues, kWorkers, 0.0, kReplySeconds);
  double wall = 0;
  for (auto _ : state) wall = timed_run(false);
  state.counters["wall_s"] = wall;
  state.counters["ideal_s"] = ideal;
  state.counters["ratio"] = wall / ideal;
  // One cue alone costs the 200 ms reply plus its MP3 -> WAV conversion;
  // the pool's own bound is 40 / workers such cues one after another.
  const double one_cue = timed_run(false, 1);
  const double pool_bound = (static_cast<double>(kCues) / kWorkers) * one_cue;
  state.counters["pool_ratio"] = wall / pool_bound;
  std::printf("batch of %d cues, %d workers, 200 ms stand-in, no staggers: wall %.3f s, ideal %.3f s, ratio %.3f "
              "(one cue alone %.3f s; against 40 / workers cues in a row %.3f s: %.3f)\n",
              kCues, kWorkers, wall, ideal, wall / ideal, one_cue, pool_bound, wall / pool_bound);
}

}  // namespace

BENCHMARK(BM_BatchWithStaggers)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BatchPoolOnly)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
