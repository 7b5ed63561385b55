#include <dlfcn.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "nb_stream.hpp"

// The relay's reads on a kept-alive connection: none of them finds nothing, and a reset that
// arrives with the data still ends the connection at once.
//
// Reads that find nothing are counted on one watched descriptor, by standing in for the C
// library's receive calls in this test program.
namespace {

std::atomic<int> watched_fd{-1};
std::atomic<int> empty_reads{0};

void note(int fd, ssize_t r) {
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && fd == watched_fd.load())
        ++empty_reads;
}

template <class Fn>
Fn next_fn(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" ssize_t recv(int fd, void* buf, size_t n, int flags) {
    static const auto next = next_fn<ssize_t (*)(int, void*, size_t, int)>("recv");
    ssize_t r = next(fd, buf, n, flags);
    int saved = errno;
    note(fd, r);
    errno = saved;
    return r;
}

extern "C" ssize_t recvfrom(int fd, void* buf, size_t n, int flags, sockaddr* from,
                            socklen_t* len) {
    static const auto next =
        next_fn<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    ssize_t r = next(fd, buf, n, flags, from, len);
    int saved = errno;
    note(fd, r);
    errno = saved;
    return r;
}

extern "C" ssize_t recvmsg(int fd, msghdr* msg, int flags) {
    static const auto next = next_fn<ssize_t (*)(int, msghdr*, int)>("recvmsg");
    ssize_t r = next(fd, msg, flags);
    int saved = errno;
    note(fd, r);
    errno = saved;
    return r;
}

namespace vc {
namespace {

using namespace relay_detail;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr std::string_view REQUEST =
    "POST /v1/messages HTTP/1.1\r\nhost: x\r\ncontent-length: 5\r\n\r\nhello";
constexpr std::string_view REPLY = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}";

// A connection on 127.0.0.1 whose serving side runs the relay's read and write loops, driven
// by hand: run() goes on until everything that can happen without more input has happened
// (loopback data is queued by the time the writing call returns).
class KeptAliveRig {
public:
    // `answer`: each request read gets a reply before the next read; otherwise the side only
    // reads on.
    explicit KeptAliveRig(bool answer) : answer_(answer) {
        tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        server_.non_blocking(true);
        report_what_is_left(server_);
        watched_fd = server_.native_handle();
        empty_reads = 0;
        asio::co_spawn(ctx_, serve(), asio::detached);
        run();
    }
    ~KeptAliveRig() { watched_fd = -1; }

    void send(std::string_view bytes) {
        asio::write(client_, asio::buffer(bytes));
        run();
    }
    void reset_with(std::string_view bytes) {
        client_.set_option(asio::socket_base::linger(true, 0));
        asio::write(client_, asio::buffer(bytes));
        client_.close();
        run();
    }
    std::string received() {
        std::string got(4096, '\0');
        boost::system::error_code ec;
        client_.non_blocking(true);
        std::size_t n = client_.read_some(asio::buffer(got), ec);
        got.resize(n);
        return got;
    }

    int requests() const { return requests_; }
    const std::optional<boost::system::error_code>& ended() const { return ended_; }

private:
    asio::awaitable<void> serve() {
        NbSocket nb(server_, reads_);
        for (;;) {
            http::request_parser<http::string_body> parser;
            auto ec = co_await read_parsed(nb, buffer_, parser,
                                           [](const auto& p) { return p.is_done(); });
            if (ec) {
                ended_ = ec;
                co_return;
            }
            ++requests_;
            if (answer_) {
                boost::beast::buffers_suffix<asio::const_buffer> rest(asio::buffer(REPLY));
                if (auto wec = co_await write_all(nb, rest)) {
                    ended_ = wec;
                    co_return;
                }
            }
        }
    }
    void run() {
        while (ctx_.poll() != 0) {
        }
        ctx_.restart();
    }

    bool answer_;
    asio::io_context ctx_;
    tcp::socket client_{ctx_};
    tcp::socket server_{ctx_};
    ReadMark reads_;
    boost::beast::flat_buffer buffer_;
    int requests_ = 0;
    std::optional<boost::system::error_code> ended_;
};

// Each request after a reply is read when it arrives, with no try before that finds nothing.
TEST(RelayReads, KeptAliveRequestsCostNoReadThatFindsNothing) {
    KeptAliveRig rig(true);
    // The first read may try before the caller has sent anything.
    rig.send(REQUEST);
    ASSERT_EQ(rig.requests(), 1);
    EXPECT_EQ(rig.received(), REPLY);
    empty_reads = 0;
    constexpr int ROUNDS = 20;
    for (int i = 0; i < ROUNDS; ++i) {
        rig.send(REQUEST);
        EXPECT_EQ(rig.received(), REPLY);
    }
    EXPECT_EQ(rig.requests(), 1 + ROUNDS);
    EXPECT_EQ(empty_reads.load(), 0);
    EXPECT_FALSE(rig.ended());
}

// Data and a reset that arrive together: the read that takes the data empties the socket
// as far as the kernel counts, yet the connection ends at once, whether the next step is a
// write or another read; a request split across arrivals is still read whole.
TEST(RelayReads, ResetArrivingWithTheDataEndsAtOnce) {
    struct Case {
        const char* name;
        bool answer;
        std::vector<std::string_view> parts;  // sent one after another; the last with a reset
        int requests;                         // read whole before the end
    };
    const std::string_view head = REQUEST.substr(0, REQUEST.size() - 5);
    const std::vector<Case> cases = {
        {"a whole request, then a reply", true, {REQUEST}, 1},
        {"a whole request, then the next read", false, {REQUEST}, 1},
        {"a head, then its body", false, {head, "hello"}, 1},
        {"a head, then part of its body", false, {head, "he"}, 0},
        {"a request, then part of the next", false, {REQUEST, head}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeptAliveRig rig(c.answer);
        for (std::size_t i = 0; i + 1 < c.parts.size(); ++i)
            rig.send(c.parts[i]);
        rig.reset_with(c.parts.back());
        EXPECT_EQ(rig.requests(), c.requests);
        ASSERT_TRUE(rig.ended()) << "the connection waits on after its reset";
        EXPECT_TRUE(*rig.ended()) << "ended without an error";
    }
}

}  // namespace
}  // namespace vc
