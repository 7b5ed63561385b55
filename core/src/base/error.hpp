#pragma once
// The error type of file work, and the one way an error is passed on.

#include <expected>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace vc {

// The error of file work: the system's error code, plus a message for content that cannot be
// used (invalid data), in which case the message alone is the error's text.
struct IoError {
    std::error_code code;
    std::optional<std::string> message;

    static IoError from_errno(int err);
    static IoError from_code(std::error_code ec);
    static IoError invalid_data(std::string message);
    static IoError unsupported(std::string message);

    bool is_not_found() const;
    bool is_invalid_data() const;
    std::string text() const;
};

template <class T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

}  // namespace vc

// Evaluates an std::expected; on error returns it from the enclosing function (whose error type
// must be constructible from it), else yields the value. Not for coroutines: use co_return there.
#define VC_TRY(expr)                                                      \
    ({                                                                    \
        auto&& vc_try_result_ = (expr);                                   \
        if (!vc_try_result_)                                              \
            return std::unexpected(std::move(vc_try_result_).error());    \
        *std::move(vc_try_result_);                                       \
    })
