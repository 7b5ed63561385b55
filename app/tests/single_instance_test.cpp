// The single-instance guard on real Unix sockets in a temporary directory (the program's own
// path is fixed in /tmp; the end-to-end tests use that one).

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "runtime.hpp"
#include "single_instance.hpp"
#include "test_support.hpp"

namespace vc {
namespace {

namespace fs = std::filesystem;
using Role = SingleInstanceGuard::Role;
using namespace std::chrono_literals;

constexpr uid_t NOBODY = 65534;
// Bounds a wait for what the listener does on a runtime thread, against a hang only: a loaded
// machine under a sanitizer may take seconds.
constexpr auto EVENT_TIMEOUT = 60s;

sockaddr_un address_of(const fs::path& p) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
    return a;
}

// A socket file nobody listens on, as a killed instance leaves it.
void leave_stale_socket(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = address_of(p);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
}

bool can_connect(const fs::path& p) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = address_of(p);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Collects what the running instance is handed.
class Inbox {
public:
    std::function<void(SecondLaunch)> callback() {
        return [this](SecondLaunch l) {
            std::lock_guard lock(mutex_);
            got_.push_back(std::move(l));
            cv_.notify_all();
        };
    }
    bool wait_for(std::size_t n, std::chrono::milliseconds t) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, t, [&] { return got_.size() >= n; });
    }
    std::vector<SecondLaunch> got() {
        std::lock_guard lock(mutex_);
        return got_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<SecondLaunch> got_;
};

class SingleInstanceTest : public ::testing::Test {
protected:
    SingleInstanceTest()
        : path_(dir_.path() / "app_si.sock"), fallback_((own_.path() / "app_si.sock").string()) {
        // The kernel allows other users into the directory, as into /tmp.
        fs::permissions(dir_.path(), fs::perms::all);
        auto rt = Runtime::start(2, 1);
        rt_ = std::move(*rt);
    }

    test::TempDir dir_;
    test::TempDir own_;  // private, as the user's runtime directory
    fs::path path_;
    std::string fallback_;
    // Before the runtime, so that no listener of it can hand a launch to an inbox that is gone.
    Inbox inbox_;
    std::unique_ptr<Runtime> rt_;
};

TEST(SingleInstance, SocketPathFromTheIdentifier) {
    EXPECT_EQ(single_instance_socket_path("net.velmora.connect"),
              "/tmp/net_velmora_connect_si.sock");
    EXPECT_EQ(single_instance_socket_path("a-b.c-d"), "/tmp/a_b_c_d_si.sock");
}

TEST(SingleInstance, LaunchMessageBytes) {
    using namespace std::string_literals;
    struct Case {
        SecondLaunch launch;
        std::string bytes;
    };
    const Case cases[] = {
        {{"/home/u", {"/usr/bin/velmora-connect", "--x"}},
         "/home/u\0\0/usr/bin/velmora-connect\0--x"s},
        {{"", {"app"}}, "\0\0app"s},
        {{"/w", {}}, "/w\0\0"s},
        {{"/w", {"a", "", "b"}}, "/w\0\0a\0\0b"s},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_second_launch(c.launch), c.bytes);
        // An empty argument right after the directory is indistinguishable from the separator.
        if (c.launch.args.empty() || !c.launch.args.front().empty()) {
            const auto back = decode_second_launch(c.bytes);
            EXPECT_EQ(back.cwd, c.launch.cwd);
            EXPECT_EQ(back.args, c.launch.args);
        }
    }
    EXPECT_EQ(decode_second_launch("no separator").cwd, "no separator");
}

TEST(SingleInstance, CurrentLaunchHasTheWorkingDirectoryAndArguments) {
    char a0[] = "prog";
    char a1[] = "--flag";
    char* argv[] = {a0, a1, nullptr};
    const auto launch = current_launch(2, argv);
    EXPECT_EQ(launch.cwd, fs::current_path().string());
    EXPECT_EQ(launch.args, (std::vector<std::string>{"prog", "--flag"}));
}

