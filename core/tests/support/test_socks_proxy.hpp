#pragma once
// A small SOCKS 4/4a/5 proxy on 127.0.0.1 with a thread of its own. It records what each client
// asked for, and then connects to 127.0.0.1 at the asked port (whatever the address) and
// splices the two connections, so a test's own server stands in for any host.

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "test_sockets.hpp"

namespace vc::test {

struct TestSocksOptions {
    // SOCKS5: demand this user name and password (method 2); otherwise take method 0.
    std::optional<std::pair<std::string, std::string>> login;
    // Copied into the second byte of the final SOCKS5 reply; with any nonzero value the request is
    // still recorded but no target connection is made. SOCKS4 requests ignore it and are always
    // granted.
    unsigned char socks5_reply = 0;  // 0 grants the connection
};

class TestSocksProxy {
public:
    // Recorded once the request has been read in full, or when a SOCKS5 login is refused; a client
    // that drops partway, an unknown version or an unknown address type leaves no entry.
    struct Asked {
        int version = 0;       // 4 or 5
        std::string address;   // "1.2.3.4", "::1" or a host name
        bool by_name = false;  // the client handed a name over
        std::uint16_t port = 0;
        std::string user;            // SOCKS4 user id, or the SOCKS5 login's user name
        std::string password;        // SOCKS5 login
        bool offered_login = false;  // SOCKS5: the client offered the user/password method
    };
    using Options = TestSocksOptions;

    explicit TestSocksProxy(Options options = {})
        : options_(std::move(options)), server_([this](Socket s) { return serve(std::move(s)); }) {}

    std::uint16_t port() const { return server_.port(); }
    // A copy taken under the lock, since entries are appended on the proxy's thread.
    std::vector<Asked> asked() {
        std::lock_guard g(lock_);
        return asked_;
    }

private:
    using tcp = boost::asio::ip::tcp;
    using Socket = LoopbackServer::Socket;
    // Errors come back as values in a tuple instead of as exceptions.
    static constexpr auto use = boost::asio::as_tuple(boost::asio::use_awaitable);

    // Reads exactly n bytes, or yields nullopt if the peer closes or errors first.
    static boost::asio::awaitable<std::optional<std::string>> take(tcp::socket& s, std::size_t n) {
        std::string out(n, '\0');
        auto [ec, got] = co_await boost::asio::async_read(s, boost::asio::buffer(out), use);
        if (ec)
            co_return std::nullopt;
        co_return out;
    }
    // A length byte and that many bytes.
    static boost::asio::awaitable<std::optional<std::string>> take_counted(tcp::socket& s) {
        auto len = co_await take(s, 1);
        if (!len)
            co_return std::nullopt;
        // The length byte is read as unsigned, so a byte of 200 asks for 200 bytes, not a negative
        // count.
        co_return co_await take(s, static_cast<unsigned char>((*len)[0]));
    }
    // Bytes up to a NUL, which is dropped.
    static boost::asio::awaitable<std::optional<std::string>> take_string(tcp::socket& s) {
        std::string out;
        for (;;) {
            auto c = co_await take(s, 1);
            // The check runs before each append, so at most 1024 bytes before the NUL are
            // accepted.
            if (!c || out.size() > 1024)
                co_return std::nullopt;
            if ((*c)[0] == '\0')
                co_return out;
            out += *c;
        }
    }
    static boost::asio::awaitable<void> give(tcp::socket& s, std::string bytes) {
        // Write errors are dropped; the next read notices a gone peer.
        co_await boost::asio::async_write(s, boost::asio::buffer(bytes), use);
    }
    static std::uint16_t port_of(const std::string& two) {
        // Big-endian: the bytes 0x1F 0x90 give 7936 + 144 = 8080.
        return static_cast<std::uint16_t>((static_cast<unsigned char>(two[0]) << 8) |
                                          static_cast<unsigned char>(two[1]));
    }

