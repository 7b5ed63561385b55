// Opens N streamed replies at once and measures, for each event, the time between the server
// writing it (its "t_ns", CLOCK_REALTIME) and this client receiving it.
//
//   relay-stream-client --port P --target /v1/stream?events=200&interval_ms=10 --streams 256
//                       [--header "name: value"]...
//
// Prints one line: events=E errors=X p50_us=... p99_us=... max_us=... seconds=...
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Hands back (error_code, ...) as a tuple instead of throwing, so each step can count its own
// failure in Totals and end quietly.
constexpr auto NOTHROW = asio::as_tuple(asio::use_awaitable);

// CLOCK_REALTIME rather than a steady clock, because each delay is a difference from the server's
// t_ns on that clock; e.g. 5 s and 120 ns gives 5'000'000'120.
std::int64_t realtime_ns() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// One instance is shared by every stream coroutine. All of them run on the single thread that
// calls ioc.run(), so no lock is taken.
struct Totals {
    std::vector<std::int64_t> delays_ns;
    std::size_t errors = 0;
    std::size_t done = 0;
};

// Finds each complete "t_ns":DIGITS in `pending` and records its delay.
void scan(std::string& pending, std::int64_t now, Totals& totals) {
    static constexpr std::string_view KEY = "\"t_ns\":";
    std::size_t pos = 0, keep_from = 0;
    for (;;) {
        std::size_t at = pending.find(KEY, pos);
        if (at == std::string::npos) {
            // With no further key, the last KEY.size() bytes are kept so that a key split across
            // two reads is found next time. Bytes before `pos` are already consumed and are never
            // kept.
            keep_from = pending.size() > KEY.size() ? pending.size() - KEY.size() : 0;
            keep_from = std::max(keep_from, pos);
            break;
        }
        std::size_t d = at + KEY.size(), e = d;
        while (e < pending.size() && pending[e] >= '0' && pending[e] <= '9')
            ++e;
        // Digits that reach the end of the buffer may go on in the next read, e.g. "t_ns":1712 may
        // become "t_ns":171234, so the scan resumes from the key.
        if (e == pending.size()) {
            keep_from = at;  // number not complete yet
            break;
        }
        std::int64_t t = std::stoll(pending.substr(d, e - d));
        // `now` is taken once per read, so every event delivered in the same read gets the same
        // arrival time.
        totals.delays_ns.push_back(now - t);
        pos = e;
        keep_from = e;
    }
    pending.erase(0, keep_from);
}

// One connection and one request. Any failed step adds one error and ends the stream without
// retrying.
asio::awaitable<void> one_stream(tcp::endpoint ep, std::string request, Totals& totals) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [cec] = co_await s.async_connect(ep, NOTHROW);
    if (cec) {
        ++totals.errors;
        co_return;
    }
    s.set_option(tcp::no_delay(true));
    auto [wec, wn] = co_await asio::async_write(s, asio::buffer(request), NOTHROW);
    if (wec) {
        ++totals.errors;
        co_return;
    }
    beast::flat_buffer buf;
    http::response_parser<http::buffer_body> p;
    // A streamed reply has no fixed length, and a body limit would end a long stream with an
    // error.
    p.body_limit(boost::none);
    auto [hec, hn] = co_await http::async_read_header(s, buf, p, NOTHROW);
    // Any status other than 200 counts as an error without its body being read.
    if (hec || p.get().result_int() != 200) {
        ++totals.errors;
        co_return;
    }
    std::string pending;
    char body[16 * 1024];
    while (!p.is_done()) {
        // The parser advances data and shrinks size as it writes, so both are reset before every
        // read.
        p.get().body().data = body;
        p.get().body().size = sizeof body;
        auto [ec, n] = co_await http::async_read_some(s, buf, p, NOTHROW);
        // need_buffer only means the 16 KiB chunk filled up; the loop supplies a fresh one.
        if (ec == http::error::need_buffer)
            ec = {};
        if (ec) {
            ++totals.errors;
            co_return;
        }
        // The parser reduced size by exactly the bytes it wrote.
        std::size_t got = sizeof body - p.get().body().size;
        // A read that consumed only framing (chunk sizes, say) delivers no body bytes.
        if (got == 0)
            continue;
        std::int64_t now = realtime_ns();
        pending.append(body, got);
        scan(pending, now, totals);
    }
    ++totals.done;
}

double percentile_us(std::vector<std::int64_t>& v, double q) {
    if (v.empty())
        return 0;
    // Nearest rank with rounding; e.g. 200 delays at q=0.99 gives 0.99*199+0.5=197.51, so index
    // 197.
    std::size_t idx = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    // nth_element reorders `v`, which is harmless because each call needs no particular order.
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(idx), v.end());
    return static_cast<double>(v[idx]) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = 0;
    std::string target = "/v1/stream?events=200&interval_ms=10";
    std::size_t streams = 1;
    std::vector<std::string> headers;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view flag = argv[i];
        std::string value = argv[i + 1];
        if (flag == "--port") {
            port = static_cast<std::uint16_t>(std::stoul(value));
        } else if (flag == "--target") {
            target = value;
        } else if (flag == "--streams") {
            streams = std::stoul(value);
        } else if (flag == "--header") {
            headers.push_back(value);
        } else {
            fmt::print(stderr, "unknown flag {}\n", flag);
            return 2;
        }
    }
    // Each --header value is appended verbatim, so it must already read "name: value".
    std::string request = fmt::format("GET {} HTTP/1.1\r\nhost: 127.0.0.1:{}\r\n", target, port);
    for (const auto& h : headers)
        request += h + "\r\n";
    request += "accept: text/event-stream\r\n\r\n";

    // A concurrency hint of one, matching the single thread that runs every stream.
    asio::io_context ioc(1);
    Totals totals;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < streams; ++i) {
        asio::co_spawn(ioc, one_stream(ep, request, totals), asio::detached);
    }
    // run() returns once every spawned stream has finished, successfully or not.
    ioc.run();
    // The time covers everything from the first connect to the end of the last stream.
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto& d = totals.delays_ns;
    double max_us =
        d.empty() ? 0 : static_cast<double>(*std::max_element(d.begin(), d.end())) / 1000;
    double p50 = percentile_us(d, 0.50);
    double p99 = percentile_us(d, 0.99);
    fmt::print(
        "events={} streams_done={} errors={} p50_us={:.1f} p99_us={:.1f} max_us={:.1f} "
        "seconds={:.2f}\n",
        d.size(), totals.done, totals.errors, p50, p99, max_us, secs);
    // The exit status is 1 when any stream failed, even if events were recorded.
    return totals.errors == 0 ? 0 : 1;
}
