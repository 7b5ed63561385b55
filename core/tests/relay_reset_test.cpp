#include "relay.hpp"

#include <gtest/gtest.h>

#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "relay_harness.hpp"

// Connections that end in a reset, on either side of the relay: each ends promptly with the
// outcome it calls for, and leaves nothing behind.
namespace vc {
namespace {

using namespace relay_detail;
using namespace test;
namespace http = boost::beast::http;
using namespace std::chrono_literals;

// Far below the relay's own read time-out (left at its default): a test that waits this long
// for a reply has met the stall it guards against.
constexpr auto DEADLINE = 60s;

// A service that reads each request head, answers with `reply` and then resets the connection
// at once, so the reply's bytes and the reset arrive together. With `read_rest` false the body
// of the request is left unread and the connection is closed plainly: the unread data makes
// the kernel reset it. On TLS when given certificates.
class ResettingUpstream {
public:
    ResettingUpstream(std::string reply, bool abortive, const TestPki* pki = nullptr)
        : reply_(std::move(reply)),
          abortive_(abortive),
          tls_(pki != nullptr),
          ctx_(server_tls_context(pki)),
          threads_([this](tcp::socket s, std::size_t) {
              boost::system::error_code ec;
              s.set_option(tcp::no_delay(true), ec);
              if (!tls_) {
                  serve(s, s);
                  return;
              }
              asio::ssl::stream<tcp::socket> tls(std::move(s), ctx_);
              tls.handshake(asio::ssl::stream_base::server, ec);
              if (!ec)
                  serve(tls, tls.next_layer());
          }) {}
    std::string base_url() const {
        return fmt::format("{}://127.0.0.1:{}", tls_ ? "https" : "http", threads_.port());
    }

private:
    template <class Stream>
    void serve(Stream& s, tcp::socket& raw) {
        std::string head;
        boost::system::error_code ec;
        asio::read_until(s, asio::dynamic_buffer(head), "\r\n\r\n", ec);
        if (ec)
            return;
        if (!reply_.empty())
            asio::write(s, asio::buffer(reply_), ec);
        if (abortive_)
            raw.set_option(asio::socket_base::linger(true, 0), ec);
        raw.close(ec);
    }

    std::string reply_;
    bool abortive_;
    bool tls_;
    asio::ssl::context ctx_;
    AcceptThreads threads_;
};

// The service's reply is cut off by a reset that comes with its last bytes. The caller gets
// what came and then the end of the connection, at once and never after the read time-out:
// a reply cut short ends with an error, and a connection broken before any reply is a 504.
TEST(RelayReset, ReplyCutOffByAResetEndsAtOnce) {
    const std::string failed = expected_error("relay_upstream_failed", UNREACHABLE_MESSAGE);
    struct Case {
        const char* name;
        std::string reply;
        bool upload;  // the request has a large body, which the service leaves unread
        unsigned status;
        std::string body;  // what the caller gets of the body
        bool cut;          // the relayed reply is left unfinished
    };
    const std::vector<Case> cases = {
        {"ending with the connection", "HTTP/1.1 200 OK\r\ncontent-type: text/plain\r\n\r\npart",
         false, 200, "part", true},
        {"short of its length", "HTTP/1.1 200 OK\r\ncontent-length: 100\r\n\r\npart", false, 200,
         "part", true},
        {"chunked, cut off", "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n4\r\npart\r\n",
         false, 200, "part", true},
        {"no reply at all", "", false, 504, failed, false},
        {"an early refusal, the upload left unread",
         "HTTP/1.1 413 Payload Too Large\r\ncontent-length: 9\r\n\r\ntoo large", true, 413,
         "too large", false},
    };
    TestPki pki;
    const Fields auth = {{"authorization", auth_header()}};
    const std::string upload(8 << 20, 'u');
    // Each round is one chance for the reset to come with the data: several make it certain.
    constexpr int ROUNDS = 8;
    for (bool tls : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.name, tls ? " (TLS)" : ""));
            ResettingUpstream up(c.reply, !c.upload, tls ? &pki : nullptr);
            UpstreamSettings settings;
            if (tls)
                settings.trust_file = pki.ca;
            RelayRun relay(up.base_url(), std::string(KEY), 0, settings);
            for (int round = 0; round < ROUNDS; ++round) {
                SCOPED_TRACE(round);
                Client client(relay.port());
                client.send(c.upload ? make_request("POST", "/v1/upload", auth, upload)
                                     : make_request("GET", "/v1/models", auth));
                Reply r = client.read_within(DEADLINE);
                if (r.ec == asio::error::timed_out) {
                    ADD_FAILURE() << "no end within the test's deadline";
                    break;
                }
                EXPECT_EQ(r.status, c.status);
                EXPECT_EQ(r.body, c.body);
                if (c.cut) {
                    EXPECT_EQ(r.ec, http::error::partial_message) << r.ec.message();
                    EXPECT_TRUE(client.closed_by_peer_within(DEADLINE));
                } else {
                    EXPECT_FALSE(r.ec) << r.ec.message();
                }
            }
        }
    }
}

// What the relay process holds: open descriptors and resident memory.
std::size_t open_fds() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

std::size_t resident_bytes() {
    // Freed memory the allocator still keeps is no leak: it goes back first.
    malloc_trim(0);
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// Waits for `done` as long as the deadline allows; whether it came.
template <class Done>
bool eventually(Done done) {
    auto end = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

// Tools that send part of a large upload and then reset: each of their connections ends, and
// the relay is back to the descriptors and the memory it had, with nothing forwarded.
TEST(RelayReset, CallerResettingMidUploadLeavesNothingBehind) {
    RawUpstream up([](const RawUpstream::Seen&) { return ok_reply(); });
    RelayRun relay(up.base_url());
    const std::string head = fmt::format(
        "POST /v1/upload HTTP/1.1\r\nhost: 127.0.0.1\r\nauthorization: {}\r\n"
        "content-length: {}\r\n\r\n",
        auth_header(), 30 << 20);
    const std::string part(4 << 20, 'p');
    constexpr int TOOLS = 10;
    auto round = [&] {
        std::vector<std::unique_ptr<Client>> tools;
        for (int i = 0; i < TOOLS; ++i) {
            tools.push_back(std::make_unique<Client>(relay.port()));
            tools.back()->send(head);
        }
        for (auto& t : tools)
            t->send(part);
        for (auto& t : tools)
            t->reset();
    };
    // The first round leaves what stays for good (the threads' arenas), not a leak.
    const std::size_t fds = open_fds();
    round();
    ASSERT_TRUE(eventually([&] { return open_fds() <= fds; })) << open_fds() << " > " << fds;
    const std::size_t resident = resident_bytes();
    for (int i = 0; i < 3; ++i)
        round();
    EXPECT_TRUE(eventually([&] { return open_fds() <= fds; })) << open_fds() << " > " << fds;
    // Every tool's part would be far more than this, were it kept.
    const std::size_t slack = 16 << 20;
    EXPECT_LE(resident_bytes(), resident + slack)
        << "resident " << resident_bytes() / 1024 << " KiB, before " << resident / 1024 << " KiB";
    EXPECT_TRUE(up.seen().empty());
}

}  // namespace
}  // namespace vc
