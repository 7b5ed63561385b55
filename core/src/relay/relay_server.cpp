#include "relay.hpp"

#include <cerrno>
#include <chrono>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "error.hpp"
#include "http_client.hpp"
#include "nb_stream.hpp"
#include "relay_session.hpp"
#include "relay_workers.hpp"
#include "task_log.hpp"
#include "text.hpp"

namespace vc {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace relay_detail;

// Out of file descriptors, accepting again at once would only fail again: wait this long.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<void> accept_connections(tcp::acceptor& listener,
                                         std::shared_ptr<RelayShared> shared,
                                         std::shared_ptr<RelayWorkers> workers) {
    // Cancellation is looked at by hand below: the loop ends there, not by an exception.
    co_await asio::this_coro::throw_if_cancelled(false);
    auto cancelled = [&]() -> asio::awaitable<bool> {
        co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none;
    };
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        // A shutdown that came while an accept was completing reached no wait: it is only in
        // the state, and the next accept would never see it.
        if (co_await cancelled())
            co_return;
        // Whatever fails in one turn (a connection that cannot be set up, memory) is logged and
        // the loop goes on: the relay never stops taking connections while the program runs.
        bool failed = false;
        try {
            auto& shard = workers->next();
            auto ex = shard.ioc.get_executor();
            auto [ec, socket] = co_await listener.async_accept(ex, NOTHROW);
            if (ec) {
                if (co_await cancelled())
                    co_return;
                // The pending connection stays queued; trying again at once would spin.
                if (out_of_descriptors(ec)) {
                    pause.expires_after(ACCEPT_PAUSE);
                    co_await pause.async_wait(NOTHROW);
                    if (co_await cancelled())
                        co_return;
                }
                continue;
            }
            asio::co_spawn(ex,
                           serve_relay_connection(std::move(socket),
                                                  SessionContext{shared, shard.pool, workers}),
                           LogFailure{"a connection"});
        } catch (...) {
            log_task_failure("accepting a connection", std::current_exception());
            failed = true;
        }
        if (failed) {
            pause.expires_after(ACCEPT_PAUSE);
            co_await pause.async_wait(NOTHROW);
            if (co_await cancelled())
                co_return;
        }
    }
}

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<RelayShutdownSender::Channel> channel) {
    // A value or a closed channel (the sender dropped) both end the wait.
    co_await channel->async_receive(NOTHROW);
}

asio::awaitable<void> run_relay_accept_loop(
    tcp::acceptor listener, std::shared_ptr<RelayShared> shared,
    std::shared_ptr<RelayWorkers> workers, std::shared_ptr<RelayShutdownSender::Channel> shutdown) {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_connections(listener, std::move(shared), std::move(workers)) ||
              wait_for_shutdown(std::move(shutdown)));
    error_code ignored;
    listener.close(ignored);
}

// The listener and the accept loop use the runtime's own executor, not the strand that started us.
asio::any_io_executor connection_executor(const asio::any_io_executor& ex) {
    using IoExecutor = asio::io_context::executor_type;
    if (auto* e = ex.target<IoExecutor>())
        return *e;
    if (auto* s = ex.target<asio::strand<IoExecutor>>())
        return s->get_inner_executor();
    return ex;
}

IoResult<tcp::acceptor> bind_loopback(const asio::any_io_executor& ex, std::uint16_t port) {
    tcp::acceptor acceptor(ex);
    error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    acceptor.open(ep.protocol(), ec);
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(ep, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        return std::unexpected(IoError::from_code(ec));
    return acceptor;
}

}  // namespace

RelayShutdownSender& RelayShutdownSender::operator=(RelayShutdownSender&& o) noexcept {
    if (this != &o) {
        close();
        channel_ = std::move(o.channel_);
    }
    return *this;
}

void RelayShutdownSender::send() {
    if (channel_)
        channel_->try_send(error_code{});
}

void RelayShutdownSender::close() {
    if (channel_) {
        channel_->close();
        channel_.reset();
    }
}

RelayShared::RelayShared(std::string local_token, std::string upstream)
    : local_token(std::move(local_token)),
      upstream(std::move(upstream)),
      upstream_base(parse_upstream(this->upstream)) {}

void RelayShared::set_api_key(std::optional<std::string> key) {
    std::unique_lock lock(key_lock_);
    api_key_ = std::move(key);
}

std::optional<std::string> RelayShared::copy_api_key() const {
    std::shared_lock lock(key_lock_);
    return api_key_;
}

asio::awaitable<IoResult<RelayHandle>> start_relay(std::string local_token, std::string api,
                                                   std::uint16_t port, std::size_t threads,
                                                   relay_detail::UpstreamSettings settings) {
    auto ex = co_await asio::this_coro::executor;
    auto conn_ex = connection_executor(ex);

    auto listener = bind_loopback(conn_ex, port);
    if (!listener)
        listener = bind_loopback(conn_ex, 0);
    if (!listener)
        co_return std::unexpected(listener.error());
    error_code ec;
    tcp::endpoint bound = listener->local_endpoint(ec);
    if (ec)
        co_return std::unexpected(IoError::from_code(ec));

    std::string upstream = strip_trailing_slashes(api);

    install_tls_provider();
    // The relay's client: its TLS set-up, then one pool of connections per thread.
    auto tls = VC_MUST(make_tls_context(settings), "relay client");
    auto shared = std::make_shared<RelayShared>(std::move(local_token), std::move(upstream));
    UpstreamBase base = shared->upstream_base ? *shared->upstream_base : UpstreamBase{};
    // Proxies follow the rule the HTTP client follows, decided once.
    UpstreamConnectFn connect =
        connect_for(base, settings.proxy_env ? *settings.proxy_env : process_proxy_env());
    auto workers = std::make_shared<RelayWorkers>(conn_ex);
    workers->start(threads == 0 ? 2 : threads, base, settings, tls, connect);
    auto channel = std::make_shared<RelayShutdownSender::Channel>(conn_ex, 1);
    auto loop_ex = asio::make_strand(conn_ex);
    asio::co_spawn(loop_ex, run_relay_accept_loop(std::move(*listener), shared, workers, channel),
                   LogFailure{"the accept loop"});

    RelayHandle handle;
    handle.shutdown.emplace(std::move(channel));
    handle.shared = std::move(shared);
    handle.port = bound.port();
    handle.workers = std::move(workers);
    co_return handle;
}

}  // namespace vc
