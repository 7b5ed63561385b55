#pragma once
// Drives one curl multi handle from the runtime: curl's sockets become waits on Asio
// descriptors, its timer a steady_timer, and every call into curl runs on one strand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>

#include "curl_handles.hpp"
#include "earliest_timer.hpp"

namespace vc::detail {

namespace asio = boost::asio;

// A strand, or the plain executor when that runs on one thread only.
using Strand = asio::any_io_executor;

struct SocketWatch;

class MultiDriver : public std::enable_shared_from_this<MultiDriver> {
public:
    // Told on the strand of each easy handle curl has finished; may remove it from the multi.
    using DoneHandler = void (*)(CURL* easy, CURLcode result);

    // Null when curl cannot make a multi handle.
    static std::shared_ptr<MultiDriver> create(const asio::any_io_executor& ex,
                                               bool single_threaded, DoneHandler on_done);

    MultiDriver(const asio::any_io_executor& ex, bool single_threaded, DoneHandler on_done);
    MultiDriver(const MultiDriver&) = delete;
    MultiDriver& operator=(const MultiDriver&) = delete;
    ~MultiDriver();

    const Strand& strand() const { return strand_; }
    CURLM* multi() const { return multi_.get(); }

    // The easy handle opens and closes its connections through us, so a connection's socket
    // watch can stay registered while it sits idle in the pool.
    void watch_connections(CURL* easy);

    // Held around each of our own calls into curl, on the strand; when the outermost one
    // ends, finished transfers are collected.
    class Scope {
    public:
        explicit Scope(MultiDriver& d) : driver_(d) { ++driver_.depth_; }
        ~Scope() {
            if (--driver_.depth_ == 0)
                driver_.settle();
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        MultiDriver& driver_;
    };

private:
    void socket_action(curl_socket_t s, int mask);
    void settle();
    void drain_messages();
    void arm(const std::shared_ptr<SocketWatch>& w);

    int socket_changed(curl_socket_t s, int what);
    void timer_changed(long timeout_ms);

    static int on_socket(CURL* e, curl_socket_t s, int what, void* userp, void* socketp) noexcept;
    static int on_timer(CURLM* m, long timeout_ms, void* userp) noexcept;
    static curl_socket_t on_open(void* ud, curlsocktype purpose, curl_sockaddr* address) noexcept;
    static int on_close(void* ud, curl_socket_t fd) noexcept;

    Strand strand_;
    DoneHandler on_done_;
    MultiPtr multi_;
    EarliestTimer timer_;
    // Depth of our own calls into curl; curl's "run now" requests made inside them are
    // served when the outermost one returns instead of by a round trip through the queue.
    int depth_ = 0;
    bool run_now_ = false;
    std::unordered_map<curl_socket_t, std::shared_ptr<SocketWatch>> sockets_;
    // Connection sockets we opened and curl closes through on_close: their watches stay
    // registered while the connection sits idle in the pool.
    std::unordered_set<curl_socket_t> owned_;
    bool closing_ = false;
};

}  // namespace vc::detail
