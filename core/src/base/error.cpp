/*
 * Builds IoError values from system codes or messages, formats their text, and writes error lines
 * and caught exceptions' descriptions to standard error.
 */
#include "error.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace vc {

IoError IoError::from_errno(int err) {
    return IoError{std::error_code(err, std::system_category()), {}};
}

IoError IoError::from_code(std::error_code ec) {
    return IoError{ec, {}};
}

IoError IoError::invalid_data(std::string message) {
    return IoError{std::make_error_code(std::errc::invalid_argument), std::move(message)};
}

IoError IoError::unsupported(std::string message) {
    return IoError{std::make_error_code(std::errc::not_supported), std::move(message)};
}

bool IoError::is_not_found() const {
    // An error carrying a message came from invalid_data or unsupported, so even an ENOENT code
    // with a message is not "not found".
    return !message && code == std::errc::no_such_file_or_directory;
}

bool IoError::is_invalid_data() const {
    // A bare EINVAL from the system has no message and is therefore not invalid data.
    return message.has_value() && code == std::errc::invalid_argument;
}

std::string IoError::text() const {
    if (message)
        return *message;
    // For example, "No such file or directory (os error 2)".
    return fmt::format("{} (os error {})", code.message(), code.value());
}

void fatal(std::string_view message) {
    log_error(message);
    // log_error flushes first, so the line reaches the error output before abort.
    std::abort();
}

void log_error(std::string_view message) noexcept {
    // One call, so that lines from several threads do not mix.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

std::string exception_text(std::exception_ptr ep) noexcept {
    try {
        // The inner handlers build strings that can throw; the outer catch turns such a failure
        // into an empty text instead of escaping the noexcept.
        try {
            std::rethrow_exception(ep);
        } catch (const nlohmann::json::exception& e) {
            // For example, "JSON error 101".
            return fmt::format("JSON error {}", e.id);
        } catch (const std::exception& e) {
            return e.what();
        } catch (...) {
            return "unknown exception";
        }
    } catch (...) {
        // Copying the text itself failed.
        return {};
    }
}

void log_exception(std::string_view context, std::exception_ptr ep) noexcept {
    const std::string text = exception_text(ep);
    try {
        log_error(fmt::format("{}: {}", context, text));
    } catch (...) {
        // No memory for the line: the context alone.
        log_error(context);
    }
}

}  // namespace vc
