// Developer tool: prints the records of an encrypted log file.
//
//   tovalin-decrypt-log --key-file KEYFILE [LOGFILE...]
//
// KEYFILE holds the 32-byte log key as 64 hex digits (a build directory keeps
// its key in log_key.hex); without LOGFILE the lines are read from standard
// input. Every line of the log becomes its record, or "[DECRYPT_ERROR] ..."
// when it cannot be read back.
#include <iostream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "runtime/crypt_logger.hpp"
#include "runtime/log_tee.hpp"

namespace {

int usage(const char* prog) {
  tvl::runtime::write_stderr(std::string("usage: ") + prog + " --key-file KEYFILE [LOGFILE...]\n");
  return 2;
}

void decrypt_text(const std::string& key, const std::string& content) {
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string line = content.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) tvl::runtime::print_line(tvl::runtime::decrypt_log_with(key, line));
    start = end + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string key_file;
  std::vector<std::string> logs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--key-file" && i + 1 < argc) {
      key_file = argv[++i];
    } else if (a.rfind("--key-file=", 0) == 0) {
      key_file = a.substr(11);
    } else if (a == "-h" || a == "--help") {
      usage(argv[0]);
      return 0;
    } else if (!a.empty() && a[0] == '-') {
      return usage(argv[0]);
    } else {
      logs.push_back(a);
    }
  }
  if (key_file.empty()) return usage(argv[0]);
  try {
    std::string key = tvl::runtime::parse_log_key_hex(tvl::fs::read_file(key_file));
    if (logs.empty()) {
      std::string content((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
      decrypt_text(key, content);
    }
    for (const auto& path : logs) decrypt_text(key, tvl::fs::read_file(path));
  } catch (const std::exception& e) {
    tvl::runtime::write_stderr(std::string("tovalin-decrypt-log: ") + e.what() + "\n");
    return 1;
  }
  return 0;
}