    boost::asio::awaitable<void> serve(Socket client) {
        auto version = co_await take(*client, 1);
        if (!version)
            co_return;
        Asked asked;
        asked.version = (*version)[0];
        bool granted = false;
        if (asked.version == 4) {
            // Port at offsets 1 and 2, address at 3 to 6; the command byte at offset 0 is not
            // checked.
            auto head = co_await take(*client, 7);  // command, port, address
            if (!head)
                co_return;
            auto user = co_await take_string(*client);
            if (!user)
                co_return;
            asked.port = port_of(head->substr(1, 2));
            asked.user = *user;
            const auto* a = reinterpret_cast<const unsigned char*>(head->data() + 3);
            // An address of the form 0.0.0.x with x nonzero means a host name follows the user id.
            if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] != 0) {
                auto name = co_await take_string(*client);
                if (!name)
                    co_return;
                asked.address = *name;
                asked.by_name = true;
            } else {
                asked.address = boost::asio::ip::address_v4({a[0], a[1], a[2], a[3]}).to_string();
            }
            granted = true;
            // Version 4 is answered before the target connection is tried.
            co_await give(*client, std::string("\x00\x5a\x00\x00\x00\x00\x00\x00", 8));
        } else if (asked.version == 5) {
            auto methods = co_await take_counted(*client);
            if (!methods)
                co_return;
            // Recorded whether or not a login is demanded.
            asked.offered_login = methods->find('\x02') != std::string::npos;
            if (options_.login) {
                if (!asked.offered_login) {
                    // With a login demanded but not offered, it replies, records and ends without
                    // going further.
                    co_await give(*client, std::string("\x05\xff", 2));
                    record(std::move(asked));
                    co_return;
                }
                co_await give(*client, std::string("\x05\x02", 2));
                // The version byte of the login exchange is read and not checked.
                auto ver = co_await take(*client, 1);
                if (!ver)
                    co_return;
                auto user = co_await take_counted(*client);
                if (!user)
                    co_return;
                auto pass = co_await take_counted(*client);
                if (!pass)
                    co_return;
                asked.user = *user;
                asked.password = *pass;
                // Both parts must match exactly, byte for byte.
                const bool ok = *user == options_.login->first && *pass == options_.login->second;
                // The second byte is 0 on a match and 1 otherwise.
                co_await give(*client, std::string(ok ? "\x01\x00" : "\x01\x01", 2));
                if (!ok) {
                    record(std::move(asked));
                    co_return;
                }
            } else {
                co_await give(*client, std::string("\x05\x00", 2));
            }
            auto head = co_await take(*client, 4);
            if (!head)
                co_return;
            // The fourth byte gives the address type; the first three are not checked.
            const char type = (*head)[3];
            if (type == 1 || type == 4) {
                // Type 1 carries 4 address bytes and type 4 carries 16.
                auto raw = co_await take(*client, type == 1 ? 4 : 16);
                if (!raw)
                    co_return;
                if (type == 1) {
                    std::array<unsigned char, 4> b;
                    std::copy(raw->begin(), raw->end(), b.begin());
                    asked.address = boost::asio::ip::address_v4(b).to_string();
                } else {
                    std::array<unsigned char, 16> b;
                    std::copy(raw->begin(), raw->end(), b.begin());
                    asked.address = boost::asio::ip::address_v6(b).to_string();
                }
            } else if (type == 3) {
                auto name = co_await take_counted(*client);
                if (!name)
                    co_return;
                asked.address = *name;
                asked.by_name = true;
            } else {
                // An unknown type ends the connection with no reply and no record.
                co_return;
            }
            auto port = co_await take(*client, 2);
            if (!port)
                co_return;
            asked.port = port_of(*port);
            granted = options_.socks5_reply == 0;
            std::string reply("\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x00", 10);
            // Only the second byte of the fixed reply varies, set from the options.
            reply[1] = static_cast<char>(options_.socks5_reply);
            co_await give(*client, std::move(reply));
        } else {
            co_return;
        }
        // The port is copied because asked is moved into the record on the next line.
        const std::uint16_t target_port = asked.port;
        record(std::move(asked));
        if (!granted)
            co_return;
        auto target = std::make_shared<tcp::socket>(client->get_executor());
        auto [cec] = co_await target->async_connect(
            {boost::asio::ip::make_address("127.0.0.1"), target_port}, use);
        // A failed connect comes after the grant was sent, so the client sees success and then a
        // close.
        if (cec)
            co_return;
        // Each pump ends the sending side of its destination when its source closes, so each
        // direction finishes on its own.
        boost::asio::co_spawn(client->get_executor(), pump(client, target), boost::asio::detached);
        co_await pump(target, client);
    }

    void record(Asked a) {
        std::lock_guard g(lock_);
        asked_.push_back(std::move(a));
    }

    Options options_;
    std::mutex lock_;
    std::vector<Asked> asked_;
    // Declared last so that it is destroyed first, stopping the thread before the list and mutex
    // it uses go away.
    LoopbackServer server_;
};

}  // namespace vc::test
