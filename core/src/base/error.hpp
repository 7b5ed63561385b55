#pragma once
// The error type of file work, the one way an error is passed on, and the one way a condition
// that leaves nothing sensible to do ends the process.

#include <exception>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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

// Writes `message` and a line end to the error output and aborts the process: no clean-up runs.
[[noreturn]] void fatal(std::string_view message);

// Writes `message` and a line end to the error output, for a fault the process lives through.
// Never given a key, a token or a body.
void log_error(std::string_view message) noexcept;

// What a caught exception (not null) says: its what(), or that it was of another kind. For a
// JSON error only its kind and number, since its text quotes the bytes it read.
std::string exception_text(std::exception_ptr ep) noexcept;

// log_error of "<context>: <exception_text>"; for the boundaries of callbacks from C.
void log_exception(std::string_view context, std::exception_ptr ep) noexcept;

}  // namespace vc

namespace vc::detail {

// The value of a checked result, by value: a statement expression copies its last operand, so
// handing back a prvalue keeps move-only values usable.
template <class T, class E>
T try_take(std::expected<T, E>&& r) {
    return std::move(*r);
}
template <class T, class E>
T try_take(const std::expected<T, E>& r) {
    return *r;
}
template <class E>
void try_take(std::expected<void, E>&&) {}
template <class E>
void try_take(const std::expected<void, E>&) {}

// An error's text: its text() or text, or the error itself when it is text.
template <class E>
std::string error_text(const E& e) {
    if constexpr (requires { e.text(); })
        return e.text();
    else if constexpr (requires { e.text; })
        return std::string(e.text);
    else
        return std::string(e);
}

// "<what>: <error's text>", then fatal.
template <class E>
[[noreturn]] void must_failed(std::string_view what, const E& e) {
    std::string message(what);
    message += ": ";
    message += error_text(e);
    fatal(message);
}

}  // namespace vc::detail

// Evaluates an std::expected; on error returns it from the enclosing function (whose error type
// must be constructible from it), else yields the value. Not for coroutines: GCC 12 cannot
// compile a co_await inside a statement expression, so coroutines check by hand.
#define VC_TRY(expr)                                                   \
    ({                                                                 \
        auto&& vc_try_result_ = (expr);                                \
        if (!vc_try_result_)                                           \
            return std::unexpected(std::move(vc_try_result_).error()); \
        ::vc::detail::try_take(std::move(vc_try_result_));             \
    })

// Evaluates an std::expected that must hold a value, and yields it; an error ends the process
// with "<what>: <the error's text>" (`what` is evaluated only then). It never returns from the
// enclosing function, so a coroutine may use it as long as `expr` holds no co_await.
#define VC_MUST(expr, what)                                             \
    ({                                                                  \
        auto&& vc_must_result_ = (expr);                                \
        if (!vc_must_result_)                                           \
            ::vc::detail::must_failed((what), vc_must_result_.error()); \
        ::vc::detail::try_take(std::move(vc_must_result_));             \
    })
