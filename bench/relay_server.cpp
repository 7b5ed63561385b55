// Runs the relay on its own for benchmarks: prints "listening on 127.0.0.1:PORT" and serves
// until SIGTERM or SIGINT.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "relay.hpp"
#include "runtime.hpp"

int main(int argc, char** argv) {
    std::string upstream, token = "bench-token", key = "vk-dev-key";
    std::size_t threads = 2;
    std::uint16_t port = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--upstream") {
            upstream = value;
        } else if (flag == "--token") {
            token = value;
        } else if (flag == "--key") {
            key = value;
        } else if (flag == "--threads") {
            threads = std::stoul(value);
        } else if (flag == "--port") {
            port = static_cast<std::uint16_t>(std::stoul(value));
        } else {
            fmt::print(stderr, "unknown flag {}\n", flag);
            return 2;
        }
    }
    if (upstream.empty()) {
        fmt::print(stderr,
                   "usage: relay-bench-server --upstream URL [--token T] [--key K] [--threads N] "
                   "[--port P]\n");
        return 2;
    }

    // Workers inherit this mask, so only sigwait below sees the signals.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    // The relay serves connections on threads of its own; the runtime only accepts them.
    auto runtime = vc::Runtime::start(1);
    if (!runtime) {
        fmt::print(stderr, "runtime: {}\n", runtime.error().text());
        return 1;
    }
    auto started = (*runtime)->block_on(vc::start_relay(token, upstream, port, threads));
    if (!started || !*started) {
        fmt::print(stderr, "relay did not start\n");
        return 1;
    }
    vc::RelayHandle handle = std::move(**started);
    handle.shared->set_api_key(key);
    fmt::print("listening on 127.0.0.1:{}\n", handle.port);
    std::fflush(stdout);

    int sig = 0;
    sigwait(&stop, &sig);
    // Like the application, the relay is cut with the process.
    std::_Exit(0);
}
