#include "error.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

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
    return !message && code == std::errc::no_such_file_or_directory;
}

bool IoError::is_invalid_data() const {
    return message.has_value() && code == std::errc::invalid_argument;
}

std::string IoError::text() const {
    if (message)
        return *message;
    return fmt::format("{} (os error {})", code.message(), code.value());
}

void fatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    std::abort();
}

}  // namespace vc
