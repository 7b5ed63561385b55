#pragma once
// A real window manager (openbox) on the test's display, for what only a window manager does:
// minimising, and rules such as starting a window minimised. Ends with the object.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>

#include "test_support.hpp"

namespace vc::test {

class WindowManager {
public:
    // `applications`: the <application> rules of openbox's configuration, if any.
    explicit WindowManager(const std::string& applications = {}) {
        const auto rc = dir_.path() / "rc.xml";
        write_file(rc,
                   "<?xml version=\"1.0\"?>\n"
                   "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                   "<focus><focusNew>yes</focusNew></focus>\n"
                   "<applications>" +
                       applications +
                       "</applications>\n"
                       "</openbox_config>\n");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execlp("openbox", "openbox", "--sm-disable", "--config-file", rc.c_str(), nullptr);
            ::_exit(127);
        }
        using namespace std::chrono_literals;
        // Running once the root window names its supporting window.
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!running()) {
            int status = 0;
            if (std::chrono::steady_clock::now() > end ||
                ::waitpid(pid_, &status, WNOHANG) == pid_) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
                throw std::runtime_error("openbox did not start");
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    ~WindowManager() {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

private:
    static bool running() {
        FILE* p = ::popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
        if (p == nullptr)
            return false;
        char buf[256] = {};
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, p);
        ::pclose(p);
        return std::string(buf, n).find("window id #") != std::string::npos;
    }

    TempDir dir_;
    pid_t pid_ = -1;
};

}  // namespace vc::test
