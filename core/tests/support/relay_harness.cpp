/*
 * Builds the relay's test fixtures: raw request and reply text, a blocking client, a relay on its
 * own runtime, and scripted upstreams on plain sockets or TLS. AcceptThreads is the common engine.
 * RawUpstream and TlsUpstream each hand it a serve function that reads requests with Beast,
 * records them under the owner's mutex and writes back scripted bytes. Client reads replies either
 * through Beast's blocking read or through raw recv calls bounded by SO_RCVTIMEO, so a test can
 * fail on a stalled reply. TestPki runs openssl to make a CA and two leaf certificates, which
 * server_tls_context and TlsUpstream load.
 */
#include "relay_harness.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/core.h>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "text.hpp"

namespace vc::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

std::string auth_header() {
    return "Bearer " + std::string(TOKEN);
}

// A content-length is added for any non-empty body and for every POST, so a POST with no body ends
// its head with "content-length: 0" while a bodiless GET gets none; with with_length false,
// framing is left to the headers the caller passes.
std::string make_request(std::string_view method, std::string_view target, const Fields& headers,
                         std::string_view body, bool with_length) {
    std::string out = fmt::format("{} {} HTTP/1.1\r\nhost: 127.0.0.1\r\n", method, target);
    for (const auto& [n, v] : headers)
        out += fmt::format("{}: {}\r\n", n, v);
    if (with_length && (!body.empty() || method == "POST")) {
        out += fmt::format("content-length: {}\r\n", body.size());
    }
    out += "\r\n";
    out.append(body);
    return out;
}

std::string ok_reply(std::string_view body) {
    // The body goes out with a matching content-length, so "ok" yields "content-length: 2" and the
    // reply ends exactly after the body.
    return fmt::format("HTTP/1.1 200 OK\r\ncontent-length: {}\r\n\r\n{}", body.size(), body);
}

std::string expected_error(std::string_view code, std::string_view message) {
    // Doubled braces are fmt's escape for literal braces; code and message are inserted as given,
    // without JSON escaping.
    return fmt::format(
        R"({{"error":{{"message":"{}","type":"invalid_request_error","code":"{}"}}}})", message,
        code);
}

// Each piece is its size in hex, CRLF, the bytes and CRLF; for "hello" with piece 2 this gives
// "2\r\nhe\r\n2\r\nll\r\n1\r\no\r\n", then the zero chunk and one trailer field. An empty body
// yields only the zero chunk and trailer.
std::string chunked(std::string_view body, std::size_t piece) {
    std::string out;
    for (std::size_t i = 0; i < body.size(); i += piece) {
        auto part = body.substr(i, piece);
        out += fmt::format("{:x}\r\n", part.size());
        out.append(part);
        out += "\r\n";
    }
    return out + "0\r\nx-trailer: dropped\r\n\r\n";
}

std::string stand_in_api(DevService& dev) {
    return dev.base_url() + "/";
}

// Names compare ASCII case-insensitively and the first matching field wins; with duplicates,
// count() tells how many there were.
std::optional<std::string> Reply::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (ascii_iequals(n, name))
            return v;
    }
    return std::nullopt;
}

std::size_t Reply::count(std::string_view name) const {
    std::size_t c = 0;
    for (const auto& [n, v] : headers)
        c += ascii_iequals(n, name) ? 1 : 0;
    return c;
}

namespace {

// Each field is copied in wire order with duplicates kept, and the body is moved out. Callers run
// this even after an error, so a cut-off reply still shows what arrived.
void take_reply(Reply& r, http::response<http::string_body>& res) {
    r.status = res.result_int();
    for (const auto& f : res)
        r.headers.emplace_back(f.name_string(), f.value());
    r.body = std::move(res.body());
}

}  // namespace

