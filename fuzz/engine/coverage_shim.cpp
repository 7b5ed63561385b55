// Edge coverage for libFuzzer from GCC's -fsanitize-coverage=trace-pc: GCC calls
// __sanitizer_cov_trace_pc at every basic block, and clang's libFuzzer only reads 8-bit
// counters. Each call site gets a counter the first time it runs (numbering is per process, so
// the engine runs each target in one process, without -fork). Built without coverage itself.

#include <cstddef>
#include <cstdint>

extern "C" {
void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_beg, const std::uintptr_t* pcs_end);
}

namespace {

constexpr std::size_t COUNTERS = std::size_t{1} << 18;
constexpr unsigned SLOT_BITS = 20;  // four slots per counter keeps probing short
constexpr std::size_t SLOTS = std::size_t{1} << SLOT_BITS;

std::uint8_t counters[COUNTERS];
// (pc, flags) per counter, as libFuzzer's PC table wants; filled as sites are first seen.
std::uintptr_t pc_table[2 * COUNTERS];
std::uintptr_t slot_pc[SLOTS];
std::uint32_t slot_counter[SLOTS];
std::size_t counters_used = 0;

__attribute__((constructor)) void register_counters() {
    __sanitizer_cov_8bit_counters_init(counters, counters + COUNTERS);
    __sanitizer_cov_pcs_init(pc_table, pc_table + 2 * COUNTERS);
}

}  // namespace

// GCC also reports floating-point comparisons, which libFuzzer has no hooks for.
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" __attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

extern "C" __attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"))) void
__sanitizer_cov_trace_pc() {
    const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
    std::size_t slot = (pc * 0x9E3779B97F4A7C15ULL) >> (64 - SLOT_BITS);
    while (true) {
        if (slot_pc[slot] == pc) {
            ++counters[slot_counter[slot]];
            return;
        }
        if (slot_pc[slot] == 0) {
            if (counters_used == COUNTERS)
                return;
            const auto index = static_cast<std::uint32_t>(counters_used++);
            slot_pc[slot] = pc;
            slot_counter[slot] = index;
            pc_table[2 * index] = pc;
            ++counters[index];
            return;
        }
        slot = (slot + 1) & (SLOTS - 1);
    }
}
