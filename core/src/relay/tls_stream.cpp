#include "tls_stream.hpp"

#include <sys/socket.h>

#include <cerrno>

#include <fmt/core.h>
#include <openssl/x509v3.h>

#include "task_log.hpp"

namespace vc::relay_detail {

namespace {

namespace ssl = asio::ssl;
using boost::system::error_code;

bool is_ip_literal(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// Writes as the socket BIO does, but never raises SIGPIPE: a service that ended the connection
// and then reset it would otherwise end the whole process at the relay's next write. Called from
// OpenSSL, so nothing may leave it by an exception: a failure is a failed write.
int write_without_sigpipe(BIO* b, const char* data, int len) noexcept {
    try {
        BIO_clear_retry_flags(b);
        errno = 0;
        auto n = ::send(static_cast<int>(BIO_get_fd(b, nullptr)), data,
                        static_cast<std::size_t>(len), MSG_NOSIGNAL);
        if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n)))
            BIO_set_retry_write(b);
        return static_cast<int>(n);
    } catch (...) {
        log_task_failure("a TLS write", std::current_exception());
        return -1;
    }
}

// A socket BIO (not owning `fd`) whose writes raise no SIGPIPE; null when it cannot be made.
BIO* new_socket_bio(int fd) {
    static BIO_METHOD* const method = [] {
        const BIO_METHOD* socket = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "relay socket");
        if (m && (BIO_meth_set_write(m, write_without_sigpipe) != 1 ||
                  BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(socket)) != 1 ||
                  BIO_meth_set_create(m, BIO_meth_get_create(socket)) != 1 ||
                  BIO_meth_set_destroy(m, BIO_meth_get_destroy(socket)) != 1)) {
            BIO_meth_free(m);
            m = nullptr;
        }
        return m;
    }();
    BIO* b = method ? BIO_new(method) : nullptr;
    if (b)
        BIO_set_fd(b, fd, BIO_NOCLOSE);
    return b;
}

}  // namespace

// The service closed it, reset it or sent something unasked while it sat in the pool.
bool UpstreamConn::still_open() {
    if (buffer.size() != 0)
        return false;
    if (ssl && (SSL_has_pending(ssl.get()) || BIO_ctrl_pending(tls_received) != 0))
        return false;
    char byte;
    ssize_t r = ::recv(socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    bool open = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    if (open)
        reads.recheck = false;  // nothing waits unseen, not even a reset
    return open;
}

std::expected<void, std::string> start_tls(UpstreamConn& conn, SSL_CTX* ctx,
                                           const std::string& host, SSL_SESSION* session) {
    conn.ssl.reset(SSL_new(ctx));
    SSL* ssl = conn.ssl.get();
    // Written straight to the socket; what comes back is read by us and handed over.
    BIO* to_service = ssl ? new_socket_bio(conn.socket.native_handle()) : nullptr;
    conn.tls_received = to_service ? BIO_new(BIO_s_mem()) : nullptr;
    if (!conn.tls_received) {
        if (to_service)
            BIO_free(to_service);
        return std::unexpected(fmt::format("TLS set-up for {} failed", host));
    }
    BIO_set_mem_eof_return(conn.tls_received, -1);  // empty: "try again", not the end
    SSL_set_bio(ssl, conn.tls_received, to_service);
    // A blocked write is offered again from our own buffer, which holds the same bytes.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl);
    conn.tls_out.reset(new char[TLS_WRITE_BYTES]);
    conn.tls_in.reset(new char[TLS_READ_BYTES]);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    bool names_ok;
    if (is_ip_literal(host)) {
        names_ok = X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
    } else {
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        names_ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                   SSL_set1_host(ssl, host.c_str()) == 1;
    }
    static constexpr unsigned char ALPN[] = "\x08http/1.1";
    if (!names_ok || SSL_set_alpn_protos(ssl, ALPN, sizeof ALPN - 1) != 0)
        return std::unexpected(fmt::format("TLS set-up for {} failed", host));
    if (session)
        SSL_set_session(ssl, session);
    return {};
}

error_code tls_error(UpstreamConn& conn, int ret) {
    switch (SSL_get_error(conn.ssl.get(), ret)) {
        case SSL_ERROR_WANT_READ:
            conn.want_write = false;
            return asio::error::would_block;
        case SSL_ERROR_WANT_WRITE:
            conn.want_write = true;
            return asio::error::would_block;
        case SSL_ERROR_ZERO_RETURN:
            return asio::error::eof;
        case SSL_ERROR_SYSCALL:
            if (errno != 0)
                return error_code(errno, asio::error::get_system_category());
            return ssl::error::stream_truncated;
        default: {
            unsigned long e = ERR_get_error();
            if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
                return ssl::error::stream_truncated;
            return error_code(static_cast<int>(e), asio::error::get_ssl_category());
        }
    }
}

std::expected<std::shared_ptr<ssl::context>, std::string> make_tls_context(
    const UpstreamSettings& settings) {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (!ec) {
        if (settings.trust_file.empty()) {
            ctx->set_default_verify_paths(ec);
        } else {
            ctx->load_verify_file(settings.trust_file, ec);
        }
    }
    if (ec)
        return std::unexpected(fmt::format("cannot load trusted certificates: {}", ec.message()));
    return ctx;
}

}  // namespace vc::relay_detail
