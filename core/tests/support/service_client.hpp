#pragma once
// A test fixture that talks to the stand-in service through an API client set up like the
// application's own (User-Agent, 15 s connect and 30 s total time-outs).

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "api.hpp"
#include "dev_service.hpp"
#include "http_client.hpp"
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

}  // namespace vc::test
