/*
 * Runs indexed tasks on helper threads plus the caller, sharing two atomics: `next` hands out
 * indexes and `first_failed` holds the lowest one that threw.
 */
#include "platform/ordered_tasks.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace tvl::tasks {

std::optional<OrderedTaskFailure> run_ordered_tasks(std::size_t count, std::int64_t threads,
                                                    const std::function<void(std::size_t)>& task) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> first_failed{count};
  std::mutex mutex;
  std::optional<OrderedTaskFailure> failure;

  auto worker = [&] {
    for (;;) {
      const std::size_t i = next.fetch_add(1);
      // An index below the failure still runs, since it may fail too and then be the one to
      // report.
      if (i >= count || i > first_failed.load()) return;
      try {
        task(i);
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex);
        // If task 5 throws before task 3 does, 3 replaces it.
        if (!failure || i < failure->index) failure = OrderedTaskFailure{i, std::current_exception()};
        std::size_t seen = first_failed.load();
        while (i < seen && !first_failed.compare_exchange_weak(seen, i)) {
        }
      }
    }
  };

  // 3 threads for 10 tasks gives 2 helpers. Zero tasks are handled apart because clamp needs low
  // <= high.
  const std::size_t helpers =
      count == 0 ? 0 : static_cast<std::size_t>(std::clamp<std::int64_t>(threads, 1, static_cast<std::int64_t>(count))) - 1;
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  try {
    for (std::size_t t = 0; t < helpers; ++t) pool.emplace_back(worker);
  } catch (...) {
    // Fewer threads than asked for: the ones started and this one carry on.
  }
  worker();
  for (std::thread& t : pool) t.join();
  return failure;
}

}  // namespace tvl::tasks
