#pragma once
// A test fixture that talks to the stand-in service through an API client set up like the
// application's own (User-Agent, 15 s connect and 30 s total time-outs).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api.hpp"
#include "dev_service.hpp"
#include "http_client.hpp"
#include "json.hpp"
#include "runtime.hpp"

namespace vc::test {

class ServiceClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto r = Runtime::start(2);
        ASSERT_TRUE(r);
        rt_ = std::move(*r);
        HttpClientSettings settings;
        settings.user_agent = std::string(USER_AGENT);
        settings.connect_timeout = std::chrono::seconds(15);
        settings.total_timeout = std::chrono::seconds(30);
        auto c = HttpClient::create(rt_->executor(), settings);
        ASSERT_TRUE(c);
        client_ = std::move(*c);
    }

    // Runs a request to its end on the runtime; a task that fails to finish ends the test.
    template <class T>
    T run(asio::awaitable<T> task) {
        auto r = rt_->block_on(std::move(task));
        if (!r)
            throw std::runtime_error("task failed: " + r.error().text());
        return std::move(*r);
    }

    std::string site() const { return service_.base_url(); }

    DevService service_;
    std::unique_ptr<Runtime> rt_;
    HttpClient client_;
};

// Requests against the stand-in with its control document and request log at hand.
class ServiceRequestsTest : public ServiceClientTest {
protected:
    // A reply for the next request to `path`.
    void reply_once(std::string_view path, unsigned status, std::string_view body,
                    json::Value headers = json::Value::array()) {
        json::Value spec{{"status", status}, {"body", body}, {"headers", headers}, {"times", 1}};
        json::Value doc{{"routes", json::Value{{std::string(path), spec}}}};
        service_.control(doc.dump());
    }

    void poll_script(std::vector<json::Value> steps) {
        json::Value doc{{"poll", steps}};
        service_.control(doc.dump());
    }

    json::Value last_request() {
        auto log = json::Value::parse(service_.requests());
        if (log["requests"].empty())
            return json::Value();
        return log["requests"].back();
    }

    static std::optional<std::string> header_of(const json::Value& req, std::string_view name) {
        for (const auto& h : req["headers"]) {
            std::string n = h[0].get<std::string>();
            for (auto& ch : n)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            if (n == name)
                return h[1].get<std::string>();
        }
        return std::nullopt;
    }
};

}  // namespace vc::test
