/*
 * Runs 40 tasks, two of which throw, on one thread and then on four, and checks that the failure
 * with the lowest index is the one returned.
 */
#include "platform/ordered_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/errors.hpp"

namespace {

TEST(OrderedTasks, FirstFailureInIndexOrderAndNothingStartedAfterIt) {
  for (std::int64_t threads : {1, 4}) {
    std::vector<std::atomic<int>> ran(40);
    auto failure = tvl::tasks::run_ordered_tasks(40, threads, [&](std::size_t i) {
      ran[i] = 1;
      if (i == 5 || i == 9) throw tvl::RuntimeError("task " + std::to_string(i));
    });
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->index, 5u);
    try {
      std::rethrow_exception(failure->error);
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "task 5");
    }
    for (std::size_t i = 0; i <= 5; ++i) EXPECT_EQ(ran[i], 1) << i;
    if (threads == 1) {
      // Checked for one thread only: with four, later tasks may already be running when task 5
      // throws.
      for (std::size_t i = 6; i < 40; ++i) EXPECT_EQ(ran[i], 0) << i;
    }
  }
  EXPECT_FALSE(tvl::tasks::run_ordered_tasks(0, 4, [](std::size_t) {}));
}

}  // namespace
