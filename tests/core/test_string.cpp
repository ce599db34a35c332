// Dynamic strings, on the firmware heap.
#include <gtest/gtest.h>
#include <mivo/core.h>

#include "core_machine.h"

using core_test::run;

namespace {

// Frees its string when the block ends. text() copies mivo_string_size bytes, so embedded zero
// bytes are kept instead of cutting the text at the first one.
struct Str {
    MivoString* s;
    explicit Str(const char* text = "") : s(mivo_string_alloc_set_str(text)) {}
    ~Str() { mivo_string_free(s); }
    std::string text() const { return std::string(mivo_string_get_cstr(s), mivo_string_size(s)); }
};

}  // namespace

TEST(String, BuildingEditingAndSearching) {
    auto result = run([] {
        {
            // Zero-terminated after every appended byte, across the growth
            // from the inline buffer to the heap.
            Str s;
            std::string expected;
            // 100 bytes cycle through a..z. The strlen check proves the terminator moves with
            // every push, not only at the end.
            for (int i = 0; i < 100; i++) {
                const char c = (char)('a' + i % 26);
                mivo_string_push_back(s.s, c);
                expected.push_back(c);
                EXPECT_EQ(strlen(mivo_string_get_cstr(s.s)), expected.size());
                EXPECT_STREQ(mivo_string_get_cstr(s.s), expected.c_str());
            }
        }
        {
            Str s("abcdefg");
            // left keeps the first n characters. Asking for 10 of a 3-character string leaves it
            // unchanged.
            mivo_string_left(s.s, 3);
            EXPECT_EQ(s.text(), "abc");
            mivo_string_left(s.s, 10);
            EXPECT_EQ(s.text(), "abc");
        }
        {
            Str s("hello world");
            // right drops the first n characters: cutting 4 from "hello world" leaves "o world". A
            // count past the size empties the string.
            mivo_string_right(s.s, 4);
            EXPECT_EQ(s.text(), "o world");
            mivo_string_right(s.s, 100);
            EXPECT_TRUE(mivo_string_empty(s.s));
        }
        {
            Str s("  line\tone\r\n");
            // Only characters in the set are removed, and only at the ends, so the inner tab
            // stays.
            mivo_string_trim(s.s, " \r\n");
            EXPECT_EQ(s.text(), "line\tone");
        }
        {
            Str s("x=");
            // cat_printf returns the number of characters appended (2 for "42"). printf replaces
            // the content and returns its new length: "v-" plus the zero-padded width-5 "002.2" is
            // 7.
            EXPECT_EQ(mivo_string_cat_printf(s.s, "%d", 42), 2);
            EXPECT_EQ(s.text(), "x=42");
            EXPECT_EQ(mivo_string_printf(s.s, "%s-%05.1f", "v", 2.25), 7);
            EXPECT_EQ(s.text(), "v-002.2");
        }
        {
            Str s("/ext/apps/data/file.txt");
            // Positions in "/ext/apps/data/file.txt" are '/' at 0, 4, 9 and 14. search_char from 1
            // finds 4. search_rchar gives the last match at or after its start, so 0 finds 14 and
            // 15 finds none. Not found is (size_t)-1.
            EXPECT_EQ(mivo_string_search_char(s.s, '/', 1), 4u);
            EXPECT_EQ(mivo_string_search_rchar(s.s, '/', 0), 14u);
            EXPECT_EQ(mivo_string_search_char(s.s, '#', 0), (size_t)-1);
            EXPECT_EQ(mivo_string_search_rchar(s.s, '/', 15), (size_t)-1);
            EXPECT_EQ(mivo_string_search_str(s.s, "data", 0), 10u);
            EXPECT_EQ(mivo_string_search_str(s.s, "data", 11), (size_t)-1);
            EXPECT_TRUE(mivo_string_start_with_str(s.s, "/ext/"));
            EXPECT_TRUE(mivo_string_end_with_str(s.s, ".txt"));
            EXPECT_FALSE(mivo_string_end_with_str(s.s, "a much longer suffix than the text itself"));
            // Replaces the 4 characters "apps" at 5 with the longer "assets", shifting the rest
            // right.
            mivo_string_replace_at(s.s, 5, 4, "assets");
            EXPECT_EQ(s.text(), "/ext/assets/data/file.txt");
        }
        {
            Str a("abc"), b("abd"), c("ab");
            // Bytewise order: 'c' < 'd' makes "abc" less than "abd", and the prefix "ab" is less
            // than "abc".
            EXPECT_LT(mivo_string_cmp(a.s, b.s), 0);
            EXPECT_GT(mivo_string_cmp(a.s, c.s), 0);
            EXPECT_EQ(mivo_string_cmp_str(a.s, "abc"), 0);
            mivo_string_set(c.s, a.s);
            EXPECT_EQ(c.text(), "abc");
            // Appending a string to itself.
            mivo_string_cat(a.s, a.s);
            EXPECT_EQ(a.text(), "abcabc");
            // 6 characters plus 40 appended gives 46.
            mivo_string_cat_str(a.s, "0123456789012345678901234567890123456789");
            EXPECT_EQ(mivo_string_size(a.s), 46u);
            // After reset, get_cstr still yields a terminated empty text.
            mivo_string_reset(a.s);
            EXPECT_STREQ(mivo_string_get_cstr(a.s), "");
        }
        {
            // alloc_printf makes a new string that the caller must free. Index 5 is the 'M' right
            // after "/ext/".
            MivoString* s = mivo_string_alloc_printf("%s/%s", "/ext", "Manifest");
            EXPECT_STREQ(mivo_string_get_cstr(s), "/ext/Manifest");
            EXPECT_EQ(mivo_string_get_char(s, 5), 'M');
            mivo_string_free(s);
        }
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

TEST(String, ComparisonsCoverEveryByteUpToTheSize) {
    auto result = run([] {
        // A string holding a zero byte is longer than its C view: it differs
        // from the text that stops at that byte.
        struct Row {
            const char* bytes;
            size_t size;
            const char* text;
            int sign;  // of the comparison string <=> text
        };
        // Sizes are given explicitly because literals with zero bytes can't be measured by strlen.
        // "ab\0" of 3 is greater than "ab" since the zero byte counts. In "a\0z" against "b", 'a'
        // decides first. "\xff" above "a" shows bytes compare as unsigned.
        const Row rows[] = {
            {"ab\0", 3, "ab", 1},  {"ab\0c", 4, "ab", 1},    {"ab", 2, "ab", 0}, {"ab", 2, "abc", -1},
            {"", 0, "", 0},        {"\0", 1, "", 1},         {"\xff", 1, "a", 1}, {"a\0z", 3, "b", -1},
        };
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.bytes, row.size) + " vs " + row.text);
            Str s;
            // Pushed byte by byte, since building from a C text would stop at the first zero.
            for (size_t i = 0; i < row.size; i++) mivo_string_push_back(s.s, row.bytes[i]);
            ASSERT_EQ(mivo_string_size(s.s), row.size);
            const int cmp = mivo_string_cmp_str(s.s, row.text);
            // Only the sign of a comparison is checked, so it is reduced to -1, 0 or 1.
            EXPECT_EQ((cmp > 0) - (cmp < 0), row.sign);
            EXPECT_EQ(mivo_string_equal_str(s.s, row.text), row.sign == 0);
            Str other(row.text);
            const int cmp_string = mivo_string_cmp(s.s, other.s);
            EXPECT_EQ((cmp_string > 0) - (cmp_string < 0), row.sign);
            EXPECT_EQ(mivo_string_equal(s.s, other.s), row.sign == 0);
        }
    });
    EXPECT_EQ(result.reason, VcpuStopCondition) << result.log;
}

// For "abc", index 3 equals the size and is one past the last character. The halt log carries the
// failed expression after the [Test] tag.
TEST(String, IndexBeyondTheEndCrashesWithTheExpression) {
    auto result = run([] {
        MivoString* s = mivo_string_alloc_set_str("abc");
        (void)mivo_string_get_char(s, 3);
    });
    EXPECT_EQ(result.reason, VcpuStopHalt);
    EXPECT_NE(core_test::crash_report(result.log).find("[Test] index < string->size\r\n"), std::string::npos)
        << result.log;
}
