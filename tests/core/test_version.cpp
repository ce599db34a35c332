#include <gtest/gtest.h>
#include <version.h>

#include <cstring>
#include <regex>
#include <string>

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
    EXPECT_TRUE(std::regex_match(text, std::regex(R"(1\.1\.([0-9]+|unknown) \(RAM\))"))) << text;
    const std::string date = version_get_builddate(v);
    EXPECT_TRUE(std::regex_match(date, std::regex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}|unknown)"))) << date;
    const std::string hash = version_get_githash(v);
    EXPECT_TRUE(std::regex_match(hash, std::regex(R"([0-9a-f]{4,40}|unknown)"))) << hash;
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
    Version other = *version_get();
    other.git_hash = "abc123";
    other.build_is_dirty = true;
    other.target = 7;
    EXPECT_STREQ(version_get_githash(&other), "abc123");
    EXPECT_TRUE(version_get_dirty_flag(&other));
    EXPECT_EQ(version_get_target(&other), 7);
}