TEST_F(SingleInstanceTest, LaterLaunchIsHandedToTheRunningInstance) {
    auto first = SingleInstanceGuard::acquire(path_, {"/one", {"app"}});
    ASSERT_EQ(first.role(), Role::primary) << first.reason();
    first.serve(*rt_, inbox_.callback());

    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto second = SingleInstanceGuard::acquire(path_, {"/two", {"app", "--again"}});
    EXPECT_EQ(second.role(), Role::handed_over);
    auto third = SingleInstanceGuard::acquire(path_, {"", {"app"}});
    EXPECT_EQ(third.role(), Role::handed_over);

    ASSERT_TRUE(inbox_.wait_for(2, EVENT_TIMEOUT));
    // Each launch is read on its own, so they may arrive in either order.
    auto got = inbox_.got();
    std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.cwd < b.cwd; });
    EXPECT_EQ(got[0].cwd, "");
    EXPECT_EQ(got[0].args, (std::vector<std::string>{"app"}));
    EXPECT_EQ(got[1].cwd, "/two");
    EXPECT_EQ(got[1].args, (std::vector<std::string>{"app", "--again"}));
}

TEST_F(SingleInstanceTest, ALaunchMessageOfAnyLengthIsHandedOver) {
    auto first = SingleInstanceGuard::acquire(path_, {"/one", {"app"}});
    ASSERT_EQ(first.role(), Role::primary) << first.reason();
    first.serve(*rt_, inbox_.callback());

    // Far beyond what the instance reads: it stops reading and closes, and the launch is still
    // over (no second instance), while the running one still hears of it.
    const std::string arg(120'000, 'a');
    auto second = SingleInstanceGuard::acquire(path_, {"/two", {"app", arg, arg, arg}});
    EXPECT_EQ(second.role(), Role::handed_over) << second.reason();
    ASSERT_TRUE(inbox_.wait_for(1, EVENT_TIMEOUT));
    EXPECT_EQ(inbox_.got()[0].cwd, "/two");
}

TEST_F(SingleInstanceTest, AnInstanceThatHangsUpAtOnceStillTakesTheLaunch) {
    // Accepts, then closes without reading a byte.
    int server = ::socket(AF_UNIX, SOCK_STREAM, 0);
    auto a = address_of(path_);
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    std::thread hang_up([server] {
        const int c = ::accept(server, nullptr, nullptr);
        ::close(c);
    });
    auto launch = SingleInstanceGuard::acquire(path_, {"/w", {"app", std::string(400'000, 'x')}});
    hang_up.join();
    ::close(server);
    EXPECT_EQ(launch.role(), Role::handed_over) << launch.reason();
    EXPECT_FALSE(launch.reason().empty());
}

TEST_F(SingleInstanceTest, StaleSocketIsRemovedAndTakenOver) {
    leave_stale_socket(path_);
    ASSERT_FALSE(can_connect(path_));
    auto guard = SingleInstanceGuard::acquire(path_, {"/w", {"app"}});
    ASSERT_EQ(guard.role(), Role::primary) << guard.reason();
    guard.serve(*rt_, inbox_.callback());
    EXPECT_TRUE(can_connect(path_));
}

TEST_F(SingleInstanceTest, APlainFileOfOursIsRemovedAndTakenOver) {
    // Connecting to it is refused, as to a stale socket.
    test::write_file(path_, "not a socket");
    auto guard = SingleInstanceGuard::acquire(path_, {"/w", {"app"}});
    ASSERT_EQ(guard.role(), Role::primary) << guard.reason();
    EXPECT_EQ(guard.path(), path_);
    guard.serve(*rt_, inbox_.callback());
    EXPECT_TRUE(fs::is_socket(fs::symlink_status(path_)));
    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/two", {"app"}}).role(), Role::handed_over);
    ASSERT_TRUE(inbox_.wait_for(1, EVENT_TIMEOUT));
    EXPECT_EQ(inbox_.got()[0].cwd, "/two");
}

TEST_F(SingleInstanceTest, ALinkAtThePathIsNotFollowedAndTheFallbackServes) {
    const auto real = dir_.path() / "real.sock";
    auto owner = SingleInstanceGuard::acquire(real, {"/w", {"app"}});
    ASSERT_EQ(owner.role(), Role::primary);
    Inbox real_inbox;
    owner.serve(*rt_, real_inbox.callback());
    fs::create_symlink(real, path_);

    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/w", {"app"}}).role(), Role::unguarded);
    auto linked = SingleInstanceGuard::acquire(path_, {"/w", {"app"}}, fallback_);
    ASSERT_EQ(linked.role(), Role::primary) << linked.reason();
    EXPECT_EQ(linked.path(), fallback_);
    EXPECT_NE(linked.reason().find("is not a socket"), std::string::npos) << linked.reason();
    linked.serve(*rt_, inbox_.callback());
    EXPECT_TRUE(fs::is_symlink(path_));
    EXPECT_FALSE(real_inbox.wait_for(1, 200ms));

    // The next launch finds the instance at the fallback.
    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/next", {"app"}}, fallback_).role(),
              Role::handed_over);
    ASSERT_TRUE(inbox_.wait_for(1, EVENT_TIMEOUT));
    EXPECT_EQ(inbox_.got()[0].cwd, "/next");
}

TEST_F(SingleInstanceTest, LaunchesAtTheSameInstantGiveOnePrimary) {
    // Two launches released together by a barrier, round after round, at a path that is
    // missing or holds the stale socket of the last round's primary.
    constexpr int ROUNDS = 3000;
    std::barrier start(2);
    std::optional<SingleInstanceGuard> got[2];
    int failures = 0;
    for (int round = 0; round < ROUNDS && failures < 5; ++round) {
        if (round % 2 == 0)
            fs::remove(path_);
        std::thread other([&] {
            start.arrive_and_wait();
            got[1].emplace(SingleInstanceGuard::acquire(path_, {"/b", {"app"}}));
        });
        start.arrive_and_wait();
        got[0].emplace(SingleInstanceGuard::acquire(path_, {"/a", {"app"}}));
        other.join();
        std::vector<Role> roles{got[0]->role(), got[1]->role()};
        std::sort(roles.begin(), roles.end());
        if (roles != std::vector<Role>{Role::handed_over, Role::primary}) {
            ++failures;
            ADD_FAILURE() << "round " << round << ": " << static_cast<int>(got[0]->role()) << " "
                          << got[0]->reason() << " / " << static_cast<int>(got[1]->role()) << " "
                          << got[1]->reason();
        }
        // The primary goes without removing its socket, as a killed instance does.
        got[0].reset();
        got[1].reset();
    }
}

TEST_F(SingleInstanceTest, AStoppedInstanceHoldsALaunchOnlyAFewSeconds) {
    // Listens but never accepts, and its queue is full.
    Fd server(::socket(AF_UNIX, SOCK_STREAM, 0));
    auto a = address_of(path_);
    ASSERT_EQ(::bind(server.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(server.get(), 0), 0);
    std::vector<Fd> queued;
    for (int i = 0; i < 4; ++i) {
        Fd c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0));
        if (::connect(c.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            break;
        queued.push_back(std::move(c));
    }
    ASSERT_FALSE(queued.empty());

    std::promise<SingleInstanceGuard::Role> role;
    auto done = role.get_future();
    const auto started = std::chrono::steady_clock::now();
    std::thread launch([&] {
        role.set_value(SingleInstanceGuard::acquire(path_, {"/w", {"app"}}).role());
    });
    const auto ready =
        done.wait_for(std::chrono::seconds(SingleInstanceGuard::HAND_OVER_SECONDS + 5));
    // Closing the socket sets a launch that still waits free, so the test ends either way.
    server.reset();
    launch.join();
    ASSERT_EQ(ready, std::future_status::ready) << "the launch waited on";
    EXPECT_EQ(done.get(), Role::handed_over);
    EXPECT_GE(std::chrono::steady_clock::now() - started,
              std::chrono::seconds(SingleInstanceGuard::HAND_OVER_SECONDS) - 100ms);
}

TEST_F(SingleInstanceTest, WhatTheListenerCannotHandleIsReported) {
    auto guard = SingleInstanceGuard::acquire(path_, {"/w", {"app"}});
    ASSERT_EQ(guard.role(), Role::primary);
    // The listener reports on a runtime thread for as long as the runtime lives, past this
    // test's body, so what it touches is shared with it.
    struct Faults {
        std::mutex mutex;
        std::condition_variable cv;
        std::vector<std::string> texts;
    };
    auto faults = std::make_shared<Faults>();
    guard.serve(
        *rt_, [](SecondLaunch) { throw std::runtime_error("boom"); },
        [faults](std::string_view fault) {
            std::lock_guard lock(faults->mutex);
            faults->texts.emplace_back(fault);
            faults->cv.notify_all();
        });
    auto reported = [&](std::size_t n) {
        std::unique_lock lock(faults->mutex);
        return faults->cv.wait_for(lock, EVENT_TIMEOUT, [&] { return faults->texts.size() >= n; });
    };
    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/x", {"app"}}).role(), Role::handed_over);
    ASSERT_TRUE(reported(1));
    EXPECT_EQ(faults->texts[0], "a launch failed: boom");
    // The listener goes on.
    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/y", {"app"}}).role(), Role::handed_over);
    ASSERT_TRUE(reported(2));
    EXPECT_EQ(faults->texts[1], "a launch failed: boom");
}

TEST(SingleInstance, FallbackPathIsInTheUsersOwnRuntimeDirectory) {
    test::TempDir dir;
    const auto saved = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = saved != nullptr ? saved : "";
    struct Case {
        const char* value;
        fs::perms mode;
        bool usable;
    };
    const auto runtime = dir.path() / "run";
    fs::create_directory(runtime);
    const Case cases[] = {
        {nullptr, fs::perms::owner_all, false},
        {"relative/run", fs::perms::owner_all, false},
        {runtime.c_str(), fs::perms::owner_all | fs::perms::group_read, false},
        {runtime.c_str(), fs::perms::owner_all, true},
    };
    for (const auto& c : cases) {
        fs::permissions(runtime, c.mode);
        if (c.value != nullptr)
            ::setenv("XDG_RUNTIME_DIR", c.value, 1);
        else
            ::unsetenv("XDG_RUNTIME_DIR");
        EXPECT_EQ(single_instance_fallback_path("net.velmora.connect"),
                  c.usable ? (runtime / "net_velmora_connect_si.sock").string() : "")
            << (c.value != nullptr ? c.value : "unset");
    }
    if (saved != nullptr)
        ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
}

TEST_F(SingleInstanceTest, PathTooLongForASocketRunsUnguarded) {
    const std::string longer = dir_.path().string() + "/" + std::string(120, 'x');
    EXPECT_EQ(SingleInstanceGuard::acquire(longer, {"/w", {}}).role(), Role::unguarded);
}

TEST_F(SingleInstanceTest, SocketOfAnotherUserIsNeitherUsedNorRemovedAndTheFallbackServes) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another user";
    leave_stale_socket(path_);
    ASSERT_EQ(::chown(path_.c_str(), NOBODY, NOBODY), 0);
    auto alone = SingleInstanceGuard::acquire(path_, {"/w", {"app"}});
    EXPECT_EQ(alone.role(), Role::unguarded);
    EXPECT_NE(alone.reason().find("another user"), std::string::npos) << alone.reason();

    // The user's launches still find each other, at the fallback.
    auto guard = SingleInstanceGuard::acquire(path_, {"/w", {"app"}}, fallback_);
    ASSERT_EQ(guard.role(), Role::primary) << guard.reason();
    EXPECT_EQ(guard.path(), fallback_);
    EXPECT_NE(guard.reason().find("another user"), std::string::npos) << guard.reason();
    guard.serve(*rt_, inbox_.callback());
    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/two", {"app"}}, fallback_).role(),
              Role::handed_over);
    ASSERT_TRUE(inbox_.wait_for(1, EVENT_TIMEOUT));
    EXPECT_EQ(inbox_.got()[0].cwd, "/two");
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, NOBODY);
}

TEST_F(SingleInstanceTest, ALockFileOfAnotherUserIsNotWaitedOn) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a file to another user";
    const std::string lock = path_.string() + ".lock";
    test::write_file(lock, "");
    ASSERT_EQ(::chown(lock.c_str(), NOBODY, NOBODY), 0);
    auto guard = SingleInstanceGuard::acquire(path_, {"/w", {"app"}}, fallback_);
    ASSERT_EQ(guard.role(), Role::primary) << guard.reason();
    EXPECT_EQ(guard.path(), fallback_);
    EXPECT_FALSE(fs::exists(fs::symlink_status(path_)));
}

// Runs fn as the user nobody in a child process; gives its exit status.
template <class F>
int as_nobody(F fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(100);
        ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(SingleInstanceTest, AnotherUserCannotReachTheInstance) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    auto guard = SingleInstanceGuard::acquire(path_, {"/w", {"app"}});
    ASSERT_EQ(guard.role(), Role::primary);
    guard.serve(*rt_, inbox_.callback());

    // The socket file is private: connecting is refused by the kernel.
    EXPECT_EQ(as_nobody([&] { return can_connect(path_) ? 1 : 0; }), 0);

    // Even through a socket file opened to everyone, the instance drops what another user sends.
    ASSERT_EQ(::chmod(path_.c_str(), 0666), 0);
    EXPECT_EQ(as_nobody([&] {
                  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
                  auto a = address_of(path_);
                  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                      return 2;
                  const std::string msg = encode_second_launch({"/evil", {"x"}});
                  ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
                  ::shutdown(fd, SHUT_WR);
                  char c;
                  ::recv(fd, &c, 1, 0);
                  ::close(fd);
                  return 0;
              }),
              0);
    EXPECT_FALSE(inbox_.wait_for(1, 300ms));

    // The same user still gets through.
    EXPECT_EQ(SingleInstanceGuard::acquire(path_, {"/ok", {"app"}}).role(), Role::handed_over);
    ASSERT_TRUE(inbox_.wait_for(1, EVENT_TIMEOUT));
    EXPECT_EQ(inbox_.got()[0].cwd, "/ok");
}

TEST_F(SingleInstanceTest, InstanceOfAnotherUserIsNotTrusted) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    // Another user's process serves a socket file that looks like ours.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)
            ::_exit(100);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto a = address_of(path_);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0)
            ::_exit(101);
        ::chmod(path_.c_str(), 0666);
        (void)::write(ready[1], "x", 1);
        int c = ::accept(fd, nullptr, nullptr);
        char buf[64];
        // Exit 1 when anything arrived.
        ::_exit(c >= 0 && ::recv(c, buf, sizeof buf, 0) > 0 ? 1 : 0);
    }
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ASSERT_EQ(::chown(path_.c_str(), 0, 0), 0);

    auto guard = SingleInstanceGuard::acquire(path_, {"/secret/dir", {"app"}}, fallback_);
    EXPECT_EQ(guard.role(), Role::primary);
    EXPECT_EQ(guard.path(), fallback_);
    EXPECT_NE(guard.reason().find("another user"), std::string::npos) << guard.reason();
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the launch was sent";
    ::close(ready[0]);
    ::close(ready[1]);
}

}  // namespace
}  // namespace vc
