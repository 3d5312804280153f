// Linked only into a build configured with -DQELT_RECORD_CALLS=ON, whose code is compiled with
// -finstrument-functions: every function the program enters is noted once, in the order of
// its first call, and written out when the process ends. scripts/order-code turns what a run
// of the daemon wrote into the link order of the released program, so that the code the
// daemon runs lies together and the pages the kernel maps around each fault hold little else.
//
// The file is "$QELT_RECORD_CALLS.<pid>": the program's path on its first line, then one
// function a line, as its offset from the start of the program's image in hexadecimal.
// Without QELT_RECORD_CALLS nothing is written.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

extern "C" const char __executable_start;  // the image's first byte, placed by the linker

namespace {

// Far more functions than the program has, so that the table never fills; a power of two.
constexpr std::size_t kSlots = std::size_t{1} << 20;

struct Calls {
    std::array<std::atomic<std::uintptr_t>, kSlots> seen{};      // open addressing, 0 = free
    std::array<std::atomic<std::uintptr_t>, kSlots> in_order{};  // first calls, as they came
    std::atomic<std::size_t> count{0};
};

// Static storage, zeroed before any constructor runs: calls made while the C++ runtime is
// still starting are noted as well.
Calls calls;

__attribute__((no_instrument_function)) void note(std::uintptr_t function) {
    std::size_t slot = (function * 0x9E3779B97F4A7C15ull) >> 44 & (kSlots - 1);
    for (std::size_t probes = 0; probes < kSlots; ++probes, slot = (slot + 1) & (kSlots - 1)) {
        std::uintptr_t found = calls.seen[slot].load(std::memory_order_relaxed);
        if (found == function) return;
        if (found == 0) {
            if (calls.seen[slot].compare_exchange_strong(found, function)) {
                const std::size_t at = calls.count.fetch_add(1);
                if (at < kSlots) calls.in_order[at].store(function, std::memory_order_relaxed);
                return;
            }
            if (found == function) return;
        }
    }
}

__attribute__((no_instrument_function, destructor)) void write_calls() {
    const char* base = std::getenv("QELT_RECORD_CALLS");
    if (!base || !*base) return;
    const std::string path = std::string(base) + "." + std::to_string(::getpid());
    std::FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return;
    char program[4096];
    const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
    program[length > 0 ? length : 0] = '\0';
    std::fprintf(out, "%s\n", program);
    const auto start = reinterpret_cast<std::uintptr_t>(&__executable_start);
    const std::size_t count = std::min(calls.count.load(), kSlots);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uintptr_t function = calls.in_order[i].load(std::memory_order_relaxed);
        if (function >= start) std::fprintf(out, "%zx\n", static_cast<std::size_t>(function - start));
    }
    std::fclose(out);
}

}  // namespace

extern "C" {
__attribute__((no_instrument_function)) void __cyg_profile_func_enter(void* function, void*) {
    note(reinterpret_cast<std::uintptr_t>(function));
}
__attribute__((no_instrument_function)) void __cyg_profile_func_exit(void*, void*) {}
}
