/*
 * Builds the relay's wire text: JSON error replies, the reply head sent back to the caller and the
 * head sent to the service, both assembled as raw text into strings that are reused between
 * requests. It also reads the facts the request check needs from a parsed head, and writes the
 * size lines of chunked bodies. BodyBytes holds a request body on the heap while it is small. Once
 * it outgrows the room limit, it moves into one reserved anonymous mapping, which is made writable
 * page by page up to the largest allowed body plus one byte.
 */
#include "relay_wire.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

#include <fmt/core.h>
#include <fmt/format.h>

#include "json.hpp"
#include "version.hpp"

namespace vc {

namespace http = boost::beast::http;

RelayResponse relay_error_response(std::uint16_t status, std::string_view code,
                                   std::string_view message) {
    // The body is an object of the form {"error":{"message","type","code"}}; prepare_payload then
    // sets content-length from it, which a HEAD reply keeps even though no body is sent.
    json::Value body = {{"error",
                         {{"message", std::string(message)},
                          {"type", "invalid_request_error"},
                          {"code", std::string(code)}}}};
    RelayResponse res{static_cast<boost::beast::http::status>(status), 11};
    res.set(boost::beast::http::field::content_type, "application/json");
    res.body() = json::dump_compact(body);
    res.prepare_payload();
    return res;
}

namespace relay_detail {

bool reply_has_no_body(http::verb method, unsigned status) {
    // status / 100 == 1 covers every 1xx status.
    return method == http::verb::head || status / 100 == 1 || status == 204 || status == 304;
}

bool method_sends_body(std::string_view method) {
    // Compared exactly, so "post" is false; a POST, PUT or PATCH with an empty body is still sent
    // upstream with content-length: 0.
    return method == "POST" || method == "PUT" || method == "PATCH";
}

void reply_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                const http::fields& fields, bool chunked, bool keep) {
    out.clear();
    // The digits are written into a fixed template: version 10 and status 404 give "HTTP/1.0 404
    // ".
    char line[] = "HTTP/1.1 000 ";
    line[5] = static_cast<char>('0' + version / 10 % 10);
    line[7] = static_cast<char>('0' + version % 10);
    line[9] = static_cast<char>('0' + status / 100 % 10);
    line[10] = static_cast<char>('0' + status / 10 % 10);
    line[11] = static_cast<char>('0' + status % 10);
    // sizeof line - 1 leaves out the terminating NUL.
    out.append(line, sizeof line - 1);
    out.append(reason).append("\r\n");
    for (const auto& field : fields) {
        std::string_view name = view(field.name_string());
        if (is_dropped_response_header(name))
            continue;
        out.append(name).append(": ").append(view(field.value())).append("\r\n");
    }
    if (chunked)
        out.append("Transfer-Encoding: chunked\r\n");
    // Connection is written only when keep differs from the version's default: 1.1 stays open
    // unless told otherwise, and 1.0 closes unless told otherwise.
    if (version >= 11 && !keep)
        out.append("Connection: close\r\n");
    if (version < 11 && keep)
        out.append("Connection: keep-alive\r\n");
    out.append("\r\n");
}

void upstream_head(std::string& head, const UpstreamBase& base, std::string_view method,
                   const RelayTarget& target, std::string_view fields, bool has_agent,
                   bool has_accept, std::string_view key, std::optional<std::size_t> length) {
    head.clear();
    head.append(method).append(" ");
    // The service's base path comes before the relay path, so "/api" with "/v1/models" and "?a=1"
    // gives "/api/v1/models?a=1".
    head.append(base.path).append(target.path).append(target.query);
    head.append(" HTTP/1.1\r\nhost: ").append(base.host_field).append("\r\n");
    head.append(fields);
    // The caller's own authorization is among the dropped request headers, so the stored key is
    // the only one sent upstream.
    head.append("authorization: Bearer ").append(key).append("\r\n");
    if (!has_agent)
        head.append("user-agent: ").append(USER_AGENT).append("\r\n");
    if (!has_accept)
        head.append("accept: */*\r\n");
    // With no length, no content-length is written: this is how HEAD requests and body-less GETs
    // go out.
    if (length) {
        fmt::format_int digits(*length);
        head.append("content-length: ").append(digits.data(), digits.size()).append("\r\n");
    }
    head.append("\r\n");
}

RequestFacts request_facts(const http::request_header<>& req) {
    RequestFacts facts;
    facts.target = view(req.target());
    facts.authorization = first_header(req, http::field::authorization);
    // Only the first authorization and x-api-key fields are read, while every transfer-encoding
    // field is kept in order so that the framing check sees them all.
    facts.x_api_key = first_header(req, std::string_view("x-api-key"));
    auto [from, to] = req.equal_range(http::field::transfer_encoding);
    for (auto it = from; it != to; ++it)
        facts.transfer_encoding.push_back(view(it->value()));
    return facts;
}

namespace {

std::size_t page_bytes() {
    // Asked of the system once, on first use.
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

// The address range of a large body: room for the largest body and the one byte that shows it
// is too large.
std::size_t range_bytes() {
    std::size_t page = page_bytes();
    // With 4096-byte pages, 35,651,584 + 1 bytes rounds up to 8,705 pages, which is 35,655,680
    // bytes.
    return (MAX_BODY_BYTES + 1 + page - 1) / page * page;
}

// Gives the pages of [from, to) their memory now. Where the kernel cannot, the writes that come
// fault them in one by one as before.
void populate(char* from, char* to) {
    // madvise needs a page-aligned start, so from is rounded down to the start of its page.
    auto page = reinterpret_cast<std::uintptr_t>(from) / page_bytes() * page_bytes();
    if (to > reinterpret_cast<char*>(page))
        (void)::madvise(reinterpret_cast<void*>(page), to - reinterpret_cast<char*>(page),
                        MADV_POPULATE_WRITE);
}

}  // namespace

BodyBytes::BodyBytes(BodyBytes&& other) noexcept {
    *this = std::move(other);
}

// Each field moves over and the source is left empty, so its destructor frees nothing.
BodyBytes& BodyBytes::operator=(BodyBytes&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        capacity_ = std::exchange(other.capacity_, 0);
        mapped_ = std::exchange(other.mapped_, false);
        room_ = std::exchange(other.room_, 0);
        flowing_ = std::exchange(other.flowing_, false);
    }
    return *this;
}

BodyBytes::~BodyBytes() {
    release();
}

void BodyBytes::release() {
    // The mapping is always range_bytes long, whatever capacity_ has reached.
    if (mapped_)
        ::munmap(data_, range_bytes());
    else
        delete[] data_;
    data_ = nullptr;
    size_ = capacity_ = room_ = 0;
    mapped_ = flowing_ = false;
}

void BodyBytes::clear() {
    // A body that grew into the mapping gives it all back, while a heap buffer keeps its capacity
    // for the next request.
    if (mapped_)
        release();
    size_ = 0;
    flowing_ = false;  // the next body arrives at its own pace
}

boost::asio::mutable_buffer BodyBytes::room(std::size_t n) {
    return take_room(n, flowing_);
}

// Returns an empty buffer when no more room can be had, for example once capacity_ reaches the end
// of the range with size_ at capacity_. Pages are populated only when filling.
boost::asio::mutable_buffer BodyBytes::take_room(std::size_t n, bool filling) {
    n = std::min(n, BODY_ROOM_BYTES);
    if (size_ + n > capacity_ && !grow(n))
        return {};
    boost::asio::mutable_buffer room{data_ + size_, std::min(n, capacity_ - size_)};
    if (mapped_ && filling)
        populate(data_ + size_, data_ + size_ + room.size());
    room_ = room.size();
    return room;
}

bool BodyBytes::grow(std::size_t n) {
    if (!mapped_ && size_ + n <= BODY_ROOM_BYTES) {
        // Small: on the heap, doubling up to the room limit. new char[] leaves it unfilled.
        std::size_t grown =
            std::min(std::max({size_ + n, capacity_ * 2, std::size_t(4096)}), BODY_ROOM_BYTES);
        char* bigger = new char[grown];
        if (size_ != 0)
            std::memcpy(bigger, data_, size_);
        delete[] data_;
        data_ = bigger;
        capacity_ = grown;
        return true;
    }
    std::size_t page = page_bytes();
    std::size_t range = range_bytes();
    if (!mapped_) {
        // Reserved without memory behind it; the heap bytes move over once.
        void* at =
            ::mmap(nullptr, range, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (at == MAP_FAILED)
            return false;
        char* mapped = static_cast<char*>(at);
        // size_ is rounded up to whole pages so that the copied bytes land in writable memory.
        std::size_t usable = (size_ + page - 1) / page * page;
        if (usable != 0 && ::mprotect(mapped, usable, PROT_READ | PROT_WRITE) != 0) {
            ::munmap(mapped, range);
            return false;
        }
        if (size_ != 0) {
            populate(mapped, mapped + size_);
            std::memcpy(mapped, data_, size_);
        }
        delete[] data_;
        data_ = mapped;
        capacity_ = usable;
        mapped_ = true;
    }
    // Writable up to the last whole page within the room limit.
    std::size_t end = std::min((size_ + BODY_ROOM_BYTES) / page * page, range);
    if (end > capacity_) {
        if (::mprotect(data_ + capacity_, end - capacity_, PROT_READ | PROT_WRITE) != 0)
            return false;
        capacity_ = end;
    }
    return true;
}

bool BodyBytes::append(boost::asio::const_buffer bytes) {
    const char* from = static_cast<const char*>(bytes.data());
    std::size_t left = bytes.size();
    while (left != 0) {
        // Room may come back shorter than left, so the loop copies piece by piece; on failure, the
        // bytes already copied stay counted in size_.
        auto to = take_room(left, true);
        if (to.size() == 0)
            return false;
        std::memcpy(to.data(), from, to.size());
        size_ += to.size();  // bytes in hand say nothing of how fast more arrive
        from += to.size();
        left -= to.size();
    }
    return true;
}

std::size_t chunk_size_line(std::size_t size, char (&out)[CHUNK_LINE_BYTES]) {
    // Two bytes are kept free for CRLF: 300 gives "12c\r\n" and a return value of 5.
    auto n = fmt::format_to_n(out, CHUNK_LINE_BYTES - 2, "{:x}", size).size;
    out[n] = '\r';
    out[n + 1] = '\n';
    return n + 2;
}

}  // namespace relay_detail
}  // namespace vc
