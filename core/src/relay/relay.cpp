#include "relay.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/core.h>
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
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>

#include "error.hpp"
#include "json.hpp"
#include "text.hpp"
#include "version.hpp"

namespace vc {

namespace {

bool is_visible_or_blank(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

bool is_single_dot(std::string_view seg) {
    return seg == "." || ascii_iequals(seg, "%2e");
}

bool is_double_dot(std::string_view seg) {
    return seg == ".." || ascii_iequals(seg, ".%2e") || ascii_iequals(seg, "%2e.") ||
           ascii_iequals(seg, "%2e%2e");
}

// The bytes URL parsing percent-encodes in a path.
bool in_path_encode_set(unsigned char c) {
    return c <= 0x20 || c >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' ||
           c == '`' || c == '{' || c == '}';
}

void append_encoded(std::string& out, std::string_view seg) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    for (char ch : seg) {
        auto c = static_cast<unsigned char>(ch);
        if (in_path_encode_set(c)) {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 0x0F];
        } else {
            out += ch;
        }
    }
}

}  // namespace

std::uint64_t unix_now_secs() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::string> trim_token(std::optional<std::string_view> value) {
    if (!value)
        return std::nullopt;
    return std::string(trim_white_space(*value));
}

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

std::string normalize_path(std::string_view path) {
    // Segments are kept as offsets into `out`, which always holds the path built so far.
    std::string out;
    out.reserve(path.size() + 1);
    std::vector<std::size_t> starts;  // where each kept segment's "/" stands in `out`
    std::size_t i = 0;
    if (i < path.size() && (path[i] == '/' || path[i] == '\\'))
        ++i;
    for (;;) {
        std::size_t end = i;
        while (end < path.size() && path[end] != '/' && path[end] != '\\')
            ++end;
        std::string_view seg = path.substr(i, end - i);
        bool last = end >= path.size();
        if (is_double_dot(seg)) {
            if (!starts.empty()) {
                out.resize(starts.back());
                starts.pop_back();
            }
            if (last) {
                starts.push_back(out.size());
                out += '/';
            }
        } else if (is_single_dot(seg)) {
            if (last) {
                starts.push_back(out.size());
                out += '/';
            }
        } else {
            starts.push_back(out.size());
            out += '/';
            append_encoded(out, seg);
        }
        if (last)
            break;
        i = end + 1;
    }
    return out;
}

RelayTarget parse_target(std::string_view target) {
    // A fragment never belongs on the wire; drop it if a caller sent one.
    if (auto hash = target.find('#'); hash != std::string_view::npos) {
        target = target.substr(0, hash);
    }
    std::string_view path_and_query;
    if (!target.empty() && (target.front() == '/' || target.front() == '\\')) {
        path_and_query = target;
    } else if (auto scheme_end = target.find("://");
               scheme_end != std::string_view::npos && scheme_end > 0) {
        std::string_view rest = target.substr(scheme_end + 3);
        std::size_t auth_end = rest.find_first_of("/\\?");
        path_and_query =
            auth_end == std::string_view::npos ? std::string_view{} : rest.substr(auth_end);
        if (path_and_query.empty())
            path_and_query = "/";
    }
    // Anything else (authority-form, "*") has no path at all.
    RelayTarget out;
    std::size_t q = path_and_query.find('?');
    std::string_view path = path_and_query.substr(0, q);
    if (q != std::string_view::npos)
        out.query = std::string(path_and_query.substr(q));
    out.path = path_and_query.empty() ? std::string() : normalize_path(path);
    return out;
}

bool is_relay_path(std::string_view p) {
    return p == "/v1" || p.starts_with("/v1/");
}

std::optional<std::string> request_token(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_api_key) {
    if (authorization && is_visible_or_blank(*authorization) &&
        (authorization->starts_with("Bearer ") || authorization->starts_with("bearer "))) {
        return trim_token(authorization->substr(7));
    }
    if (x_api_key && is_visible_or_blank(*x_api_key))
        return trim_token(*x_api_key);
    return std::nullopt;
}

bool tokens_equal(std::string_view given, std::string_view expected) {
    if (given.size() != expected.size())
        return false;
    unsigned char diff = 0;
    for (std::size_t i = 0; i < given.size(); ++i) {
        diff |= static_cast<unsigned char>(given[i] ^ expected[i]);
    }
    // Keep the compiler from turning the loop into an early exit.
    asm volatile("" : "+r"(diff));
    return diff == 0;
}

