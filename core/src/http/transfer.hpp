#pragma once
// One request in flight: curl's callbacks for it (reply head, body pieces with back-pressure,
// upload progress), its read time-out, and the channel that hands the reader the head and
// the body.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include "curl_handles.hpp"
#include "easy_pool.hpp"
#include "http_client.hpp"
#include "multi_driver.hpp"
#include "request_builder.hpp"

namespace vc::detail {

using ErrorCode = boost::system::error_code;

// The head (no error, no bytes), a body piece, the end (eof) or a failure (fault, the
// transfer's error says what).
using TransferMessage = std::pair<ErrorCode, std::string>;

struct HttpTransfer : std::enable_shared_from_this<HttpTransfer> {
    // Points the easy handle's callbacks at the new transfer.
    HttpTransfer(BuiltRequest request, std::shared_ptr<MultiDriver> driver,
                 std::shared_ptr<EasyPool> pool,
                 std::optional<std::chrono::milliseconds> read_timeout,
                 const asio::any_io_executor& ex);

    // For the reader, on any thread.
    void start();    // hands the transfer to curl
    void abandon();  // stops it, whatever it has sent or received
    // Takes a waiting message without a trip through the executor's queue.
    std::optional<TransferMessage> try_take();
    // Waits for the next message; operation_aborted when the waiting task was aborted, also
    // when a message reached it after the abort.
    asio::awaitable<TransferMessage> wait_take();
    // After the reader took a message: count it and resume a transfer paused for lack of room.
    void taken();

    // The multi driver's handler for finished easy handles.
    static void finished(CURL* easy, CURLcode rc) noexcept;

    // Declared first so that they outlive the easy handle.
    const std::shared_ptr<EasyPool> pool;
    const std::shared_ptr<MultiDriver> driver;  // the multi handle lives while a transfer does
    const std::string url;
    const std::optional<std::chrono::milliseconds> read_timeout;
    // Members curl points into; declared before the easy handle so they outlive it.
    std::shared_ptr<const std::string> body;
    UrlPtr curl_url;
    SlistPtr header_list;
    char errbuf[CURL_ERROR_SIZE] = {};
    EasyPtr easy;

    asio::experimental::concurrent_channel<void(ErrorCode, std::string)> channel;
    // Messages the channel refused (after a cancelled receive Boost's buffered channel refuses
    // sends until the next receive waits), handed out after those it holds. Guarded by
    // overflow_mutex, which also covers every send and every take.
    std::mutex overflow_mutex;
    std::deque<TransferMessage> overflow;
    std::atomic<std::size_t> queued{0};
    std::atomic<bool> pause_requested{false};  // set on the strand, taken by the reader

    // Written on the strand; the reader sees them after the message that follows them.
    std::uint16_t status = 0;
    HttpHeaders headers;
    HttpError error;

    // Strand only.
    std::shared_ptr<HttpTransfer> self;  // keeps the transfer alive while curl has it
    bool in_multi = false;
    bool curl_paused = false;
    bool head_sent = false;
    std::optional<asio::steady_timer> read_timer;
    std::chrono::steady_clock::time_point last_activity{};
    curl_off_t last_upload = 0;

private:
    // On the strand.
    void begin();
    void resume();
    void detach();
    void fail(HttpError err);
    void complete(CURLcode rc);
    HttpError error_for(CURLcode rc) const;
    void arm_read_timer(std::chrono::steady_clock::time_point deadline);
    void on_read_timer();
    void push(ErrorCode ec, std::string piece);

    std::size_t header_line(std::string_view line);
    std::size_t body_piece(const char* p, std::size_t len);

    static std::size_t on_header(char* p, std::size_t size, std::size_t n, void* ud) noexcept;
    static std::size_t on_write(char* p, std::size_t size, std::size_t n, void* ud) noexcept;
    static int on_progress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulnow) noexcept;
};

}  // namespace vc::detail
