#pragma once
// One owned file descriptor: closed on every path that does not hand it on.

#include <unistd.h>

#include <cerrno>
#include <utility>

#include "error.hpp"

namespace vc {

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept {
        if (this != &o)
            reset(std::exchange(o.fd_, -1));
        return *this;
    }
    ~Fd() { reset(); }

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Hands the descriptor on; this no longer owns it.
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now, reporting the error; a close interrupted by a signal has still closed the fd.
    IoStatus close() {
        const int fd = std::exchange(fd_, -1);
        if (::close(fd) != 0 && errno != EINTR)
            return std::unexpected(IoError::from_errno(errno));
        return {};
    }

private:
    int fd_ = -1;
};

}  // namespace vc
