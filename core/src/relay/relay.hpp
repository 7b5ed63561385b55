#pragma once
// The local relay: an HTTP/1.1 server on 127.0.0.1 that the connected tools talk to. It accepts
// targets under /v1 that carry the local token and forwards them to the service with the
// account's API key, streaming the reply back.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "error.hpp"
#include "http_client.hpp"
#include "runtime.hpp"

namespace vc {

// The largest request body forwarded (34 MiB).
inline constexpr std::size_t MAX_BODY_BYTES = 35'651'584;

// Hop-by-hop headers, the host and length, and the caller's own credentials.
inline constexpr std::array<std::string_view, 12> DROPPED_REQUEST_HEADERS = {"host",
                                                                             "authorization",
                                                                             "x-api-key",
                                                                             "connection",
                                                                             "keep-alive",
                                                                             "proxy-connection",
                                                                             "proxy-authorization",
                                                                             "te",
                                                                             "trailer",
                                                                             "transfer-encoding",
                                                                             "upgrade",
                                                                             "content-length"};

// Hop-by-hop headers of a reply; the service's content-length is passed on.
inline constexpr std::array<std::string_view, 7> DROPPED_RESPONSE_HEADERS = {
    "connection", "keep-alive",        "proxy-connection", "te",
    "trailer",    "transfer-encoding", "upgrade"};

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
    RelayShared(std::shared_ptr<relay_detail::RelayWorkers> workers, std::string local_token,
                std::string upstream, HttpClient client);

    // The threads connections run on, each with its own client. Declared first so that it goes
    // last: `client` belongs to one of its threads' io_contexts.
    const std::shared_ptr<relay_detail::RelayWorkers> workers;

    const std::string local_token;
    const std::string upstream;
    const HttpClient client;

    // Replaces the key; requests already past the key copy keep the one they copied.
    void set_api_key(std::optional<std::string> key);
    std::optional<std::string> copy_api_key() const;

private:
    mutable std::shared_mutex key_lock_;
    std::optional<std::string> api_key_;

public:
    // Seconds since the epoch of the last request that passed the token check; 0 = never.
    std::atomic<std::uint64_t> last_used{0};
};

struct RelayHandle {
    std::optional<RelayShutdownSender> shutdown;
    std::shared_ptr<RelayShared> shared;
    std::uint16_t port = 0;
};

// Binds 127.0.0.1 at `port` (or a free port when that fails) and spawns the accept loop on the
// runtime. Connections are spread over `threads` threads of the relay's own (0: two). Must run
// on the runtime.
asio::awaitable<IoResult<RelayHandle>> start_relay(std::string local_token, std::string api,
                                                   std::uint16_t port, std::size_t threads = 0);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_now_secs();

// Leading and trailing Unicode white space removed; absent stays absent.
std::optional<std::string> trim_token(std::optional<std::string_view> value);

using RelayResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal: compact JSON error body with "content-type" "application/json".
RelayResponse relay_error_response(std::uint16_t status, std::string_view code,
                                   std::string_view message);

// Pieces of request handling, exposed for their tests.
namespace relay_detail {

// The path (normalised) and the query ("?..." as received, or empty) of a request target.
struct RelayTarget {
    std::string path;
    std::string query;
};

// Normalises a path the way URL parsing does for http: "\" as "/", "." and ".." segments
// (also percent-encoded) resolved, never above the root, unsafe bytes percent-encoded.
std::string normalize_path(std::string_view path);

// Splits origin-form, absolute-form and authority-form targets and normalises the path.
RelayTarget parse_target(std::string_view target);

bool is_relay_path(std::string_view normalized_path);

// The token a request presents: a "Bearer "/"bearer " authorization value, else x-api-key.
std::optional<std::string> request_token(std::optional<std::string_view> authorization,
                                         std::optional<std::string_view> x_api_key);

// Compares in time that depends only on the lengths.
bool tokens_equal(std::string_view given, std::string_view expected);

// True when `value` can be sent as a header value (no control byte other than tab, no DEL).
bool is_header_value(std::string_view value);

bool is_dropped_request_header(std::string_view lower_name);
bool is_dropped_response_header(std::string_view lower_name);

}  // namespace relay_detail

}  // namespace vc
