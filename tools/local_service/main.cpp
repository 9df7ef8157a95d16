// The local AI service of the offline dub, on 127.0.0.1.
//
//   local-service --script SCRIPT.json [--port N] [--latency-ms MS]
//
// Prints "listening on http://127.0.0.1:<port>" once it serves (with
// --port 0, the default, the port is chosen by the system) and serves until
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>

#include "local_service/dub_service.hpp"
#include "platform/numbers.hpp"

namespace {

constexpr const char* kUsage = "usage: local-service --script SCRIPT.json [--port N] [--latency-ms MS]\n";

[[noreturn]] void usage_error(const std::string& message) {
  std::cerr << "local-service: " << message << "\n" << kUsage;
  std::exit(2);
}

long long whole_number(const std::string& option, const std::string& value, long long max) {
  const std::optional<long long> n = tvl::num::parse_py_int(value);
  if (!n || *n < 0 || *n > max) usage_error(option + " takes a whole number from 0 to " + std::to_string(max));
  return *n;
}

struct Arguments {
  std::string script;
  int port = 0;
  tvl::tools::ServiceOptions options;
};

Arguments parse(int argc, char** argv) {
  Arguments a;
  for (int i = 1; i < argc; ++i) {
    const std::string name = argv[i];
    if (name == "-h" || name == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) usage_error(name + " needs a value");
    const std::string value = argv[++i];
    if (name == "--script") {
      a.script = value;
    } else if (name == "--port") {
      a.port = static_cast<int>(whole_number(name, value, 65535));
    } else if (name == "--latency-ms") {
      a.options.latency = std::chrono::milliseconds(whole_number(name, value, 600000));
    } else {
      usage_error("unknown option " + name);
    }
  }
  if (a.script.empty()) usage_error("--script is required");
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  Arguments args = parse(argc, argv);
  try {
    args.options.script = tvl::tools::read_script(args.script);
  } catch (const std::exception& e) {
    std::cerr << "local-service: " << e.what() << "\n";
    return 2;
  }
  // The signals are taken by sigwait below, not by a handler.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  tvl::tools::DubService service(std::move(args.options));
  try {
    service.start(args.port);
  } catch (const std::exception& e) {
    std::cerr << "local-service: " << e.what() << "\n";
    return 1;
  }
  std::cout << "listening on " << service.base_url() << std::endl;
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  service.stop();
  return 0;
}
