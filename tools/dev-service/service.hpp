#pragma once
// The stand-in service's behaviour, kept apart from the HTTP server so the server stays a thin
// Beast loop and this file needs no Asio.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace devsvc {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method;
    std::string path;   // target without the query
    std::string query;  // after '?', without it
    Headers headers;    // in arrival order, repeats kept
    std::string body;
};

enum class Fault {
    None,
    Reset,     // read the request, then reset the connection
    Truncate,  // send the head and part of the body, then close
    Slow,      // send the body in small pieces with pauses
};

// One piece of a chunked reply. When `stamp` is set, the first STAMP_WIDTH digits of the
// placeholder STAMP_PLACEHOLDER in `data` are overwritten with the wall-clock time in
// nanoseconds at the moment the piece is written.
struct Piece {
    std::chrono::milliseconds delay{0};
    std::string data;
    bool stamp = false;
};

inline constexpr std::string_view STAMP_PLACEHOLDER = "0000000000000000000";

struct Reply {
    unsigned status = 200;
    Headers headers;
    std::string body;
    std::vector<Piece> pieces;  // non-empty: the body is sent chunked, piece by piece
    std::chrono::milliseconds delay{0};
    Fault fault = Fault::None;
    std::size_t chunk_bytes = 64;                  // for Fault::Slow
    std::chrono::milliseconds chunk_interval{50};  // for Fault::Slow
    bool close = false;
};

class Service {
public:
    Service();

    // Applies a control document (the body of POST /__control, or the flags turned into one).
    // Returns an error text when the document is not usable; earlier members stay applied.
    std::optional<std::string> apply_control(const nlohmann::ordered_json& doc);

    void set_port(std::uint16_t port);
    Reply handle(const Request& req);

private:
    struct DeviceLogin {
        std::string user_code;
        std::chrono::steady_clock::time_point expires;
        enum class State { Pending, Approved, Denied } state = State::Pending;
        bool delivered = false;
    };
    struct Override {
        nlohmann::ordered_json spec;
        std::optional<std::uint64_t> times;
    };

    std::optional<std::string> apply_control_locked(const nlohmann::ordered_json& doc);
    Reply handle_locked(const Request& req);
    std::optional<nlohmann::ordered_json> take_route(const std::string& path);
    Reply route(const Request& req);
    Reply site(const Request& req);
    Reply api(const Request& req);
    Reply control(const Request& req);
    Reply device_start(const Request& req);
    Reply device_poll(const Request& req);
    Reply device_unlink(const Request& req);
    Reply account(const Request& req);
    Reply verification_page(const Request& req);
    Reply verification_answer(const Request& req);
    Reply models_list(const Request& req);
    Reply messages(const Request& req);
    Reply responses(const Request& req);
    Reply linked_reply(const std::string& device_code);
    std::optional<std::string> bearer_key(const Request& req) const;
    bool key_accepted(const Request& req) const;
    std::string base_url() const;
    void reset();

    std::mutex mutex_;
    std::uint16_t port_ = 0;
    std::uint64_t serial_ = 0;
    nlohmann::ordered_json catalogue_;
    std::string models_body_;  // the /v1/models reply, made once per catalogue
    std::optional<std::string> catalogue_raw_;
    nlohmann::ordered_json account_;
    std::vector<std::string> api_keys_;
    std::chrono::milliseconds delay_{0};
    std::chrono::milliseconds stream_interval_{20};
    std::uint64_t device_interval_ = 5;
    std::uint64_t device_expires_in_ = 900;
    std::vector<nlohmann::ordered_json> poll_script_;
    std::map<std::string, Override> routes_;
    std::map<std::string, DeviceLogin> logins_;  // by device code
    std::deque<Request> request_log_;
    std::map<std::string, std::uint64_t> counts_;
};

}  // namespace devsvc
