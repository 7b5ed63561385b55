#pragma once
// One connection from a tool: its requests read one after another, each checked, forwarded on
// the connection's thread's pool and its reply streamed back, or refused.

#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "relay.hpp"
#include "relay_workers.hpp"
#include "upstream.hpp"

namespace vc::relay_detail {

// What a connection uses: the shared record (token, key, last use, the service's base), its
// thread's pool, and a hold on the relay's threads so that its own outlives it.
struct SessionContext {
    std::shared_ptr<RelayShared> shared;
    std::shared_ptr<UpstreamPool> pool;
    std::shared_ptr<RelayWorkers> threads;
};

// Serves the connection until the caller or the relay ends it. Runs on the pool's thread.
asio::awaitable<void> serve_relay_connection(asio::ip::tcp::socket socket, SessionContext context);

}  // namespace vc::relay_detail
