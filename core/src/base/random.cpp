#include "random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "text.hpp"

namespace vc {
namespace {

// Largest request getrandom(2) always satisfies in one call.
constexpr std::size_t RANDOM_CHUNK = 256;

[[noreturn]] void random_failed(int err) {
    std::fprintf(stderr, "OS random generator: %s (os error %d)\n", std::strerror(err), err);
    std::abort();
}

void fill_random(unsigned char* buf, std::size_t n) {
    while (n > 0) {
        std::size_t want = n < RANDOM_CHUNK ? n : RANDOM_CHUNK;
        ssize_t got = getrandom(buf, want, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            random_failed(errno);
        }
        if (got == 0)
            random_failed(EIO);
        buf += got;
        n -= static_cast<std::size_t>(got);
    }
}

}  // namespace

std::string random_hex(std::size_t n) {
    std::vector<unsigned char> buf(n);
    fill_random(buf.data(), n);
    std::string out;
    out.reserve(2 * n);
    for (unsigned char b : buf)
        out += hex_byte(b);
    return out;
}

}  // namespace vc
