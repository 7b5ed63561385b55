#pragma once
// What the relay's tasks that nobody waits for do with an exception that ends them: nothing else
// would ever see it, so the error output gets a line.

#include <exception>
#include <string_view>

namespace vc::relay_detail {

// "relay: <task> failed: <what the exception says>" on the error output.
void log_task_failure(std::string_view task, std::exception_ptr e) noexcept;

// The completion of a task spawned without a waiter: logs the exception that ended it, if any.
struct LogFailure {
    const char* task;
    void operator()(std::exception_ptr e) const noexcept {
        if (e)
            log_task_failure(task, e);
    }
};

}  // namespace vc::relay_detail
