/*
 * Turns bytes from getrandom(2) into hex text, asking for at most RANDOM_CHUNK bytes per call
 * until the buffer is full.
 */
#include "random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "error.hpp"
#include "text.hpp"

namespace vc {
namespace {

// Largest request getrandom(2) always satisfies in one call.
constexpr std::size_t RANDOM_CHUNK = 256;

IoStatus fill_random(unsigned char* buf, std::size_t n) {
    while (n > 0) {
        std::size_t want = n < RANDOM_CHUNK ? n : RANDOM_CHUNK;
        ssize_t got = getrandom(buf, want, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(IoError::from_errno(errno));
        }
        // A zero-byte result is reported as EIO so the loop cannot spin forever.
        if (got == 0)
            return std::unexpected(IoError::from_errno(EIO));
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
    return {};
}

}  // namespace

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    VC_MUST(fill_random(buf.data(), n), "OS random generator");
    std::string out;
    // Each byte gives two digits: 16 bytes give 32 characters, and n = 0 gives an empty string.
    out.reserve(2 * n);
    for (unsigned char b : buf)
        out += hex_byte(b);
    return out;
}

}  // namespace vc
