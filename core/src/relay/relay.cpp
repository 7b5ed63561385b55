#include "relay.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/format.h>
#include <boost/asio/buffer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "error.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "nb_stream.hpp"
#include "text.hpp"
#include "timestamp.hpp"
#include "version.hpp"

namespace vc {

RelayResponse relay_error_response(std::uint16_t status, std::string_view code,
                                   std::string_view message) {
    json::Value body = {{"error",
                         {{"message", std::string(message)},
                          {"type", "invalid_request_error"},
                          {"code", std::string(code)}}}};
    RelayResponse res{static_cast<boost::beast::http::status>(status), 11};
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = json::dump_compact(body);
    res.prepare_payload();
    return res;
}

namespace relay_detail {

// Threads that finish a relay's shutdown when its last connection ended on one of its own
// threads. They are joined at exit: made after the TLS library set itself up, this goes before
// the library's own clean-up, which must not run while a pool's TLS state is being freed.
class Reapers {
public:
    static Reapers& get() {
        static Reapers reapers;
        return reapers;
    }
    void add(std::function<void()> work) {
        std::lock_guard lock(mutex_);
        std::erase_if(threads_, [](Reaper& r) {
            if (!r.done->load(std::memory_order_acquire))
                return false;
            r.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        std::thread thread([work = std::move(work), done] {
            work();
            done->store(true, std::memory_order_release);
        });
        threads_.push_back(Reaper{std::move(thread), std::move(done)});
    }
    ~Reapers() {
        std::lock_guard lock(mutex_);
        for (auto& r : threads_)
            r.thread.join();
    }

private:
    struct Reaper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex mutex_;
    std::vector<Reaper> threads_;
};

// Single-threaded io_contexts, each with its own pool of connections to the service, so that a
// connection, its upstream connection and their timers all run on one thread.
class RelayWorkers {
public:
    struct Shard {
        asio::io_context ioc{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
        std::shared_ptr<UpstreamPool> pool;  // belongs to `ioc`; its sockets go before it
        std::thread thread;
    };

    RelayWorkers() = default;
    RelayWorkers(const RelayWorkers&) = delete;
    RelayWorkers& operator=(const RelayWorkers&) = delete;

    ~RelayWorkers() {
        bool on_own_thread = false;
        for (auto& s : shards_) {
            s->work.reset();
            s->ioc.stop();
            on_own_thread = on_own_thread || s->thread.get_id() == std::this_thread::get_id();
        }
        if (on_own_thread) {
            // The last connection ended on one of our threads, which cannot join itself.
            auto shards = std::make_shared<std::vector<std::unique_ptr<Shard>>>(std::move(shards_));
            Reapers::get().add([shards] { join(*shards); });
        } else {
            join(shards_);
        }
    }

    void start(std::size_t count, const UpstreamBase& base, const UpstreamSettings& settings,
               const std::shared_ptr<asio::ssl::context>& tls, const UpstreamConnectFn& connect) {
        Reapers::get();
        for (std::size_t i = 0; i < count; ++i) {
            auto shard = std::make_unique<Shard>();
            shard->pool = std::make_shared<UpstreamPool>(shard->ioc.get_executor(), base, settings,
                                                         tls, connect);
            shard->thread = std::thread([&ioc = shard->ioc] { ioc.run(); });
            shards_.push_back(std::move(shard));
        }
    }

    Shard& next() {
        return *shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    }

private:
    static void join(std::vector<std::unique_ptr<Shard>>& shards) {
        for (auto& s : shards)
            if (s->thread.joinable())
                s->thread.join();
        // Pools first: their sockets and timers belong to the io_contexts.
        for (auto& s : shards)
            s->pool.reset();
        shards.clear();
    }

    std::vector<std::unique_ptr<Shard>> shards_;
    std::atomic<std::size_t> next_{0};
};

}  // namespace relay_detail

namespace {

namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace relay_detail;

constexpr auto NOTHROW = asio::as_tuple(asio::use_awaitable);

// Request heads are small; this is far above any tool's.
constexpr std::uint32_t HEADER_LIMIT = 64 * 1024;
// Read buffer each connection starts with. Beast reads only into free room (512 bytes when
// there is less), so without it a 2 KB request takes five reads.
constexpr std::size_t READ_BUFFER_BYTES = 16 * 1024;
// After a refusal that leaves unread input, read on this long before closing, so the caller
// gets the reply instead of a reset.
constexpr auto LINGER = std::chrono::seconds(2);
constexpr std::size_t LINGER_BYTES = 4 * 1024 * 1024;
// Out of file descriptors, accepting again at once would only fail again: wait this long.
constexpr auto ACCEPT_PAUSE = std::chrono::milliseconds(100);

// A request body read whole with a running count: the declared length only sizes the buffer,
// the limit applies to what actually arrives. When `discard` is set the bytes are only counted.
struct CountedBody {
    struct value_type {
        std::string bytes;
        std::size_t seen = 0;
        bool discard = false;
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
            ec = {};
            if (length && !body_.discard) {
                body_.bytes.reserve(
                    static_cast<std::size_t>(std::min<std::uint64_t>(*length, MAX_BODY_BYTES)));
            }
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, error_code& ec) {
            std::size_t n = asio::buffer_size(buffers);
            if (n > MAX_BODY_BYTES - body_.seen) {
                ec = http::error::body_limit;
                return 0;
            }
            body_.seen += n;
            if (!body_.discard) {
                for (auto it = asio::buffer_sequence_begin(buffers);
                     it != asio::buffer_sequence_end(buffers); ++it) {
                    asio::const_buffer b = *it;
                    body_.bytes.append(static_cast<const char*>(b.data()), b.size());
                }
            }
            ec = {};
            return n;
        }

        void finish(error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

using RequestParser = http::request_parser<CountedBody>;

constexpr std::string_view CRLF = "\r\n";
constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";

// A request body buffer up to this size is kept for the connection's next request.
constexpr std::size_t KEPT_BODY_BYTES = 64 * 1024;

// What one connection owns: the socket, the read buffer and the scratch text of the forwarded
// head, reused by every request on it so a request costs no allocations of its own.
struct RelayConnection {
    tcp::socket socket;
    beast::flat_buffer buffer;
    std::string body;  // room for the next request's body
    std::string fields;
    std::string head;
    std::string reply_head;
};

std::optional<std::string_view> first_header(const http::fields& fields, http::field name) {
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

std::optional<std::string_view> first_header(const http::fields& fields, std::string_view name) {
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// Closes after the reply went out: stop sending, then read and drop what the caller still sends
// for a short while, so its unread data does not turn our reply into a reset.
asio::awaitable<void> linger_close(tcp::socket& socket) {
    using namespace asio::experimental::awaitable_operators;
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    auto drain = [&]() -> asio::awaitable<void> {
        std::array<char, 16 * 1024> scratch;
        std::size_t total = 0;
        while (total < LINGER_BYTES) {
            auto [ec, n] = co_await socket.async_read_some(asio::buffer(scratch), NOTHROW);
            if (ec)
                break;
            total += n;
        }
    };
    asio::steady_timer timer(co_await asio::this_coro::executor, LINGER);
    co_await (drain() || timer.async_wait(NOTHROW));
    socket.close(ignored);
}

// Writes a refusal. Returns whether the connection can carry another request.
asio::awaitable<bool> refuse(RelayConnection& conn, RequestParser& parser, Refusal refusal) {
    auto& req = parser.get();
    bool keep = req.keep_alive() && !refusal.close;
    // A caller waiting for "100 Continue" will not send the body we did not ask for.
    if (!parser.is_done() && first_header(req, http::field::expect))
        keep = false;
    RelayResponse res = relay_error_response(refusal.status, refusal.code, refusal.message);
    res.version(req.version());
    res.keep_alive(keep);
    auto [ec, n] = co_await http::async_write(conn.socket, res, NOTHROW);
    if (ec)
        co_return false;
    if (keep && !parser.is_done()) {
        // Skip the unread body so the next request on this connection can be read.
        req.body().discard = true;
        NbSocket nb(conn.socket);
        parser.eager(true);
        if (co_await read_parsed(nb, conn.buffer, parser,
                                 [](const auto& p) { return p.is_done(); }))
            keep = false;
    }
    if (!keep)
        co_await linger_close(conn.socket);
    co_return keep;
}

bool reply_has_no_body(http::verb method, unsigned status) {
    return method == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// The head of our reply: the service's status line (its reason phrase as sent) and fields less
// the hop-by-hop ones, in its order and spelling, then the framing and connection fields of our
// own, as Beast writes them.
void reply_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                const http::fields& fields, bool chunked, bool keep) {
    out.clear();
    char line[] = "HTTP/1.1 000 ";
    line[5] = static_cast<char>('0' + version / 10 % 10);
    line[7] = static_cast<char>('0' + version % 10);
    line[9] = static_cast<char>('0' + status / 100 % 10);
    line[10] = static_cast<char>('0' + status / 10 % 10);
    line[11] = static_cast<char>('0' + status % 10);
    out.append(line, sizeof line - 1);
    out.append(reason).append("\r\n");
    for (const auto& field : fields) {
        std::string_view name = view(field.name_string());
        if (is_dropped_response_header(name))
            continue;
        out.append(name).append(": ").append(view(field.value())).append("\r\n");
    }
    if (chunked)
        out.append("Transfer-Encoding: chunked\r\n");
    if (version >= 11 && !keep)
        out.append("Connection: close\r\n");
    if (version < 11 && keep)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

// Writes `buffers` whole. Returns whether they all went out. (The sequence is copied: the
// coroutine may start after the caller's expression ended.)
template <class Buffers>
asio::awaitable<bool> send_all(NbSocket& nb, Buffers buffers) {
    beast::buffers_suffix<Buffers> rest(buffers);
    co_return !co_await write_all(nb, rest);
}

// Passes the service's reply on: status and headers (less the hop-by-hop ones), then each body
// piece as it arrives; the next piece is read only once the last one went out. A body that
// breaks off leaves our reply unfinished and ends the connection. Returns whether the
// connection can carry another request.
asio::awaitable<bool> relay_reply(RelayConnection& conn, const http::request_header<>& req,
                                  bool keep, UpstreamReply& up) {
    bool has_length = up.has_length();
    bool no_body = reply_has_no_body(req.method(), up.status());
    bool chunked = false;
    if (!no_body && !has_length) {
        if (req.version() >= 11) {
            chunked = true;
        } else {
            keep = false;  // the end of the connection marks the end of the body
        }
    }
    std::string& head = conn.reply_head;
    reply_head(head, req.version(), up.status(), up.reason(), up.headers(), chunked, keep);

    NbSocket nb(conn.socket);
    auto cut = [&] {
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn.socket.close(ignored);
        return false;
    };
    // A piece of a streamed body, framed as a chunk when the reply is chunked.
    char size_line[20];
    auto send_piece = [&](asio::const_buffer piece) {
        auto n = fmt::format_to_n(size_line, sizeof size_line - 2, "{:x}", piece.size()).size;
        size_line[n] = '\r';
        size_line[n + 1] = '\n';
        std::array<asio::const_buffer, 3> parts{asio::buffer(size_line, n + 2), piece,
                                                asio::buffer(CRLF)};
        if (!chunked)
            parts[0] = parts[2] = asio::const_buffer();
        return send_all(nb, parts);
    };

    if (no_body)
        co_return co_await send_all(nb, asio::buffer(head)) && keep;
    if (has_length) {
        // A sized reply's body follows its head at once: send both in one write.
        auto reading = up.next_piece();
        auto first = co_await std::move(reading);
        if (!first) {
            co_await send_all(nb, asio::buffer(head));
            co_return cut();
        }
        if (!*first)
            co_return co_await send_all(nb, asio::buffer(head)) && keep;
        std::array<asio::const_buffer, 2> parts{asio::buffer(head), **first};
        if (!co_await send_all(nb, parts))
            co_return false;
    } else {
        // A streamed reply: the head goes out before any event.
        if (!co_await send_all(nb, asio::buffer(head)))
            co_return false;
    }
    for (;;) {
        auto reading = up.next_piece();
        auto piece = co_await std::move(reading);
        if (!piece)
            co_return cut();
        if (!*piece)
            break;
        bool sent = has_length ? co_await send_all(nb, **piece) : co_await send_piece(**piece);
        if (!sent)
            co_return false;
    }
    if (chunked && !co_await send_all(nb, asio::buffer(LAST_CHUNK)))
        co_return false;
    co_return keep;
}

bool method_sends_body(std::string_view method) {
    return method == "POST" || method == "PUT" || method == "PATCH";
}

// The forwarded head: request line, host, the caller's fields as copied, the key, and the
// client's own user-agent, accept and length where they belong.
void upstream_head(std::string& head, const UpstreamBase& base, std::string_view method,
                   const RelayTarget& target, std::string_view fields, bool has_agent,
                   bool has_accept, std::string_view key, std::optional<std::size_t> length) {
    head.clear();
    head.append(method).append(" ");
    head.append(base.path).append(target.path).append(target.query);
    head.append(" HTTP/1.1\r\nhost: ").append(base.host_field).append("\r\n");
    head.append(fields);
    head.append("authorization: Bearer ").append(key).append("\r\n");
    if (!has_agent)
        head.append("user-agent: ").append(USER_AGENT).append("\r\n");
    if (!has_accept)
        head.append("accept: */*\r\n");
    if (length) {
        fmt::format_int digits(*length);
        head.append("content-length: ").append(digits.data(), digits.size()).append("\r\n");
    }
    head.append("\r\n");
}

RequestFacts request_facts(const http::request_header<>& req) {
    RequestFacts facts;
    facts.target = view(req.target());
    facts.authorization = first_header(req, http::field::authorization);
    facts.x_api_key = first_header(req, std::string_view("x-api-key"));
    auto [from, to] = req.equal_range(http::field::transfer_encoding);
    for (auto it = from; it != to; ++it)
        facts.transfer_encoding.push_back(view(it->value()));
    return facts;
}

// Written only when the second changed: every relay thread stores here on every request.
void note_use(RelayShared& shared) {
    std::uint64_t now = unix_now_secs();
    if (shared.last_used.load(std::memory_order_relaxed) != now)
        shared.last_used.store(now, std::memory_order_relaxed);
}

// How a request ended: its reply relayed (and whether the connection can carry another
// request), or a refusal for the session loop to answer. Refusals are answered in one place so
// that this coroutine's frame stays small enough for Asio to reuse.
struct Relayed {
    bool keep = false;
};
using RequestEnd = std::variant<Relayed, Refusal>;

Refusal refusal(std::uint16_t status, std::string_view code, std::string_view message) {
    return Refusal{status, code, message, false, false};
}

// One request, start to end.
asio::awaitable<RequestEnd> handle_relay_request(const std::shared_ptr<RelayShared>& shared,
                                                 UpstreamPool& pool, RelayConnection& conn,
                                                 RequestParser& parser) {
    auto& req = parser.get();

    RequestDecision decision =
        check_request(request_facts(req), shared->local_token, shared->copy_api_key());
    if (auto* refused = std::get_if<Refusal>(&decision)) {
        if (refused->counts_as_use)
            note_use(*shared);
        co_return *refused;
    }
    Forward& forward = std::get<Forward>(decision);
    note_use(*shared);

    // Copied before the body is read: the parser adds a chunked body's trailer fields to the
    // head's, next to any head field of the same name, so they cannot be told apart afterwards.
    std::string& fields = conn.fields;
    fields.clear();
    bool has_agent = false, has_accept = false;
    for (const auto& field : req) {
        std::string_view name = view(field.name_string());
        if (is_dropped_request_header(name))
            continue;
        has_agent = has_agent || ascii_iequals(name, "user-agent");
        has_accept = has_accept || ascii_iequals(name, "accept");
        for (char c : name)
            fields.push_back(ascii_lower(c));
        fields.append(": ").append(view(field.value())).append("\r\n");
    }
    if (!parser.is_done()) {
        NbSocket nb(conn.socket);
        if (auto expect = first_header(req, http::field::expect);
            expect && ascii_iequals(*expect, "100-continue")) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            beast::buffers_suffix<asio::const_buffer> rest(asio::buffer(CONTINUE));
            if (co_await write_all(nb, rest))
                co_return Relayed{false};
        }
        parser.eager(true);
        auto ec = co_await read_parsed(nb, conn.buffer, parser,
                                       [](const auto& p) { return p.is_done(); });
        if (ec) {
            req.keep_alive(false);
            co_return refusal(413, "request_too_large", MSG_TOO_LARGE);
        }
    }
    bool keep = req.keep_alive();

    if (!is_header_value(forward.key))
        co_return refusal(500, "bad_key", MSG_BAD_KEY);
    if (!shared->upstream_base)
        co_return refusal(502, "relay_error", shared->upstream_base.error());

    std::string_view method = view(req.method_string());
    bool head_request = req.method() == http::verb::head;
    const std::string& body = req.body().bytes;
    std::optional<std::size_t> length;
    if (!head_request && (!body.empty() || method_sends_body(method)))
        length = body.size();
    std::string& head = conn.head;
    upstream_head(head, *shared->upstream_base, method, forward.target, fields, has_agent,
                  has_accept, forward.key, length);
    std::string_view body_out = length ? std::string_view(body) : std::string_view();

    for (int attempt = 0;; ++attempt) {
        auto sending = pool.send(head, body_out, head_request);
        auto sent = co_await std::move(sending);
        if (sent) {
            auto relaying = relay_reply(conn, req, keep, *sent);
            co_return Relayed{co_await std::move(relaying)};
        }
        if (sent.error().kind != UpstreamFailure::connect)
            co_return refusal(504, "relay_upstream_failed", MSG_UNREACHABLE);
        if (attempt >= 2)
            co_return refusal(502, "relay_upstream_unreachable", MSG_UNREACHABLE);
        co_await sleep_for(std::chrono::milliseconds(500) * (1 << attempt));
    }
}

asio::awaitable<void> serve_relay_connection(tcp::socket socket,
                                             std::shared_ptr<RelayShared> shared,
                                             std::shared_ptr<UpstreamPool> pool) {
    RelayConnection conn{std::move(socket), beast::flat_buffer{}, {}, {}, {}, {}};
    conn.buffer.reserve(READ_BUFFER_BYTES);
    error_code ignored;
    conn.socket.set_option(tcp::no_delay(true), ignored);
    // Reads and writes go to the kernel at once; see nb_stream.hpp.
    conn.socket.non_blocking(true, ignored);
    report_what_is_left(conn.socket);
    NbSocket nb(conn.socket);
    for (;;) {
        RequestParser parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // CountedBody keeps the limit
        std::string& body = parser.get().body().bytes;
        body = std::move(conn.body);
        body.clear();
        parser.eager(false);
        auto ec = co_await read_parsed(nb, conn.buffer, parser,
                                       [](const auto& p) { return p.is_header_done(); });
        if (ec)
            break;
        auto handling = handle_relay_request(shared, *pool, conn, parser);
        RequestEnd end = co_await std::move(handling);
        bool keep = false;
        if (auto* relayed = std::get_if<Relayed>(&end)) {
            keep = relayed->keep;
        } else {
            auto refusing = refuse(conn, parser, std::get<Refusal>(end));
            keep = co_await std::move(refusing);
        }
        if (!keep)
            break;
        // A large body's room goes back to the allocator; a small one serves the next request.
        if (body.capacity() <= KEPT_BODY_BYTES)
            conn.body = std::move(body);
    }
    conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn.socket.close(ignored);
}

bool out_of_descriptors(const error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory ||
           ec == error_code(ENFILE, boost::system::system_category());
}

asio::awaitable<void> accept_connections(tcp::acceptor& listener,
                                         std::shared_ptr<RelayShared> shared) {
    auto cancelled = [&]() -> asio::awaitable<bool> {
        co_return (co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none;
    };
    asio::steady_timer pause(listener.get_executor());
    for (;;) {
        auto& shard = shared->workers->next();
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
        asio::co_spawn(ex, serve_relay_connection(std::move(socket), shared, shard.pool),
                       asio::detached);
    }
}

asio::awaitable<void> wait_for_shutdown(std::shared_ptr<RelayShutdownSender::Channel> channel) {
    // A value or a closed channel (the sender dropped) both end the wait.
    co_await channel->async_receive(NOTHROW);
}

asio::awaitable<void> run_relay_accept_loop(
    tcp::acceptor listener, std::shared_ptr<RelayShared> shared,
    std::shared_ptr<RelayShutdownSender::Channel> shutdown) {
    using namespace asio::experimental::awaitable_operators;
    co_await (accept_connections(listener, std::move(shared)) ||
              wait_for_shutdown(std::move(shutdown)));
    error_code ignored;
    listener.close(ignored);
}

// Connections run on the worker threads' own executor, not on the strand that started us.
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

RelayShared::RelayShared(std::shared_ptr<relay_detail::RelayWorkers> workers,
                         std::string local_token, std::string upstream)
    : workers(std::move(workers)),
      local_token(std::move(local_token)),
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
    auto workers = std::make_shared<relay_detail::RelayWorkers>();
    auto shared =
        std::make_shared<RelayShared>(workers, std::move(local_token), std::move(upstream));
    UpstreamBase base = shared->upstream_base ? *shared->upstream_base : UpstreamBase{};
    // Proxies follow the rule the HTTP client follows, decided once.
    UpstreamConnectFn connect =
        connect_for(base, settings.proxy_env ? *settings.proxy_env : process_proxy_env());
    workers->start(threads == 0 ? 2 : threads, base, settings, tls, connect);
    workers.reset();
    auto channel = std::make_shared<RelayShutdownSender::Channel>(conn_ex, 1);
    auto loop_ex = asio::make_strand(conn_ex);
    asio::co_spawn(loop_ex, run_relay_accept_loop(std::move(*listener), shared, channel),
                   asio::detached);

    RelayHandle handle;
    handle.shutdown.emplace(std::move(channel));
    handle.shared = std::move(shared);
    handle.port = bound.port();
    co_return handle;
}

}  // namespace vc
