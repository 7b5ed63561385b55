#pragma once
// The relay's own threads: single-threaded io_contexts, each with its own pool of connections
// to the service, so that a connection, its upstream connection and their timers all run on one
// thread.

#include <atomic>
#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "upstream.hpp"

namespace vc::relay_detail {

// Held by the handle, the accept loop and every connection, so that connections already
// accepted go on after the accept loop ended. The last of them to let go may be a connection
// on one of these threads, which cannot join itself: the joining then goes to `outside`, an
// executor none of these threads runs.
class RelayWorkers {
public:
    struct Shard {
        asio::io_context ioc{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
        std::shared_ptr<UpstreamPool> pool;  // belongs to `ioc`; its sockets go before it
        std::thread thread;
    };

    explicit RelayWorkers(asio::any_io_executor outside) : outside_(std::move(outside)) {}
    RelayWorkers(const RelayWorkers&) = delete;
    RelayWorkers& operator=(const RelayWorkers&) = delete;
    ~RelayWorkers();

    void start(std::size_t count, const UpstreamBase& base, const UpstreamSettings& settings,
               const std::shared_ptr<asio::ssl::context>& tls, const UpstreamConnectFn& connect);

    Shard& next() {
        return *shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    }

private:
    asio::any_io_executor outside_;
    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace vc::relay_detail
