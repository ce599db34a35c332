// Directories and paths through the service: listing, mkdir, rename,
// remove, stat, the per-application aliases, path comparison and the next
// free file name.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <storage/storage.h>

#include <map>
#include <string>
#include <vector>

#include "storage_harness.h"

using namespace storage_test;

namespace {

class StorageDirsTest : public ::testing::Test {
protected:
    void SetUp() override { card_.create_product(); }
    CardImage card_;
};

TEST_F(StorageDirsTest, ListingGivesEveryEntryThenEndsAndRewinds) {
    auto r = run(&card_, [](Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/list"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/list/sub"), FSE_OK);
        ASSERT_TRUE(write_file(storage, "/ext/list/a.txt", pattern(3, 1)));
        ASSERT_TRUE(write_file(storage, "/ext/list/long name of a file.bin", pattern(70000, 2)));

        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext/list"));
        EXPECT_TRUE(storage_file_is_dir(dir));
        std::map<std::string, std::pair<bool, uint64_t>> seen;
        FileInfo info;
        char name[256];
        while (storage_dir_read(dir, &info, name, sizeof(name))) seen[name] = {file_info_is_dir(&info), info.size};
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        EXPECT_EQ(seen, (std::map<std::string, std::pair<bool, uint64_t>>{
                            {"a.txt", {false, 3}}, {"long name of a file.bin", {false, 70000}}, {"sub", {true, 0}}}));

        // After a rewind the first entry comes again; a short buffer cuts the
        // name, and both outputs are optional.
        EXPECT_TRUE(storage_dir_rewind(dir));
        char first[256];
        ASSERT_TRUE(storage_dir_read(dir, nullptr, first, sizeof(first)));
        EXPECT_TRUE(seen.count(first));
        EXPECT_TRUE(storage_dir_rewind(dir));
        char cut[4] = {'x', 'x', 'x', 'x'};
        ASSERT_TRUE(storage_dir_read(dir, nullptr, cut, sizeof(cut)));
        EXPECT_EQ(std::string(cut), std::string(first).substr(0, 3));
        EXPECT_TRUE(storage_dir_read(dir, nullptr, nullptr, 0));
        EXPECT_TRUE(storage_dir_close(dir));
        storage_file_free(dir);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

TEST_F(StorageDirsTest, MkdirRenameRemoveAndStat) {
    auto r = run(&card_, [](Storage* storage) {
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_OK);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/d"), FSE_EXIST);
        EXPECT_TRUE(storage_simply_mkdir(storage, "/ext/d"));
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/no/parent"), FSE_NOT_EXIST);
        EXPECT_FALSE(storage_simply_mkdir(storage, "/ext/no/parent"));
        ASSERT_TRUE(write_file(storage, "/ext/d/f.txt", pattern(1234, 5)));

        FileInfo info{};
        EXPECT_EQ(storage_common_stat(storage, "/ext/d/f.txt", &info), FSE_OK);
        EXPECT_FALSE(file_info_is_dir(&info));
        EXPECT_EQ(info.size, 1234u);
        EXPECT_EQ(storage_common_stat(storage, "/ext/d", &info), FSE_OK);
        EXPECT_TRUE(file_info_is_dir(&info));
        EXPECT_TRUE(storage_file_exists(storage, "/ext/d/f.txt"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/d"));
        EXPECT_FALSE(storage_file_exists(storage, "/ext/d/none"));

        struct Row {
            const char* from;
            const char* to;
            FS_Error error;
        };
        ASSERT_TRUE(write_file(storage, "/ext/d/other.txt", pattern(1, 6)));
        const Row renames[] = {
            {"/ext/d/f.txt", "/ext/d/g.txt", FSE_OK},
            {"/ext/d/f.txt", "/ext/d/h.txt", FSE_NOT_EXIST},
            {"/ext/d/g.txt", "/ext/d/other.txt", FSE_EXIST},
            {"/ext/d/g.txt", "/bkp/g.txt", FSE_INVALID_NAME},
            {"/ext/d", "/ext/e", FSE_OK},
            {"/ext/e/g.txt", "/ext/g.txt", FSE_OK},
        };
        for (const Row& row : renames) {
            EXPECT_EQ(storage_common_rename(storage, row.from, row.to), row.error) << row.from << " -> " << row.to;
        }
        EXPECT_EQ(read_file(storage, "/ext/g.txt"), pattern(1234, 5));

        const std::pair<const char*, FS_Error> removes[] = {
            {"/ext/e", FSE_DENIED},  // not empty
            {"/ext/e/other.txt", FSE_OK},
            {"/ext/e/other.txt", FSE_NOT_EXIST},
            {"/ext/e", FSE_OK},
            {"/ext/g.txt", FSE_OK},
        };
        for (const auto& [path, error] : removes) EXPECT_EQ(storage_common_remove(storage, path), error) << path;
        EXPECT_EQ(storage_common_stat(storage, "/ext/e", nullptr), FSE_NOT_EXIST);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_EQ(card_.tool("ls " + card_.path() + " /ext"), "");
}

TEST_F(StorageDirsTest, AliasesResolvePerApplication) {
    auto r = run(&card_, [](Storage* storage) {
        run_as_app("demo", [&] {
            // Opening under "/data" creates the application's directory.
            EXPECT_TRUE(write_file(storage, "/data/cfg", pattern(5, 7)));
            // "/assets" is rewritten but nothing is created.
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, "/assets/a.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
            EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
            storage_file_free(file);
            MivoString* path = mivo_string_alloc_set_str("/database");
            storage_common_resolve_path_and_ensure_app_directory(storage, path);
            EXPECT_STREQ(mivo_string_get_cstr(path), "/ext/apps_data/demobase");  // a plain prefix
            mivo_string_set_str(path, "/ext/x");
            storage_common_resolve_path_and_ensure_app_directory(storage, path);
            EXPECT_STREQ(mivo_string_get_cstr(path), "/ext/x");
            mivo_string_free(path);
        });
        run_as_app("other", [&] {
            // A stat is rewritten but creates nothing.
            EXPECT_EQ(storage_common_stat(storage, "/data/cfg", nullptr), FSE_NOT_EXIST);
            EXPECT_EQ(storage_common_mkdir(storage, "/assets"), FSE_NOT_EXIST);
        });
        EXPECT_EQ(read_file(storage, "/ext/apps_data/demo/cfg"), pattern(5, 7));
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_data/other", nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_assets", nullptr), FSE_NOT_EXIST);
        run_as_app("other", [&] { EXPECT_EQ(storage_common_mkdir(storage, "/data/sub"), FSE_OK); });
        EXPECT_EQ(storage_common_stat(storage, "/ext/apps_data/other/sub", nullptr), FSE_OK);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

TEST_F(StorageDirsTest, EquivalentPathsAndSubdirectories) {
    auto r = run(&card_, [](Storage* storage) {
        struct Row {
            const char* a;
            const char* b;
            bool subdir;
            bool expected;
        };
        const Row table[] = {
            {"/ext/a", "/ext/a/b", true, true},   {"/ext/a", "/ext/ab", true, false},
            {"/ext/a/", "/ext/a", false, true},   {"/ext/A", "/ext/a", false, true},
            {"/ext/a", "/bkp/a", false, false},   {"/extra", "/extra", false, false},
            {"/ext/a", "/ext/b", false, false},   {"/ext", "/ext/x/y", true, true},
        };
        for (const Row& row : table) {
            bool got = row.subdir ? storage_common_is_subdir(storage, row.a, row.b)
                                  : storage_common_equivalent_path(storage, row.a, row.b);
            EXPECT_EQ(got, row.expected) << row.a << " " << row.b << " " << row.subdir;
        }
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

TEST_F(StorageDirsTest, NextFreeFileName) {
    auto r = run(&card_, [](Storage* storage) {
        MivoString* name = mivo_string_alloc();
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 255);
        EXPECT_STREQ(mivo_string_get_cstr(name), "log");
        ASSERT_TRUE(write_file(storage, "/ext/log.txt", pattern(1, 1)));
        ASSERT_TRUE(write_file(storage, "/ext/log1.txt", pattern(1, 1)));
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 255);
        EXPECT_STREQ(mivo_string_get_cstr(name), "log2");
        storage_get_next_filename(storage, "/ext", "log", ".txt", name, 3);
        EXPECT_STREQ(mivo_string_get_cstr(name), "log");
        mivo_string_free(name);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

}  // namespace
