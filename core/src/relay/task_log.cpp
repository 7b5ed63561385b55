#include "task_log.hpp"

#include <cstdio>
#include <string>

#include <fmt/core.h>

namespace vc::relay_detail {

void log_task_failure(std::string_view task, std::exception_ptr e) noexcept {
    try {
        std::string what = "an unknown exception";
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        fmt::print(stderr, "relay: {} failed: {}\n", task, what);
        std::fflush(stderr);
    } catch (...) {
        // Out of memory for the line itself: nothing more can be said.
    }
}

}  // namespace vc::relay_detail
