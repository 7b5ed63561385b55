#pragma once
// The site's pages and the device login: start, poll (scripted or by the login's state), the
// verification page where a code is approved or denied, unlink, and the account.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api_keys.hpp"
#include "control.hpp"
#include "exchange.hpp"

namespace devsvc {

class DeviceLogin : public ControlTarget {
public:
    // `keys` outlives the DeviceLogin; a linked login adds its key there.
    explicit DeviceLogin(ApiKeys& keys);

    // This server's port, for the verification URL.
    void set_port(std::uint16_t port) { port_ = port; }
    // Every site path except the catalogue.
    Reply reply(const Request& req);

    void reset() override;
    std::expected<bool, std::string> apply(std::string_view key, const Json& value) override;

private:
    struct Login {
        std::string user_code;
        std::chrono::steady_clock::time_point expires;
        enum class State { Pending, Approved, Denied } state = State::Pending;
        bool delivered = false;
    };

    Reply start(const Request& req);
    Reply poll(const Request& req);
    Reply scripted_poll();
    Reply unlink(const Request& req);
    Reply account(const Request& req);
    Reply verification_page(const Request& req);
    Reply verification_answer(const Request& req);
    Reply linked_reply();

    ApiKeys& keys_;
    std::uint16_t port_ = 0;
    std::uint64_t serial_ = 0;
    std::uint64_t interval_ = 5;
    std::uint64_t expires_in_ = 900;
    std::vector<Json> poll_script_;
    std::map<std::string, Login> logins_;  // by device code
    Json account_;
};

}  // namespace devsvc
