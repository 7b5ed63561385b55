#pragma once
// Test runs of other build directories that start real programs, or the program whose guard
// socket is one per machine, take turns through this lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace vc::test {

class MachineLock {
public:
    MachineLock()
        : fd_(::open("/tmp/velmora-connect-end-to-end.lock", O_CREAT | O_RDWR | O_CLOEXEC, 0600)) {
        using namespace std::chrono_literals;
        const auto end = std::chrono::steady_clock::now() + 10min;
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(100ms);
    }
    ~MachineLock() {
        if (fd_ >= 0)
            ::close(fd_);
    }
    MachineLock(const MachineLock&) = delete;
    MachineLock& operator=(const MachineLock&) = delete;

private:
    int fd_;
};

}  // namespace vc::test
