#pragma once
// A general ordered task runner: independent tasks run on a few threads, and
// what comes out (the failure raised) is what a sequential loop in index
// order would have given. Callers keep per-task results in slots of their
// own and publish them in index order afterwards.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

namespace tvl::tasks {

// The first failure of run_ordered_tasks in task order.
struct OrderedTaskFailure {
  std::size_t index = 0;
  std::exception_ptr error;
};

// Runs task(0) .. task(count - 1) on up to `threads` threads (the calling
// thread included), claiming tasks in index order, and returns when every
// started task has finished. A task fails by throwing; once one has failed,
// no task after it is started. Returns the failure with the lowest index, so
// the caller can raise what a sequential loop would have raised. When fewer
// threads can be started than asked for, the ones started carry on.
std::optional<OrderedTaskFailure> run_ordered_tasks(std::size_t count, std::int64_t threads,
                                                    const std::function<void(std::size_t)>& task);

}  // namespace tvl::tasks