bool is_header_value(std::string_view value) {
    return std::none_of(value.begin(), value.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return (c < 0x20 && c != '\t') || c == 0x7F;
    });
}

bool is_dropped_request_header(std::string_view lower_name) {
    return std::find(DROPPED_REQUEST_HEADERS.begin(), DROPPED_REQUEST_HEADERS.end(), lower_name) !=
           DROPPED_REQUEST_HEADERS.end();
}

bool is_dropped_response_header(std::string_view lower_name) {
    return std::find(DROPPED_RESPONSE_HEADERS.begin(), DROPPED_RESPONSE_HEADERS.end(),
                     lower_name) != DROPPED_RESPONSE_HEADERS.end();
}

// Single-threaded io_contexts, each with its own connection pool, so that a connection, its
// transfers and curl's callbacks all run on one thread and never wait for another.
class RelayWorkers {
public:
    struct Shard {
        asio::io_context ioc{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
        HttpClient client;  // declared after the io_context, so destroyed before it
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
            std::thread([shards = std::move(shards_)]() mutable { join(shards); }).detach();
        } else {
            join(shards_);
        }
    }

    // Starts `count` threads; the client's error when one cannot be made.
    std::optional<HttpError> start(std::size_t count, const HttpClientSettings& settings) {
        for (std::size_t i = 0; i < count; ++i) {
            auto shard = std::make_unique<Shard>();
            HttpClientSettings own = settings;
            own.single_threaded = true;
            auto client = HttpClient::create(shard->ioc.get_executor(), std::move(own));
            if (!client)
                return std::move(client.error());
            shard->client = std::move(*client);
            shard->thread = std::thread([&ioc = shard->ioc] { ioc.run(); });
            shards_.push_back(std::move(shard));
        }
        return std::nullopt;
    }

    Shard& first() { return *shards_.front(); }

