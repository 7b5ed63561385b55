/*
 * Writes the error-output line for a relay task that ended by an exception nobody awaited.
 */
#include "task_log.hpp"

#include <string>

#include <fmt/core.h>

#include "error.hpp"

namespace vc::relay_detail {

void log_task_failure(std::string_view task, std::exception_ptr e) noexcept {
    try {
        log_exception(fmt::format("relay: {} failed", task), e);
    } catch (...) {
        // Reached when building the formatted text throws; a fixed text is logged instead.
        log_exception("relay: a task failed", e);
    }
}

}  // namespace vc::relay_detail
