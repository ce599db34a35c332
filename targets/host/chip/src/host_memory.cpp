#include "host_memory.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(__SANITIZE_ADDRESS__)
#define VANTREL_HOST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTREL_HOST_ASAN 1
#endif
#endif
#ifndef VANTREL_HOST_ASAN
#define VANTREL_HOST_ASAN 0
#endif

namespace vantrel_chip {

namespace {
// The last range found usable: a buffer used block after block is looked up
// in the map once.
struct GoodRange {
    uint64_t lo = 1, hi = 0;
    bool write = false;
};
std::mutex g_mutex;
GoodRange g_good;
}  // namespace

bool host_memory_usable(uint64_t addr, uint64_t len, bool write) {
    const uint64_t end = addr + (len ? len : 1);
    if (addr == 0 || end < addr) return false;
#if VANTREL_HOST_ASAN
    // The address sanitizer's own shadow memory (x86-64 layout) is readable
    // in the map, but a copy from it faults in the sanitizer's check of the
    // shadow's shadow. No firmware buffer lives there; an address cut to 32
    // bits often lands there.
    constexpr uint64_t kShadowLo = 0x7fff8000ULL, kShadowHi = 0x10007fff8000ULL;
    if (addr < kShadowHi && end > kShadowLo) return false;
#endif
    std::lock_guard<std::mutex> lock(g_mutex);
    if (addr >= g_good.lo && end <= g_good.hi && (g_good.write || !write)) return true;
    // Whether `msync` or `mincore` accept a range says only that it is
    // reserved; the permissions are in the map.
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) return false;
    uint64_t at = addr, first = 0;
    bool all_write = true;
    char line[512];
    while (at < end && std::fgets(line, sizeof line, maps) != nullptr) {
        // A long path name: the rest of the line is not the start of another.
        if (std::strchr(line, '\n') == nullptr) {
            int c;
            while ((c = std::fgetc(maps)) != EOF && c != '\n') {
            }
        }
        unsigned long long lo = 0, hi = 0;
        char perms[8] = "";
        if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
        if (hi <= at) continue;
        // Regions come in address order: one starting above `at` leaves a hole.
        if (lo > at || perms[0] != 'r' || (write && perms[1] != 'w')) break;
        if (first == 0) first = lo;
        all_write = all_write && perms[1] == 'w';
        at = hi;
    }
    std::fclose(maps);
    if (at < end) return false;
    g_good = {first, at, all_write};
    return true;
}

}  // namespace vantrel_chip
