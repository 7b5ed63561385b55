#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "body_read.hpp"

// The request body as the relay reads it from a real socket: what it holds follows what has
// arrived, never what was declared, and the bytes come out whole.
namespace vc {
namespace {

using namespace relay_detail;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A connection on 127.0.0.1 with the relay's reading side driven by hand: run() goes on until
// everything that can happen without more input has happened (loopback data is queued by the
// time the writing call returns).
class BodyReadRig {
public:
    BodyReadRig() {
        tcp::acceptor acceptor(ctx_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        client_.connect(acceptor.local_endpoint());
        acceptor.accept(server_);
        server_.non_blocking(true);
        report_what_is_left(server_);
        parser_.body_limit(boost::none);  // as the relay: the body keeps the limit
    }

    // Starts reading one request: its head, then its body to the end.
    void start() {
        asio::co_spawn(
            ctx_,
            [this]() -> asio::awaitable<void> {
                NbSocket nb(server_, reads_);
                auto ec = co_await read_parsed(nb, buffer_, parser_,
                                               [](const auto& p) { return p.is_header_done(); });
                if (!ec)
                    ec = co_await read_body(nb, buffer_, parser_);
                result_ = ec;
            },
            asio::detached);
        run();
    }
    void send(const std::string& bytes) {
        asio::write(client_, asio::buffer(bytes));
        run();
    }
    // Sends more than the socket buffers hold: the relay side runs until its read has ended.
    void send_all_and_finish(const std::string& bytes) {
        std::thread writer([&] { asio::write(client_, asio::buffer(bytes)); });
        ctx_.run();
        writer.join();
        ctx_.restart();
    }
    void close_client() {
        client_.close();
        run();
    }

    const CountedBody::value_type& body() { return parser_.get().body(); }
    const std::optional<boost::system::error_code>& result() const { return result_; }

private:
    void run() {
        while (ctx_.poll() != 0) {
        }
        ctx_.restart();
    }

    asio::io_context ctx_;
    tcp::socket client_{ctx_};
    tcp::socket server_{ctx_};
    ReadMark reads_;
    boost::beast::flat_buffer buffer_;
    RequestParser parser_;
    std::optional<boost::system::error_code> result_;
};

std::size_t page_bytes() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// How much of a large body's own address range has memory behind it.
std::size_t resident_bytes(const BodyBytes& bytes) {
    std::size_t page = page_bytes();
    std::vector<unsigned char> pages((bytes.capacity() + page - 1) / page);
    EXPECT_EQ(::mincore(const_cast<char*>(bytes.data()), bytes.capacity(), pages.data()), 0);
    return page * static_cast<std::size_t>(std::count_if(pages.begin(), pages.end(),
                                                         [](unsigned char p) { return p & 1; }));
}

std::string pattern(std::size_t n, std::size_t from = 0) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (from + i) % 23);
    return s;
}

struct HeldCase {
    const char* name;
    std::string framing;  // the head's framing field
    std::string first;    // the body bytes that come with the head
};

// An upload that declared the largest body and sent little holds memory for what it sent, plus
// at most one read's room; it stays so while more arrives, and ends when the caller goes away.
TEST(RelayBodyRead, HeldMemoryFollowsWhatArrivedNotWhatWasDeclared) {
    const std::vector<HeldCase> cases = {
        {"declared length", "content-length: 35651584", "abc"},
        {"chunked", "transfer-encoding: chunked", "3\r\nabc\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BodyReadRig rig;
        rig.start();
        rig.send("POST /v1/upload HTTP/1.1\r\nhost: x\r\n" + c.framing + "\r\n\r\n" + c.first);
        ASSERT_FALSE(rig.result().has_value()) << rig.result()->message();
        EXPECT_EQ(rig.body().seen, 3u);
        EXPECT_LE(rig.body().bytes.capacity(), 3 + BODY_ROOM_BYTES);

        if (c.framing.starts_with("content-length")) {
            // Past the heap part: the room still ends within one read of the data, and while
            // each piece fits in one read, memory is taken only where bytes were written.
            std::size_t sent = 3;
            for (std::size_t piece : {50'000u, 40'000u, 60'000u, 60'000u}) {
                rig.send(pattern(piece, sent));
                sent += piece;
                ASSERT_FALSE(rig.result().has_value());
                EXPECT_EQ(rig.body().seen, sent);
                const BodyBytes& bytes = rig.body().bytes;
                EXPECT_LE(bytes.capacity(), sent + BODY_ROOM_BYTES);
                ASSERT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % page_bytes(), 0u);
                EXPECT_LE(resident_bytes(bytes),
                          (sent + page_bytes() - 1) / page_bytes() * page_bytes());
            }
        }
        rig.close_client();
        ASSERT_TRUE(rig.result().has_value());
        EXPECT_TRUE(*rig.result());
    }
}

// A connection's next body does not inherit the pace of the last one: after a body whose read
// filled its room, a new one that has sent three bytes still holds memory for those alone.
TEST(RelayBodyRead, ANewBodyTakesMemoryOnlyForWhatItWrote) {
    BodyBytes bytes;
    auto room = bytes.room(100);
    ASSERT_EQ(room.size(), 100u);
    bytes.commit(room.size());
    bytes.clear();

    ASSERT_TRUE(bytes.append(asio::buffer(std::string_view("abc"))));
    room = bytes.room(BODY_ROOM_BYTES);
    ASSERT_NE(room.size(), 0u);
    ASSERT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % page_bytes(), 0u);
    EXPECT_LE(resident_bytes(bytes), page_bytes());
}

// Bodies on both sides of the heap part and the largest one come out byte for byte.
TEST(RelayBodyRead, BodiesOfEverySizeComeOutWhole) {
    for (std::size_t n : {std::size_t(0), std::size_t(1), BODY_ROOM_BYTES - 1, BODY_ROOM_BYTES,
                          BODY_ROOM_BYTES + 1, std::size_t(3'000'001), MAX_BODY_BYTES}) {
        SCOPED_TRACE(n);
        BodyReadRig rig;
        rig.start();
        std::string body = pattern(n);
        rig.send_all_and_finish("POST /v1/upload HTTP/1.1\r\nhost: x\r\ncontent-length: " +
                                std::to_string(n) + "\r\n\r\n" + body);
        ASSERT_TRUE(rig.result().has_value());
        ASSERT_FALSE(*rig.result()) << rig.result()->message();
        const BodyBytes& bytes = rig.body().bytes;
        ASSERT_EQ(bytes.size(), n);
        EXPECT_TRUE(std::string_view(bytes.data(), bytes.size()) == body);
    }
}

}  // namespace
}  // namespace vc
