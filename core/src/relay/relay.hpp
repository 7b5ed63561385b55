#pragma once
// The local relay: an HTTP/1.1 server on 127.0.0.1 that the connected tools talk to. It accepts
// targets under /v1 that carry the local token and forwards them to the service with the
// account's API key, streaming the reply back.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "error.hpp"
#include "relay_rules.hpp"
#include "relay_wire.hpp"
#include "runtime.hpp"
#include "upstream.hpp"

namespace vc {

// Sending end of the relay's one-shot shutdown channel: a send, or dropping it, ends the
// accept loop.
class RelayShutdownSender {
public:
    using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    explicit RelayShutdownSender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    RelayShutdownSender(RelayShutdownSender&&) noexcept = default;
    RelayShutdownSender& operator=(RelayShutdownSender&& o) noexcept;
    ~RelayShutdownSender() { close(); }

    void send();

private:
    void close();
    std::shared_ptr<Channel> channel_;
};

namespace relay_detail {
class RelayWorkers;
}

// Shared by the handle, the accept loop and every connection and request.
struct RelayShared {
    RelayShared(std::string local_token, std::string upstream);

    // Replaces the key; requests already past the key copy keep the one they copied.
    void set_api_key(std::optional<std::string> key);
    std::optional<std::string> copy_api_key() const;

    const std::string local_token;
    const std::string upstream;
    // `upstream` taken apart, or why it cannot be used.
    const std::expected<relay_detail::UpstreamBase, std::string> upstream_base;
    // Seconds since the epoch of the last request that passed the token check; 0 = never.
    std::atomic<std::uint64_t> last_used{0};

private:
    mutable std::shared_mutex key_lock_;
    std::optional<std::string> api_key_;
};

struct RelayHandle {
    std::optional<RelayShutdownSender> shutdown;
    std::shared_ptr<RelayShared> shared;
    std::uint16_t port = 0;
    // The relay's threads, each with its own pool of connections to the service.
    std::shared_ptr<relay_detail::RelayWorkers> workers;
};

// Binds 127.0.0.1 at `port` (or a free port when that fails) and spawns the accept loop on the
// runtime. Connections are spread over `threads` threads of the relay's own (0: two), each
// with its own pool of connections to the service. Must run on the runtime.
asio::awaitable<IoResult<RelayHandle>> start_relay(std::string local_token, std::string api,
                                                   std::uint16_t port, std::size_t threads = 0,
                                                   relay_detail::UpstreamSettings upstream = {});

}  // namespace vc
