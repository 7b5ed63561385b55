#pragma once
// What the relay writes and reads on the wire, free of any I/O: the error bodies, the head of a
// relayed reply and of a forwarded request, chunk framing, and the request body read with a
// running count.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/verb.hpp>

#include "relay_rules.hpp"
#include "upstream_url.hpp"

namespace vc {

using RelayResponse = boost::beast::http::response<boost::beast::http::string_body>;

// A refusal: compact JSON error body with "content-type" "application/json".
RelayResponse relay_error_response(std::uint16_t status, std::string_view code,
                                   std::string_view message);

namespace relay_detail {

inline std::string_view view(boost::beast::string_view s) {
    return {s.data(), s.size()};
}

// The value of the first field called `name` (a known field or any name).
template <class Name>
std::optional<std::string_view> first_header(const boost::beast::http::fields& fields, Name name) {
    auto it = fields.find(name);
    if (it == fields.end())
        return std::nullopt;
    return view(it->value());
}

bool reply_has_no_body(boost::beast::http::verb method, unsigned status);
bool method_sends_body(std::string_view method);

// The head of our reply: the service's status line (its reason phrase as sent) and fields less
// the hop-by-hop ones, in its order and spelling, then the framing and connection fields of our
// own, as Beast writes them.
void reply_head(std::string& out, unsigned version, unsigned status, std::string_view reason,
                const boost::beast::http::fields& fields, bool chunked, bool keep);

// The forwarded head: request line, host, the caller's fields as copied, the key, and the
// client's own user-agent, accept and length where they belong.
void upstream_head(std::string& head, const UpstreamBase& base, std::string_view method,
                   const RelayTarget& target, std::string_view fields, bool has_agent,
                   bool has_accept, std::string_view key, std::optional<std::size_t> length);

RequestFacts request_facts(const boost::beast::http::request_header<>& req);

inline constexpr std::string_view CRLF = "\r\n";
inline constexpr std::string_view LAST_CHUNK = "0\r\n\r\n";
// Room for a chunk's size line: 16 hex digits and CRLF.
inline constexpr std::size_t CHUNK_LINE_BYTES = 20;

// Writes the size line of a chunk of `size` bytes ("<hex>\r\n") and returns its length.
std::size_t chunk_size_line(std::size_t size, char (&out)[CHUNK_LINE_BYTES]);

// A request body's bytes, in memory that grows with what has arrived: room for a read reaches at
// most BODY_ROOM_BYTES past the data and is never filled in beforehand. Up to that size the bytes
// live on the heap; a larger body gets an address range of its own, of which only the part in use
// is made writable (and so can take memory), so growing never moves or copies it.
class BodyBytes {
public:
    BodyBytes() = default;
    BodyBytes(BodyBytes&& other) noexcept;
    BodyBytes& operator=(BodyBytes&& other) noexcept;
    ~BodyBytes();

    const char* data() const { return data_; }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    // Bytes that may hold memory: the data and the room after it.
    std::size_t capacity() const { return capacity_; }

    // Room right after the data for up to `n` more bytes (less when it would reach more than
    // BODY_ROOM_BYTES past the data, or past the largest body); empty when no memory is left.
    boost::asio::mutable_buffer room(std::size_t n);
    // The first `n` bytes of the last room() now hold data.
    void commit(std::size_t n) {
        flowing_ = n != 0 && n == room_;
        size_ += n;
    }
    // Adds a copy of `bytes`; false when no memory is left.
    bool append(boost::asio::const_buffer bytes);
    // Forgets the data; a large body's range goes back to the system.
    void clear();

private:
    void release();
    bool grow(std::size_t n);
    // room(), its pages given their memory now when `filling`: it will be filled at once.
    boost::asio::mutable_buffer take_room(std::size_t n, bool filling);

    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
    bool mapped_ = false;   // data_ is our own address range, not the heap's
    std::size_t room_ = 0;  // the size of the last room()
    // The last room() was filled: more is arriving than one read takes, so the next room's pages
    // get their memory in one step instead of a fault each.
    bool flowing_ = false;
};

inline constexpr std::size_t BODY_ROOM_BYTES = 64 * 1024;

// A request body read whole with a running count: the limit applies to what actually arrives,
// whatever length was declared. When `discard` is set the bytes are only counted.
struct CountedBody {
    struct value_type {
        BodyBytes bytes;
        std::size_t seen = 0;
        bool discard = false;
        bool sized = false;  // the reader has set up `bytes` for the length: room() may be used

        // Room for up to `n` more bytes right after what was read, for a read straight into the
        // body; empty when no memory is left.
        boost::asio::mutable_buffer room(std::size_t n) { return bytes.room(n); }
    };

    class reader {
    public:
        template <bool isRequest, class Fields>
        reader(boost::beast::http::header<isRequest, Fields>&, value_type& body) : body_(body) {}

        void init(const boost::optional<std::uint64_t>&, boost::system::error_code& ec) {
            ec = {};
            body_.sized = true;
        }

        template <class ConstBufferSequence>
        std::size_t put(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
            std::size_t n = boost::asio::buffer_size(buffers);
            if (n > MAX_BODY_BYTES - body_.seen) {
                ec = boost::beast::http::error::body_limit;
                return 0;
            }
            if (body_.discard) {
                body_.seen += n;
                ec = {};
                return n;
            }
            for (auto it = boost::asio::buffer_sequence_begin(buffers);
                 it != boost::asio::buffer_sequence_end(buffers); ++it) {
                boost::asio::const_buffer b = *it;
                // A read into room() put it in its place already.
                if (b.data() == body_.bytes.data() + body_.seen) {
                    body_.bytes.commit(b.size());
                } else if (!body_.bytes.append(b)) {
                    ec = boost::beast::http::error::body_limit;
                    return 0;
                }
                body_.seen += b.size();
            }
            ec = {};
            return n;
        }

        void finish(boost::system::error_code& ec) { ec = {}; }

    private:
        value_type& body_;
    };
};

}  // namespace relay_detail
}  // namespace vc