Client::Client(std::uint16_t port) : socket_(ioc_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

void Client::send(std::string_view raw) {
    asio::write(socket_, asio::buffer(raw));
}

Reply Client::read(bool head_request) {
    // Removing the body limit lets large replies through instead of failing on Beast's default
    // limit. skip(true) tells the parser that a HEAD reply has no body, even when it carries a
    // content-length.
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    parser.skip(head_request);
    Reply r;
    http::read(socket_, buffer_, parser, r.ec);
    take_reply(r, parser.get());
    return r;
}

void Client::reset() {
    boost::system::error_code ec;
    // A zero-second linger makes close() send a reset rather than an orderly shutdown; errors are
    // ignored because the socket may already be gone.
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

Reply Client::read_within(std::chrono::milliseconds limit) {
    limit_reads(limit);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    Reply r;
    for (;;) {
        // Bytes left over from earlier reads are parsed first, such as a head and part of a body
        // that arrived together.
        if (buffer_.size() != 0) {
            std::size_t used = parser.put(buffer_.data(), r.ec);
            buffer_.consume(used);
            // need_more only means the parser wants more bytes; any other error is a parse failure
            // and ends the read with that error kept.
            if (r.ec && r.ec != http::error::need_more)
                break;
            // If the parser stopped without need_more while bytes are still buffered (for example
            // right after finishing the head), the loop parses again before reading. recv is
            // reached only when nothing is left to parse.
            bool more = r.ec == http::error::need_more || buffer_.size() == 0;
            r.ec = {};
            if (parser.is_done())
                break;
            if (!more)
                continue;
        }
        auto room = buffer_.prepare(16 * 1024);
        // At most 16 KiB land per call; on a quiet socket recv returns -1 with EAGAIN or
        // EWOULDBLOCK once the limit set above passes.
        ssize_t n = ::recv(socket_.native_handle(), room.data(), room.size(), 0);
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
            continue;
        }
        // A zero return is an orderly close. put_eof completes a reply whose body runs to the end
        // of the connection, or sets an error when the reply was incomplete.
        if (n == 0) {
            parser.put_eof(r.ec);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            r.ec = asio::error::timed_out;
        } else {
            r.ec = boost::system::error_code(errno, boost::system::system_category());
        }
        break;
    }
    take_reply(r, parser.get());
    return r;
}

// Reads one byte: 0 (an orderly close) and ECONNRESET (a reset) give true, while a byte of data, a
// time-out or any other error gives false.
bool Client::closed_by_peer_within(std::chrono::milliseconds limit) {
    limit_reads(limit);
    char c;
    ssize_t n = ::recv(socket_.native_handle(), &c, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

// The check runs on the whole text after each recv, so `end` counts only when it is the last thing
// received. A close, an error or a time-out also stops the loop, and whatever came is returned.
std::string Client::read_raw_until(std::string_view end, std::chrono::milliseconds limit) {
    limit_reads(limit);
    std::string out;
    char chunk[4096];
    while (!out.ends_with(end)) {
        ssize_t n = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        if (n <= 0)
            break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

// Blocks on a one-byte read; end of file or a reset counts as closed, while data or any other
// error counts as open.
bool Client::closed_by_peer() {
    char c;
    boost::system::error_code ec;
    socket_.read_some(asio::buffer(&c, 1), ec);
    return ec == asio::error::eof || ec == asio::error::connection_reset;
}

// The limit is split into seconds and microseconds, so 1500 ms gives tv_sec 1 and tv_usec 500000.
// The option stays on the socket for every later read.
void Client::limit_reads(std::chrono::milliseconds limit) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000);
    ::setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

RelayRun::RelayRun(std::string upstream, std::optional<std::string> key, std::uint16_t port,
                   relay_detail::UpstreamSettings settings) {
    auto rt = Runtime::start(4);
    if (!rt)
        throw std::runtime_error("runtime");
    runtime_ = std::move(*rt);
    // Both layers are checked: block_on's result for the task itself, and start_relay's result for
    // the relay's own startup.
    auto started = runtime_->block_on(
        start_relay(std::string(TOKEN), std::move(upstream), port, 0, std::move(settings)));
    if (!started || !*started)
        throw std::runtime_error("relay did not start");
    handle_ = std::move(**started);
    // The key is set only after the relay has started; a nullopt key is passed on as it is.
    handle_.shared->set_api_key(std::move(key));
}

RelayRun::~RelayRun() {
    // The weak pointer is taken before the handle is reset, so this object no longer keeps the
    // shared state alive and the wait below sees when its last other owner lets go.
    std::weak_ptr<RelayShared> weak = handle_.shared;
    handle_ = RelayHandle{};
    // Let the accept loop and the connections let go of the client before the runtime goes.
    // They do so on its threads, which a loaded machine may run late; the bound is against a hang.
    (void)eventually([&] { return weak.expired(); }, std::chrono::seconds(120));
}

// Binding to port 0 lets the system pick a free port, which port() reads back; the thread starts
// only once the acceptor is open.
AcceptThreads::AcceptThreads(Serve serve)
    : serve_(std::move(serve)), acceptor_(ioc_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { run(); });
}

AcceptThreads::~AcceptThreads() {
    // accept() blocks, so after stop_ is set, a throwaway connection to its own port wakes it and
    // run() leaves. Connection threads are joined only after the accept thread, since that thread
    // is the one adding them.
    stop_ = true;
    boost::system::error_code ec;
    tcp::socket poke(ioc_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
    for (auto& t : conns_)
        t.join();
}

void AcceptThreads::run() {
    while (!stop_) {
        tcp::socket s(ioc_);
        boost::system::error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_)
            break;
        // The index is taken before the increment, so the first connection is 0; ended_ rises only
        // after serve has returned.
        std::size_t index = accepted_++;
        conns_.emplace_back([this, index, s = std::move(s)]() mutable {
            serve_(std::move(s), index);
            ++ended_;
        });
    }
}

std::string RawUpstream::base_url() const {
    return fmt::format("http://127.0.0.1:{}", threads_.port());
}

void RawUpstream::serve(tcp::socket s, std::size_t index) {
    beast::flat_buffer buf;
    // n counts requests on this connection, so the second request on the third connection is
    // recorded with conn 2 and on_conn 1.
    for (std::size_t n = 0;; ++n) {
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        boost::system::error_code ec;
        http::read(s, buf, parser, ec);
        if (ec) {
            // Only a clean end of stream between requests, meaning the relay closed its side, is
            // timed in closed_; other read errors end the connection unrecorded.
            if (ec == http::error::end_of_stream) {
                std::lock_guard lock(mutex_);
                closed_.push_back(std::chrono::steady_clock::now());
            }
            return;
        }
        Seen seen;
        seen.conn = index;
        seen.on_conn = n;
        auto& req = parser.get();
        seen.method = std::string(req.method_string());
        seen.target = std::string(req.target());
        for (const auto& f : req)
            seen.headers.emplace_back(f.name_string(), f.value());
        seen.body_bytes = req.body().size();
        {
            // The request is logged before respond_ runs, so a test sees it even when the answer
            // is a reset or nothing.
            std::lock_guard lock(mutex_);
            seen_.push_back(seen);
        }
        std::string out = respond_(seen);
        // With a zero linger, returning destroys the socket with a reset; an empty answer instead
        // closes it normally without a reply.
        if (out == RESET) {
            s.set_option(asio::socket_base::linger(true, 0), ec);
            return;
        }
        if (out.empty())
            return;
        asio::write(s, asio::buffer(out), ec);
        // After a write error, or after the first reply when close_after_reply_ is set, the
        // connection closes; otherwise the loop waits for the next request on it.
        if (ec || close_after_reply_)
            return;
    }
}

namespace {

void run_openssl(const std::string& args) {
    // Output is discarded; a non-zero exit status fails the current test, with the command line in
    // the message.
    std::string cmd = "openssl " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

}  // namespace

TestPki::TestPki() {
    auto p = [&](const char* name) { return (dir.path() / name).string(); };
    ca = p("ca.pem");
    good_cert = p("good.pem");
    good_key = p("good.key");
    other_cert = p("other.pem");
    other_key = p("other.key");
    // A self-signed CA with an unencrypted key, valid for two days; its key stays in the temporary
    // directory for signing the leaves.
    run_openssl(fmt::format(
        "req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=relay-test-ca -keyout {} -out {}",
        p("ca.key"), ca));
    // Each leaf gets a subjectAltName from a small extension file, a CSR and a CA signature. The
    // extension file and CSR paths are shared, so calls must run one after another.
    auto issue = [&](const std::string& cert, const std::string& key, const char* cn,
                     const char* san) {
        test::write_file(p("ext.cnf"), fmt::format("subjectAltName={}\n", san));
        run_openssl(fmt::format("req -newkey rsa:2048 -nodes -subj /CN={} -keyout {} -out {}", cn,
                                key, p("req.csr")));
        run_openssl(fmt::format(
            "x509 -req -in {} -CA {} -CAkey {} -CAcreateserial -days 2 -extfile {} -out {}",
            p("req.csr"), ca, p("ca.key"), p("ext.cnf"), cert));
    };
    issue(good_cert, good_key, "localhost", "IP:127.0.0.1,DNS:localhost");
    issue(other_cert, other_key, "other.example", "DNS:other.example");
}

asio::ssl::context server_tls_context(const TestPki* pki) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    // With a null pki the context gets no certificate or key.
    if (pki) {
        ctx.use_certificate_chain_file(pki->good_cert);
        ctx.use_private_key_file(pki->good_key, asio::ssl::context::pem);
    }
    return ctx;
}

// threads_ is declared last, so the accept thread starts only once ctx_ and the recorded lists
// exist, and it is stopped first on destruction.
TlsUpstream::TlsUpstream(const std::string& cert, const std::string& key, Answer answer,
                         std::chrono::milliseconds read_delay)
    : answer_(std::move(answer)),
      read_delay_(read_delay),
      ctx_(make_context(cert, key, this)),
      threads_([this](tcp::socket s, std::size_t) { serve(std::move(s)); }) {}

asio::ssl::context TlsUpstream::make_context(const std::string& cert, const std::string& key,
                                             TlsUpstream* self) {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file(cert);
    ctx.use_private_key_file(key, asio::ssl::context::pem);
    // The object is the callback's argument, so on_alpn records into this instance. This runs
    // inside the constructor, after mutex_ and the lists have been built.
    SSL_CTX_set_alpn_select_cb(ctx.native_handle(), &TlsUpstream::on_alpn, self);
    return ctx;
}

int TlsUpstream::on_alpn(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                         const unsigned char* in, unsigned inlen, void* arg) {
    // OpenSSL calls this only when the client offers ALPN, so a handshake without ALPN adds to
    // neither list. The offer is stored in its wire form of length-prefixed names, and a missing
    // server name is stored as an empty string.
    auto* self = static_cast<TlsUpstream*>(arg);
    std::lock_guard lock(self->mutex_);
    self->alpn_.emplace_back(reinterpret_cast<const char*>(in), inlen);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    self->names_.emplace_back(name ? name : "");
    // http/1.1 is chosen whatever the client offered. The array is static so the pointer outlives
    // the callback, and 8 is the name's length without the trailing NUL.
    static const unsigned char H1[] = "http/1.1";
    *out = H1;
    *outlen = 8;
    return SSL_TLSEXT_ERR_OK;
}

void TlsUpstream::serve(tcp::socket socket) {
    asio::ssl::stream<tcp::socket> s(std::move(socket), ctx_);
    boost::system::error_code ec;
    // A failed handshake ends the connection without counting anything.
    s.handshake(asio::ssl::stream_base::server, ec);
    if (ec)
        return;
    beast::flat_buffer buf;
    for (;;) {
        // The delay comes before every read, the first included, so with 200 ms a connection's
        // first request is read no sooner than 200 ms after the handshake.
        std::this_thread::sleep_for(read_delay_);
        http::request_parser<http::string_body> parser;
        parser.body_limit(boost::none);
        http::read(s, buf, parser, ec);
        if (ec)
            break;
        {
            std::lock_guard lock(mutex_);
            // A request is counted only once it has fully parsed; with no answer function, every
            // request gets ok_reply()'s "ok".
            ++requests_;
        }
        asio::write(s, asio::buffer(answer_ ? answer_(parser.get()) : ok_reply()), ec);
        if (ec)
            break;
    }
}

}  // namespace vc::test
