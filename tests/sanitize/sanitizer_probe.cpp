// Commits undefined behaviour on request, so a test can check that the
// sanitizer builds turn such a finding into a failed run instead of a line
// of output that a passing run carries along.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int overflow(const uint8_t* data, size_t size) {
    if (size == 0 || data[0] != 'u') return 0;
    volatile int big = INT_MAX;
    int v = big;
    v += data[0];  // signed overflow
    std::printf("survived undefined behaviour (%d)\n", v);
    return v;
}

}  // namespace

#ifdef SANITIZER_PROBE_FUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    overflow(data, size);
    return 0;
}
#else
int main(int argc, char** argv) {
    const char* text = argc > 1 ? argv[1] : "";
    overflow(reinterpret_cast<const uint8_t*>(text), std::strlen(text));
    return 0;
}
#endif
