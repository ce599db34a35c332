// The heap: block sizes, merging, zero-fill, realloc, tracing, and the
// crashes for misuse.
#include <gtest/gtest.h>
#include <mivo/core.h>

#include <cstring>

#include "core_machine.h"

using core_test::crash_report;
using core_test::run;

TEST(Heap, BlockSizesAndStatistics) {
    auto result = run([] {
        // The total heap size is pinned to 2085608 bytes. The out-of-memory cases below rely on
        // requests larger than that.
        EXPECT_EQ(xPortGetTotalHeapSize(), 2085608u);
        const size_t before = xPortGetFreeHeapSize();
        // A 1-byte request costs 16 bytes: 1 plus the 8-byte header rounds up to 16. The returned
        // pointer is 8-byte aligned.
        void* p = mivo_fw_malloc(1);
        EXPECT_EQ(before - xPortGetFreeHeapSize(), 16u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
        EXPECT_EQ(memmgr_heap_get_block_size(p), 16u);
        void* q = mivo_fw_malloc(9);  // 9 + 8 rounds up to 24
        EXPECT_EQ(memmgr_heap_get_block_size(q), 24u);
        // Freeing both restores the free size exactly. The minimum-ever figure kept the moment
        // both were live, 16 + 24 = 40 bytes below before.
        mivo_fw_free(p);
        mivo_fw_free(q);
        EXPECT_EQ(xPortGetFreeHeapSize(), before);
        EXPECT_LE(xPortGetMinimumEverFreeHeapSize(), before - 40u);
        // Freeing nullptr does nothing and must not crash.
        mivo_fw_free(nullptr);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Heap, NeighboursMergeAndFirstFitReusesThePlace) {
    auto result = run([] {
        uint8_t* a = static_cast<uint8_t*>(mivo_fw_malloc(40000));
        uint8_t* b = static_cast<uint8_t*>(mivo_fw_malloc(40000));
        // guard stays allocated directly after b, so the freed pair is bounded by a live block.
        void* guard = mivo_fw_malloc(16);
        // b must start exactly where a's block ends, which makes the two neighbours.
        ASSERT_EQ(b, a + memmgr_heap_get_block_size(a));
        const size_t combined = memmgr_heap_get_block_size(a) + memmgr_heap_get_block_size(b);
        // Freeing b and then a joins them into one free block of at least combined bytes.
        mivo_fw_free(b);
        mivo_fw_free(a);
        EXPECT_GE(memmgr_heap_get_max_free_block(), combined);
        // combined - 8 plus the 8-byte header fills the merged block exactly, and first fit
        // returns it at a's address.
        void* c = mivo_fw_malloc(combined - 8);
        EXPECT_EQ(c, a);
        EXPECT_EQ(memmgr_heap_get_block_size(c), combined);
        mivo_fw_free(c);
        mivo_fw_free(guard);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Heap, MemoryIsZeroOnAllocationAfterReuse) {
    auto result = run([] {
        // The block is filled with 0xA5 and freed. The next 256-byte request gets the same block
        // and must read all zeros, so old contents never reach a new owner.
        uint8_t* p = static_cast<uint8_t*>(mivo_fw_malloc(256));
        memset(p, 0xA5, 256);
        mivo_fw_free(p);
        uint8_t* q = static_cast<uint8_t*>(mivo_fw_malloc(256));
        ASSERT_EQ(q, p);
        for (int i = 0; i < 256; i++) ASSERT_EQ(q[i], 0) << i;
        mivo_fw_free(q);
        // A split remainder and a fresh calloc are zero too.
        uint32_t* words = static_cast<uint32_t*>(mivo_fw_calloc(100, sizeof(uint32_t)));
        for (int i = 0; i < 100; i++) ASSERT_EQ(words[i], 0u);
        mivo_fw_free(words);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Heap, ReallocMovesCopiesAndZeroFills) {
    auto result = run([] {
        const size_t before = xPortGetFreeHeapSize();
        // realloc of nullptr acts as malloc. The 8 bytes hold "abcdefg" and its terminator.
        char* p = static_cast<char*>(mivo_fw_realloc(nullptr, 8));
        memcpy(p, "abcdefg", 8);
        // Growing to 64 moves the block, copies the 8 bytes and zero-fills bytes 8 to 63.
        char* q = static_cast<char*>(mivo_fw_realloc(p, 64));
        EXPECT_NE(q, p);
        EXPECT_STREQ(q, "abcdefg");
        for (int i = 8; i < 64; i++) ASSERT_EQ(q[i], 0) << i;
        // Shrinking to 4 keeps the first 4 bytes.
        char* r = static_cast<char*>(mivo_fw_realloc(q, 4));
        EXPECT_EQ(memcmp(r, "abcd", 4), 0);
        // Size 0 frees the block and returns nullptr. The free size then equals before, so no
        // block was lost across the moves.
        EXPECT_EQ(mivo_fw_realloc(r, 0), nullptr);
        EXPECT_EQ(xPortGetFreeHeapSize(), before);

        char* s = mivo_fw_strdup("text");
        EXPECT_STREQ(s, "text");
        // strndup copies at most 3 characters and adds the terminator.
        char* t = mivo_fw_strndup("abcdef", 3);
        EXPECT_STREQ(t, "abc");
        mivo_fw_free(s);
        mivo_fw_free(t);
        // Unlike malloc(0), which crashes, mivo_fw_new(0) returns a non-null block, which is
        // released with the sized delete.
        void* n = mivo_fw_new(0);
        EXPECT_NE(n, nullptr);
        mivo_fw_delete_sized(n, 0);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Heap, TracingCountsTheThreadsLiveBlocks) {
    auto result = run([] {
        void* self = mivo_thread_get_current_id();
        // A thread that is not traced reads (size_t)-1 rather than 0.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), (size_t)-1);
        memmgr_heap_enable_thread_trace(self);
        void* kept = mivo_fw_malloc(100);   // block of 112
        void* gone = mivo_fw_malloc(1000);  // freed below
        void* many[300];
        // The 300 small blocks and the 1000-byte block are freed again, so their counts cancel and
        // only kept's 112 bytes remain.
        for (auto& p : many) p = mivo_fw_malloc(8);
        for (auto& p : many) mivo_fw_free(p);
        mivo_fw_free(gone);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 112u);
        mivo_fw_free(kept);
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), 0u);
        memmgr_heap_disable_thread_trace(self);
        // Disabling the trace turns the reading back to (size_t)-1.
        EXPECT_EQ(memmgr_heap_get_thread_memory(self), (size_t)-1);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(Heap, MisuseCrashes) {
    struct Case {
        std::function<void()> action;
        const char* text;
    };
    // Besides double frees and the trace misuse: malloc(0) crashes by name, and 3 MiB exceeds the
    // heap. SIZE_MAX cannot fit its header. The calloc product 0x100010000 is beyond the heap, and
    // wrapped to 32 bits it would be 0x10000, which fits, so the case expects the multiplication
    // to be checked.
    const Case cases[] = {
        {[] {
             void* p = mivo_fw_malloc(32);
             mivo_fw_free(p);
             // Freeing the same block twice must trip the FreeRTOS assert.
             mivo_fw_free(p);
         },
         "FreeRTOS Assert"},
        {[] {
             // Freed, merged into its neighbour, freed again.
             void* a = mivo_fw_malloc(32);
             void* b = mivo_fw_malloc(32);
             mivo_fw_free(a);
             mivo_fw_free(b);
             // b has been merged into a's free block, yet freeing it again must still be detected.
             mivo_fw_free(b);
         },
         "FreeRTOS Assert"},
        {[] { (void)mivo_fw_malloc(0); }, "malloc(0)"},
        {[] { (void)mivo_fw_malloc(3u << 20); }, "out of memory"},
        {[] { (void)mivo_fw_malloc(SIZE_MAX); }, "out of memory"},
        {[] { (void)mivo_fw_calloc(0x10000, 0x10001); }, "out of memory"},
        {[] {
             static uint8_t outside[64];
             // A pointer into a static array does not come from the heap, so free must fail
             // mivo_assert.
             mivo_fw_free(outside + 16);
         },
         "mivo_assert failed"},
        {[] { (void)mivo_fw_strdup(nullptr); }, "mivo_check failed"},
        {[] {
             void* self = mivo_thread_get_current_id();
             // Enabling the trace twice for one thread fails the check, as does disabling a trace
             // never enabled.
             memmgr_heap_enable_thread_trace(self);
             memmgr_heap_enable_thread_trace(self);
         },
         "mivo_check failed"},
        {[] { memmgr_heap_disable_thread_trace(mivo_thread_get_current_id()); }, "mivo_check failed"},
    };
    for (const Case& c : cases) {
        auto result = run(c.action);
        EXPECT_EQ(result.reason, VcpuStopHalt) << c.text;
        // The report must begin with "[CRASH][Test] ", then the expected text and the line end.
        EXPECT_EQ(crash_report(result.log).rfind(std::string("\r\n\033[0;31m[CRASH][Test] ") + c.text + "\r\n", 0), 0u)
            << c.text << "\n"
            << result.log;
    }
}

TEST(Heap, ExhaustionIsReportedWithTheRealFigures) {
    auto result = run([] {
        // Allocation failure crashes the run, so this loop ends only in a halt.
        for (;;) (void)mivo_fw_malloc(100000);
    });
    ASSERT_EQ(result.reason, VcpuStopHalt);
    const std::string report = crash_report(result.log);
    EXPECT_NE(report.find("out of memory"), std::string::npos);
    // 11 is the length of "heap free: ", so stoul reads the number after it.
    const size_t at = report.find("heap free: ");
    ASSERT_NE(at, std::string::npos);
    // The reported free space must be under 100016 bytes, which agrees with the last request
    // having failed.
    EXPECT_LT(std::stoul(report.substr(at + 11)), 100016u);
}

// Under AddressSanitizer the heap keeps what no caller owns poisoned, so the
// sanitizer reports an overrun of a firmware block at the faulty access.
#if defined(__SANITIZE_ADDRESS__)
#define HEAP_TEST_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define HEAP_TEST_POISONING 1
#endif
#endif

#if defined(HEAP_TEST_POISONING)
TEST(HeapDeathTest, AccessesOutsideOwnedBytesAreReported) {
    // With the "threadsafe" style, gtest re-executes the test binary for each death check instead
    // of forking the running process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*body)();
    };
    const Case cases[] = {
        {"one byte past a 13-byte request",
         [] {
             auto* p = static_cast<volatile uint8_t*>(mivo_fw_malloc(13));
             // The block is larger than 13 bytes, but only the requested bytes are unpoisoned, so
             // byte 13 must be reported.
             p[13] = 1;
         }},
        {"into the header of the next block",
         [] {
             auto* p = static_cast<volatile uint8_t*>(mivo_fw_malloc(16));
             (void)mivo_fw_malloc(16);
             // Only a 24-byte block, 16 bytes plus the 8-byte header, places p[16] on the next
             // block's header. Any other layout skips the write.
             if (memmgr_heap_get_block_size(const_cast<uint8_t*>(p)) != 24) return;  // no slack in between
             p[16] = 0xFF;
         }},
        {"read after free",
         [] {
             auto* p = static_cast<volatile uint8_t*>(mivo_fw_malloc(32));
             // The read after this free touches poisoned memory.
             mivo_fw_free(const_cast<uint8_t*>(p));
             (void)p[0];
         }},
        {"a stretch that was never handed out",
         [] {
             // p[4096] lies far past the 64-byte block, in heap space no request has received.
             auto* p = static_cast<volatile uint8_t*>(mivo_fw_malloc(64));
             (void)p[4096];
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case must die inside run with the use-after-poison report.
        EXPECT_DEATH((void)run(c.body), "AddressSanitizer: use-after-poison");
    }
}

TEST(Heap, OwnedBytesStayUsableAcrossReallocAndReuse) {
    auto result = run([] {
        // Every byte of a request is usable, including after realloc in both
        // directions and after a freed block is handed out again.
        auto* p = static_cast<uint8_t*>(mivo_fw_malloc(13));
        memset(p, 0x11, 13);
        // Growing from 13 to 100 keeps p[12], and shrinking to 5 keeps p[4]. The memsets cover
        // every requested byte, so any poisoned byte there would be reported.
        p = static_cast<uint8_t*>(mivo_fw_realloc(p, 100));
        EXPECT_EQ(p[12], 0x11);
        memset(p, 0x22, 100);
        p = static_cast<uint8_t*>(mivo_fw_realloc(p, 5));
        EXPECT_EQ(p[4], 0x22);
        mivo_fw_free(p);
        auto* q = static_cast<uint8_t*>(mivo_fw_malloc(200));
        memset(q, 0x33, 200);
        mivo_fw_free(q);
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}
#endif
