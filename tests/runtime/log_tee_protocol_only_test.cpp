// Process-wide tees in local-provider mode: only protocol lines reach the real
// streams, also when code writes to descriptors 1 and 2 directly. This file
// holds a single test because it installs the tees for the whole process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/paths.hpp"
#include "runtime/log_tee.hpp"
#include "support/stdout_capture.hpp"

namespace {

TEST(ProtocolOnlyTees, DirectDescriptorWritesReachNobody) {
  const std::string dir = tvl::fs::make_temp_dir("log_tee_review_");
  struct Write {
    int fd;            // 1 or 2: written to the descriptor itself
    std::string text;  // else (fd 0): printed through the tees
  };
  const std::vector<Write> writes = {
      {1, "raw stdout from a library\n"},
      {2, "raw stderr from a library\n"},
      {0, "[PROGRESS] 10"},
      {1, "[PROGRESS] 11\n"},  // even a protocol prefix: it bypassed the filter
      {0, "plain log line"},
  };
  auto captured = tvl::test::capture_output([&] {
    tvl::runtime::install_tees(false, dir + "/backend.dat", dir + "/backend.log", true);
    for (const auto& w : writes) {
      if (w.fd == 0) {
        tvl::runtime::print_line(w.text);
      } else {
        ASSERT_EQ(::write(w.fd, w.text.data(), w.text.size()),
                  static_cast<ssize_t>(w.text.size()));
      }
    }
    std::cerr << "[PROGRESS] 12" << std::endl;  // the error tee lets protocol lines out
    std::cerr << "Traceback (most recent call last):" << std::endl;
    tvl::runtime::flush_tees();
  });
  EXPECT_EQ(captured.out, "[PROGRESS] 10\n");
  EXPECT_EQ(captured.err, "[PROGRESS] 12\n");
  EXPECT_FALSE(tvl::paths::exists(dir + "/backend.log"));
  EXPECT_FALSE(tvl::paths::exists(dir + "/backend.dat"));
  tvl::fs::remove_all(dir);
}

}  // namespace
