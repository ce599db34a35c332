// The storage API through the service on the virtual board: files,
// directories, paths and aliases, the open-file registry and the read-only
// backup volume.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <storage/storage.h>

#include <cstring>
#include <string>
#include <vector>

#include "storage_harness.h"

using storage_test::CardImage;
using storage_test::run;
using storage_test::run_as_app;

namespace {

std::vector<uint8_t> pattern(size_t size, uint32_t seed) {
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (auto& b : out) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

bool write_file(Storage* storage, const char* path, const std::vector<uint8_t>& data) {
    File* file = storage_file_alloc(storage);
    bool ok = storage_file_open(file, path, FSAM_WRITE, FSOM_CREATE_ALWAYS) &&
              storage_file_write(file, data.data(), data.size()) == data.size();
    ok = storage_file_close(file) && ok;
    storage_file_free(file);
    return ok;
}

std::vector<uint8_t> read_file(Storage* storage, const char* path) {
    File* file = storage_file_alloc(storage);
    std::vector<uint8_t> data;
    if (storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) {
        data.resize(storage_file_size(file));
        data.resize(storage_file_read(file, data.data(), data.size()));
    }
    storage_file_free(file);
    return data;
}

class StorageApiTest : public ::testing::Test {
protected:
    void SetUp() override { card_.create_product(); }
    CardImage card_;
};

TEST(StorageErrorText, EveryValueHasItsText) {
    const std::pair<int, const char*> table[] = {
        {FSE_OK, "OK"},
        {FSE_NOT_READY, "filesystem not ready"},
        {FSE_EXIST, "file/dir already exist"},
        {FSE_NOT_EXIST, "file/dir not exist"},
        {FSE_INVALID_PARAMETER, "invalid parameter"},
        {FSE_DENIED, "access denied"},
        {FSE_INVALID_NAME, "invalid name/path"},
        {FSE_INTERNAL, "internal error"},
        {FSE_NOT_IMPLEMENTED, "function not implemented"},
        {FSE_ALREADY_OPEN, "file is already open"},
        {10, "unknown error"},
        {255, "unknown error"},
    };
    for (const auto& [value, text] : table) {
        EXPECT_STREQ(storage_error_get_desc(static_cast<FS_Error>(value)), text) << value;
        EXPECT_STREQ(filesystem_api_error_get_desc(static_cast<FS_Error>(value)), text) << value;
    }
}

TEST_F(StorageApiTest, BothVolumesMountAndOnlyTheBackupIsReadOnly) {
    auto r = run(&card_, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
        uint64_t total = 0, free_space = 0;
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, &free_space, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        EXPECT_GT(total, 250ull << 20);
        EXPECT_LE(total, 256ull << 20);
        EXPECT_LE(free_space, total);
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", &total, &free_space, &read_only), FSE_OK);
        EXPECT_FALSE(read_only);
        EXPECT_GT(total, 700ull << 20);
        // No pointer for the flag: nothing is written through it.
        EXPECT_EQ(storage_common_fs_info(storage, "/ext", &total, nullptr, nullptr), FSE_OK);

        SDInfo info;
        EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        EXPECT_EQ(info.fs_type, FST_EXFAT);
        EXPECT_EQ(info.sector_size, 512);
        EXPECT_STREQ(info.label, "Vantrel SD");
        EXPECT_EQ(info.kb_total % 512, 0u);
        EXPECT_NEAR(info.kb_total, total >> 10, 512);
        EXPECT_STREQ(info.product_name, "VSD01");
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_EQ(r.log.find("[E]"), std::string::npos) << r.log;
}

TEST_F(StorageApiTest, LargeWritesAndReadsAreSplitAndComeBackWhole) {
    auto r = run(&card_, [](Storage* storage) {
        auto data = pattern(200000, 1);
        ASSERT_TRUE(write_file(storage, "/ext/big.bin", data));
        EXPECT_EQ(read_file(storage, "/ext/big.bin"), data);

        // A read past the end stops at the end with FSE_OK.
        auto small = pattern(70000, 2);
        ASSERT_TRUE(write_file(storage, "/ext/small.bin", small));
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/small.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        std::vector<uint8_t> buffer(100000);
        EXPECT_EQ(storage_file_read(file, buffer.data(), buffer.size()), 70000u);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(std::equal(small.begin(), small.end(), buffer.begin()));
        EXPECT_EQ(storage_file_read(file, buffer.data(), 0), 0u);
        EXPECT_TRUE(storage_file_eof(file));
        storage_file_free(file);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

}  // namespace
