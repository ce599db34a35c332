/*
 * Checks the build's version record: fixed fields such as magic, version 1.1, target 21 and
 * origin, and the shape of the version, date and hash texts, each of which may be "unknown". The
 * accessors return this build's values for a null pointer and otherwise read the record passed to
 * them.
 */
#include <gtest/gtest.h>
#include <version.h>

#include <cstring>
#include <string>

namespace {
// True only for non-empty text made solely of the allowed characters, so an empty part never
// passes as digits.
bool all_of(const std::string& text, const char* allowed) {
    return !text.empty() && text.find_first_not_of(allowed) == std::string::npos;
}
}  // namespace

TEST(Version, RecordHasFixedFieldsAndBuildValues) {
    const Version* v = version_get();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->magic, 0xBE40);
    EXPECT_EQ(v->major, 1);
    EXPECT_EQ(v->minor, 1);
    EXPECT_EQ(v->target, 21);
    EXPECT_STREQ(v->firmware_origin, "Official");
    ASSERT_NE(v->git_origin, nullptr);

    const std::string text = version_get_version(v);
    ASSERT_EQ(text.rfind("1.1.", 0), 0u) << text;
    ASSERT_GT(text.size(), 10u);
    EXPECT_EQ(text.substr(text.size() - 6), " (RAM)");
    // Drops the "1.1." prefix (4 characters) and the " (RAM)" suffix (6), so "1.1.42 (RAM)" gives
    // "42".
    const std::string revision = text.substr(4, text.size() - 10);
    EXPECT_TRUE(all_of(revision, "0123456789") || revision == "unknown") << text;
    const std::string date = version_get_builddate(v);
    EXPECT_TRUE((date.size() == 10 && date[4] == '-' && date[7] == '-' &&
                 all_of(date.substr(0, 4) + date.substr(5, 2) + date.substr(8, 2), "0123456789")) ||
                date == "unknown")
        << date;
    const std::string hash = version_get_githash(v);
    EXPECT_TRUE((hash.size() >= 4 && all_of(hash, "0123456789abcdef")) || hash == "unknown") << hash;
    EXPECT_GT(std::strlen(version_get_gitbranch(v)), 0u);
}

TEST(Version, NullGivesThisBuildsCompiledInValues) {
    EXPECT_EQ(version_get_target(nullptr), 21);
    EXPECT_FALSE(version_get_dirty_flag(nullptr));
    EXPECT_STREQ(version_get_githash(nullptr), version_get()->git_hash);
    EXPECT_STREQ(version_get_version(nullptr), version_get()->version);
    EXPECT_STREQ(version_get_gitbranchnum(nullptr), "0");
    EXPECT_STREQ(version_get_gitbranchnum(version_get()), "0");
}

TEST(Version, AccessorsReadTheGivenRecord) {
    // A modified copy proves the accessors read the record passed in, not the built-in one.
    Version other = *version_get();
    other.git_hash = "abc123";
    other.build_is_dirty = true;
    other.target = 7;
    EXPECT_STREQ(version_get_githash(&other), "abc123");
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_EQ(version_get_target(&other), 7);
}