    Shard& next() {
        return *shards_[next_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
    }

private:
    static void join(std::vector<std::unique_ptr<Shard>>& shards) {
        for (auto& s : shards)
            if (s->thread.joinable())
                s->thread.join();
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

constexpr std::string_view MSG_NOT_FOUND = "Velmora Connect relay only serves /v1.";
constexpr std::string_view MSG_BAD_TOKEN = "Velmora Connect: missing or wrong local token.";
constexpr std::string_view MSG_NOT_LINKED =
    "Velmora Connect is not linked to a Velmora account. Open the app and link your account.";
constexpr std::string_view MSG_TOO_LARGE = "Request body is too large.";
constexpr std::string_view MSG_BAD_KEY = "Stored API key is invalid. Link the account again.";
constexpr std::string_view MSG_UNREACHABLE =
    "Velmora Connect could not reach Velmora. Check your internet connection; the request was not "
    "retried.";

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

// What one connection owns: the socket and the read buffer, reused by every request on it.
struct RelayConnection {
    tcp::socket socket;
    beast::flat_buffer buffer;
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
asio::awaitable<bool> refuse(RelayConnection& conn, RequestParser& parser, std::uint16_t status,
                             std::string_view code, std::string_view message) {
    auto& req = parser.get();
    bool keep = req.keep_alive();
    // A caller waiting for "100 Continue" will not send the body we did not ask for.
    if (!parser.is_done() && first_header(req, http::field::expect))
        keep = false;
    RelayResponse res = relay_error_response(status, code, message);
    res.version(req.version());
    res.keep_alive(keep);
    auto [ec, n] = co_await http::async_write(conn.socket, res, NOTHROW);
    if (ec)
        co_return false;
    if (keep && !parser.is_done()) {
        // Skip the unread body so the next request on this connection can be read.
        req.body().discard = true;
        auto [rec, rn] = co_await http::async_read(conn.socket, conn.buffer, parser, NOTHROW);
        if (rec)
            keep = false;
    }
    if (!keep)
        co_await linger_close(conn.socket);
    co_return keep;
}

bool reply_has_no_body(http::verb method, unsigned status) {
    return method == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

// Passes the service's reply on: status and headers (less the hop-by-hop ones), then each body
// piece as it arrives. A body that breaks off leaves our reply unfinished and ends the
// connection. Returns whether the connection can carry another request.
asio::awaitable<bool> relay_reply(RelayConnection& conn, const http::request_header<>& req,
                                  bool keep, HttpResponse& up) {
    http::response<http::buffer_body> res;
    res.version(req.version());
    res.result(up.status());
    bool has_length = false;
    for (const auto& [name, value] : up.headers()) {
        if (is_dropped_response_header(name))
            continue;
        if (name == "content-length")
            has_length = true;
        res.insert(name, value);
    }
    bool no_body = reply_has_no_body(req.method(), up.status());
    if (!no_body && !has_length) {
        if (req.version() >= 11) {
            res.chunked(true);
        } else {
            keep = false;  // the end of the connection marks the end of the body
        }
    }
    res.keep_alive(keep);

    http::response_serializer<http::buffer_body> sr{res};
    auto write = [&](std::string* piece, bool more) -> asio::awaitable<bool> {
        res.body().data = piece ? piece->data() : nullptr;
        res.body().size = piece ? piece->size() : 0;
        res.body().more = more;
        auto [ec, n] = co_await http::async_write(conn.socket, sr, NOTHROW);
        co_return !ec || ec == http::error::need_buffer;
    };
    auto cut = [&]() -> asio::awaitable<bool> {
        error_code ignored;
        conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
        conn.socket.close(ignored);
        co_return false;
    };

    if (no_body) {
        if (!co_await write(nullptr, false))
            co_return false;
        co_return keep;
    }
    if (has_length) {
        // A sized reply's body follows its head at once: send both in one write.
        auto first = co_await up.next_chunk();
        if (!first) {
            co_await write(nullptr, true);
            co_return co_await cut();
        }
        if (!*first)
            co_return co_await write(nullptr, false) && keep;
        if (!co_await write(&**first, true))
            co_return false;
    } else {
        // A streamed reply: the head goes out before any event.
        if (!co_await write(nullptr, true))
            co_return false;
    }
    for (;;) {
        auto piece = co_await up.next_chunk();
        if (!piece)
            co_return co_await cut();
        if (!*piece)
            break;
        if (piece->value().empty())
            continue;
        if (!co_await write(&**piece, true))
            co_return false;
    }
    if (!co_await write(nullptr, false))
        co_return false;
    co_return keep;
}

// One request, start to end. Returns whether the connection can carry another request.
asio::awaitable<bool> handle_relay_request(const std::shared_ptr<RelayShared>& shared,
                                           const HttpClient& client, RelayConnection& conn,
                                           RequestParser& parser) {
    auto& req = parser.get();

    RelayTarget target = parse_target(std::string_view(req.target().data(), req.target().size()));
    if (!is_relay_path(target.path)) {
        co_return co_await refuse(conn, parser, 404, "not_found", MSG_NOT_FOUND);
    }

    auto token = request_token(first_header(req, http::field::authorization),
                               first_header(req, std::string_view("x-api-key")));
    if (!token || !tokens_equal(*token, shared->local_token)) {
        co_return co_await refuse(conn, parser, 401, "invalid_api_key", MSG_BAD_TOKEN);
    }

    shared->last_used.store(unix_now_secs(), std::memory_order_relaxed);

    std::optional<std::string> key = shared->copy_api_key();
    if (!key)
        co_return co_await refuse(conn, parser, 503, "not_linked", MSG_NOT_LINKED);

    // Copied before the body is read: the parser adds a chunked body's trailer fields to the
    // head's, next to any head field of the same name, so they cannot be told apart afterwards.
    HttpRequest up;
    for (const auto& field : req) {
        std::string name =
            ascii_lower(std::string_view(field.name_string().data(), field.name_string().size()));
        if (is_dropped_request_header(name))
            continue;
        up.headers.emplace_back(std::move(name),
                                std::string(field.value().data(), field.value().size()));
    }
    if (!parser.is_done()) {
        if (auto expect = first_header(req, http::field::expect);
            expect && beast::iequals(*expect, "100-continue")) {
            static constexpr std::string_view CONTINUE = "HTTP/1.1 100 Continue\r\n\r\n";
            auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(CONTINUE), NOTHROW);
            if (ec)
                co_return false;
        }
        auto [ec, n] = co_await http::async_read(conn.socket, conn.buffer, parser, NOTHROW);
        if (ec) {
            req.keep_alive(false);
            co_return co_await refuse(conn, parser, 413, "request_too_large", MSG_TOO_LARGE);
        }
    }
    bool keep = req.keep_alive();

    if (!is_header_value(*key))
        co_return co_await refuse(conn, parser, 500, "bad_key", MSG_BAD_KEY);

    up.method = std::string(req.method_string());
    up.url.reserve(shared->upstream.size() + target.path.size() + target.query.size());
    up.url.append(shared->upstream).append(target.path).append(target.query);
    up.set_bearer(*key);
    key.reset();
    if (req.body().seen > 0 || req.has_content_length() || req.chunked()) {
        up.set_body(std::move(req.body().bytes));
    }

    for (int attempt = 0;; ++attempt) {
        auto sent = co_await client.send(up);
        if (sent)
            co_return co_await relay_reply(conn, req, keep, *sent);
        const HttpError& err = sent.error();
        if (err.kind == HttpErrorKind::request) {
            co_return co_await refuse(conn, parser, 502, "relay_error", err.text);
        }
        if (!err.is_connect()) {
            co_return co_await refuse(conn, parser, 504, "relay_upstream_failed", MSG_UNREACHABLE);
        }
        if (attempt >= 2) {
            co_return co_await refuse(conn, parser, 502, "relay_upstream_unreachable",
                                      MSG_UNREACHABLE);
        }
        co_await sleep_for(std::chrono::milliseconds(500) * (1 << attempt));
    }
}

asio::awaitable<void> serve_relay_connection(tcp::socket socket,
                                             std::shared_ptr<RelayShared> shared,
                                             HttpClient client) {
    RelayConnection conn{std::move(socket), beast::flat_buffer{}};
    conn.buffer.reserve(READ_BUFFER_BYTES);
    error_code ignored;
    conn.socket.set_option(tcp::no_delay(true), ignored);
    for (;;) {
        RequestParser parser;
        parser.header_limit(HEADER_LIMIT);
        parser.body_limit(boost::none);  // CountedBody keeps the limit
        auto [ec, n] = co_await http::async_read_header(conn.socket, conn.buffer, parser, NOTHROW);
        if (ec)
            break;
        if (!co_await handle_relay_request(shared, client, conn, parser))
            break;
    }
    conn.socket.shutdown(tcp::socket::shutdown_both, ignored);
    conn.socket.close(ignored);
}

asio::awaitable<void> accept_connections(tcp::acceptor& listener,
                                         std::shared_ptr<RelayShared> shared) {
    for (;;) {
        auto& shard = shared->workers->next();
        auto ex = shard.ioc.get_executor();
        auto [ec, socket] = co_await listener.async_accept(ex, NOTHROW);
        if (ec) {
            if ((co_await asio::this_coro::cancellation_state).cancelled() !=
                asio::cancellation_type::none) {
                co_return;
            }
            continue;
        }
        asio::co_spawn(ex, serve_relay_connection(std::move(socket), shared, shard.client),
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
                         std::string local_token, std::string upstream, HttpClient client)
    : workers(std::move(workers)),
      local_token(std::move(local_token)),
      upstream(std::move(upstream)),
      client(std::move(client)) {}

void RelayShared::set_api_key(std::optional<std::string> key) {
    std::unique_lock lock(key_lock_);
    api_key_ = std::move(key);
}

std::optional<std::string> RelayShared::copy_api_key() const {
    std::shared_lock lock(key_lock_);
    return api_key_;
}

asio::awaitable<IoResult<RelayHandle>> start_relay(std::string local_token, std::string api,
                                                   std::uint16_t port, std::size_t threads) {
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

    std::string upstream = std::move(api);
    while (!upstream.empty() && upstream.back() == '/')
        upstream.pop_back();

    install_tls_provider();
    HttpClientSettings settings;
    settings.user_agent = std::string(USER_AGENT);
    settings.connect_timeout = std::chrono::seconds(15);
    settings.pool_idle_timeout = std::chrono::seconds(50);
    settings.read_timeout = std::chrono::seconds(660);
    settings.total_timeout = std::nullopt;
    auto workers = std::make_shared<relay_detail::RelayWorkers>();
    if (auto failed = workers->start(threads == 0 ? 2 : threads, settings)) {
        std::fprintf(stderr, "relay client: %s\n", failed->text.c_str());
        std::fflush(stderr);
        std::abort();
    }

    // The shared record's client is the first thread's: a client must live on an io_context
    // the relay owns, since the last reference may go on any of its threads.
    HttpClient client = workers->first().client;
    auto shared = std::make_shared<RelayShared>(std::move(workers), std::move(local_token),
                                                std::move(upstream), std::move(client));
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
