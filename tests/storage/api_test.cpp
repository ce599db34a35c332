// The storage API through the service on the virtual board: files,
// directories, paths and aliases, the open-file registry and the read-only
// backup volume.
#include <gtest/gtest.h>

#include <mivo/core.h>
#include <storage/storage.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "storage_harness.h"
#include "storage_i.h"
#include "storage_processing_i.h"

using namespace storage_test;

namespace {

// Fixture whose card_ member is a fresh CardImage prepared by create_product before each test, so
// no test sees files another test left behind.
class StorageApiTest : public ::testing::Test {
protected:
    void SetUp() override { card_.create_product(); }
    CardImage card_;
};

// Both error-text lookups are checked against one table. Values outside the enum, such as 10 and
// 255, must fall back to "unknown error". The value streamed after each check names the row that
// failed.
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
    // Each row casts its value once and hands the same value to both functions, so the two lookups
    // must agree row by row.
    for (const auto& [value, text] : table) {
        EXPECT_STREQ(storage_error_get_desc(static_cast<FS_Error>(value)), text) << value;
        EXPECT_STREQ(filesystem_api_error_get_desc(static_cast<FS_Error>(value)), text) << value;
    }
}

// Mounts both volumes from the prepared card and checks their sizes and flags through fs_info,
// then the card details through sd_info.
TEST_F(StorageApiTest, BothVolumesMountAndOnlyTheBackupIsReadOnly) {
    auto r = run(&card_, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
        uint64_t total = 0, free_space = 0;
        bool read_only = false;
        EXPECT_EQ(storage_common_fs_info(storage, "/bkp", &total, &free_space, &read_only), FSE_OK);
        EXPECT_TRUE(read_only);
        // The backup volume must be larger than 250 MiB (250 << 20 = 262144000 bytes) and at most
        // 256 MiB.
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
        // sd_info reports kb_total in whole 512 KiB units. It may differ from the fs_info total,
        // converted to KiB by the shift, by at most one such unit.
        EXPECT_EQ(info.kb_total % 512, 0u);
        EXPECT_NEAR(info.kb_total, total >> 10, 512);
        EXPECT_STREQ(info.product_name, "VSD01");
    });
    // run returns the reason the virtual board stopped. Any reason other than VcpuStopCondition
    // fails the test, and the board's log is printed with it.
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    // The search text has no closing bracket. It therefore also matches error lines from tags that
    // begin with Storage, such as StorageExt or StorageProcessing.
    EXPECT_EQ(r.log.find("[E][Storage"), std::string::npos) << r.log;  // the SD host logs its eMMC probe first
}

// A file of 200000 bytes must come back byte for byte through the write_file and read_file
// helpers. The second half of the test checks reads that are shorter than the request.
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
        // The 100000-byte request asks for more than the 70000-byte file holds. The read returns
        // 70000, and the handle's error stays FSE_OK.
        EXPECT_EQ(storage_file_read(file, buffer.data(), buffer.size()), 70000u);
        EXPECT_EQ(storage_file_get_error(file), FSE_OK);
        EXPECT_TRUE(std::equal(small.begin(), small.end(), buffer.begin()));
        // After the whole file has been read, a zero-length read returns 0, and eof reports true.
        EXPECT_EQ(storage_file_read(file, buffer.data(), 0), 0u);
        EXPECT_TRUE(storage_file_eof(file));
        storage_file_free(file);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}


// Traces a single handle. It writes 10 bytes, seeks absolute to 4, seeks relative by 0 (stays at
// 4), then relative by 3 to reach 7. Truncating there cuts the size from 10 to 7, which leaves the
// position at the end, so eof turns true.
TEST_F(StorageApiTest, HandleOperationsMoveThroughTheFile) {
    auto r = run(&card_, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_is_open(file));
        ASSERT_TRUE(storage_file_open(file, "/ext/h.bin", FSAM_READ_WRITE, FSOM_CREATE_NEW));
        EXPECT_TRUE(storage_file_is_open(file));
        EXPECT_FALSE(storage_file_is_dir(file));
        EXPECT_EQ(storage_file_write(file, "0123456789", 10), 10u);
        EXPECT_TRUE(storage_file_sync(file));
        EXPECT_TRUE(storage_file_seek(file, 4, true));
        EXPECT_EQ(storage_file_tell(file), 4u);
        EXPECT_TRUE(storage_file_seek(file, 0, false));  // a relative seek by 0 stays
        EXPECT_EQ(storage_file_tell(file), 4u);
        EXPECT_TRUE(storage_file_seek(file, 3, false));
        EXPECT_EQ(storage_file_tell(file), 7u);
        EXPECT_FALSE(storage_file_eof(file));
        EXPECT_TRUE(storage_file_truncate(file));
        EXPECT_EQ(storage_file_size(file), 7u);
        EXPECT_TRUE(storage_file_eof(file));
        EXPECT_TRUE(storage_file_seek(file, 0, true));
        // The buffer starts zeroed, so the 7 bytes read back are followed by a terminator for
        // EXPECT_STREQ.
        char buffer[16] = {};
        EXPECT_EQ(storage_file_read(file, buffer, sizeof(buffer)), 7u);
        EXPECT_STREQ(buffer, "0123456");
        EXPECT_TRUE(storage_file_close(file));
        EXPECT_FALSE(storage_file_is_open(file));

        // Append starts at the end; CREATE_ALWAYS empties; the mode bits
        // reach the filesystem as they should.
        ASSERT_TRUE(storage_file_open(file, "/ext/h.bin", FSAM_WRITE, FSOM_OPEN_APPEND));
        // Append mode opens at position 7, the size left by the truncate above.
        EXPECT_EQ(storage_file_tell(file), 7u);
        EXPECT_EQ(storage_file_write(file, "ab", 2), 2u);
        EXPECT_TRUE(storage_file_close(file));
        // The 7 kept bytes plus "ab" make 9 bytes, read back through a fresh open.
        EXPECT_EQ(read_file(storage, "/ext/h.bin"), std::vector<uint8_t>({'0', '1', '2', '3', '4', '5', '6', 'a', 'b'}));
        // CREATE_NEW on the existing file fails. The handle keeps both the FSE_EXIST code and its
        // text until the next operation.
        EXPECT_FALSE(storage_file_open(file, "/ext/h.bin", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_EQ(storage_file_get_error(file), FSE_EXIST);
        EXPECT_STREQ(storage_file_get_error_desc(file), "file/dir already exist");
        EXPECT_FALSE(storage_file_open(file, "/ext/none.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        // CREATE_ALWAYS empties the 9-byte file, so the size is 0 straight after the open.
        ASSERT_TRUE(storage_file_open(file, "/ext/h.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_size(file), 0u);
        storage_file_free(file);  // closes it

        uint32_t stamp = 0;
        EXPECT_EQ(storage_common_timestamp(storage, "/ext", &stamp), FSE_OK);
        EXPECT_GE(stamp, 1767225600u);  // the RTC starts at 2026-01-01
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// The volume prefix must be followed by the end of the string or by '/'. That is why "/extra/x"
// gives ST_MAX despite starting with "/ext". Paths shorter than a prefix, and the empty path, also
// give ST_MAX, which stands for no volume.
TEST(StoragePathType, PrefixesAndShortPaths) {
    const std::pair<const char*, StorageType> table[] = {
        {"/ext", ST_EXT}, {"/ext/", ST_EXT}, {"/ext/a/b", ST_EXT}, {"/bkp", ST_BKP}, {"/bkp/x", ST_BKP},
        {"/extra/x", ST_MAX}, {"/int/x", ST_MAX}, {"/ex", ST_MAX}, {"/e", ST_MAX}, {"", ST_MAX},
    };
    for (const auto& [path, type] : table) {
        // An exact-size copy, so reading past the terminator is caught by
        // the address sanitizer.
        size_t size = strlen(path) + 1;
        std::unique_ptr<char[]> copy(new char[size]);
        memcpy(copy.get(), path, size);
        EXPECT_EQ(storage_get_type_by_path(copy.get()), type) << path;
    }
}

// Paths that name no volume fail with FSE_INVALID_NAME in both stat and open. A missing entry on a
// mounted volume fails with FSE_NOT_EXIST instead. Stat accepts nullptr in place of an info
// structure.
TEST_F(StorageApiTest, PathsOfNoVolumeAndMissingEntries) {
    auto r = run(&card_, [](Storage* storage) {
        const std::pair<const char*, FS_Error> table[] = {
            {"/extra/x", FSE_INVALID_NAME}, {"/int/x", FSE_INVALID_NAME}, {"/e", FSE_INVALID_NAME},
            {"", FSE_INVALID_NAME},        {"/ext/none", FSE_NOT_EXIST},  {"/bkp/none", FSE_NOT_EXIST},
        };
        for (const auto& [path, error] : table) {
            EXPECT_EQ(storage_common_stat(storage, path, nullptr), error) << path;
            File* file = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(file, path, FSAM_READ, FSOM_OPEN_EXISTING)) << path;
            EXPECT_EQ(storage_file_get_error(file), error) << path;
            storage_file_free(file);
        }
        // The volume root alone is a directory.
        File* dir = storage_file_alloc(storage);
        EXPECT_TRUE(storage_dir_open(dir, "/ext"));
        EXPECT_TRUE(storage_dir_close(dir));
        storage_file_free(dir);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

TEST_F(StorageApiTest, BackupVolumeRefusesEveryWayOfWriting) {
    // The file is placed on the backup volume of the image before the firmware starts, because the
    // firmware cannot write it there.
    card_.put("/bkp/ro.txt", "original");
    auto r = run(&card_, [](Storage* storage) {
        // One open attempt: the path, the access and open modes, and the error expected to be left
        // on the handle. Only the FSE_OK row is expected to open.
        struct Row {
            const char* path;
            FS_AccessMode access;
            FS_OpenMode open;
            FS_Error error;
        };
        const Row table[] = {
            {"/bkp/ro.txt", FSAM_READ, FSOM_OPEN_EXISTING, FSE_OK},
            {"/bkp/ro.txt", FSAM_WRITE, FSOM_OPEN_EXISTING, FSE_DENIED},
            {"/bkp/ro.txt", FSAM_READ_WRITE, FSOM_OPEN_EXISTING, FSE_DENIED},
            // A read access with a creating or emptying mode still writes.
            {"/bkp/ro.txt", FSAM_READ, FSOM_CREATE_ALWAYS, FSE_DENIED},
            {"/bkp/ro.txt", FSAM_READ, FSOM_OPEN_ALWAYS, FSE_DENIED},
            {"/bkp/ro.txt", FSAM_READ, FSOM_OPEN_APPEND, FSE_DENIED},
            {"/bkp/new.txt", FSAM_READ, FSOM_CREATE_NEW, FSE_DENIED},
        };
        for (const Row& row : table) {
            File* file = storage_file_alloc(storage);
            // The open's return value must be true exactly when the expected error is FSE_OK. This
            // ties the boolean result to the code stored on the handle.
            EXPECT_EQ(storage_file_open(file, row.path, row.access, row.open), row.error == FSE_OK)
                << row.path << " " << int(row.access) << "/" << int(row.open);
            EXPECT_EQ(storage_file_get_error(file), row.error) << int(row.access) << "/" << int(row.open);
            storage_file_free(file);
        }
        // Every call that would modify the backup volume is refused with FSE_DENIED. This covers
        // mkdir, remove, rename, format and unmount. Repartitioning the whole card through "/" is
        // refused here as well.
        EXPECT_EQ(storage_common_mkdir(storage, "/bkp/d"), FSE_DENIED);
        EXPECT_EQ(storage_common_remove(storage, "/bkp/ro.txt"), FSE_DENIED);
        EXPECT_EQ(storage_common_rename(storage, "/bkp/ro.txt", "/bkp/rw.txt"), FSE_DENIED);
        EXPECT_EQ(storage_sd_format(storage, "/bkp"), FSE_DENIED);
        EXPECT_EQ(storage_sd_unmount(storage, "/bkp"), FSE_DENIED);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
        // The refused CREATE_NEW row left no file behind, and the original 8 bytes are unchanged.
        EXPECT_EQ(storage_common_stat(storage, "/bkp/new.txt", nullptr), FSE_NOT_EXIST);
        std::vector<uint8_t> original = {'o', 'r', 'i', 'g', 'i', 'n', 'a', 'l'};
        EXPECT_EQ(read_file(storage, "/bkp/ro.txt"), original);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// Two readers hold the file, and a writer on another thread asks for it. A directory lister opens
// the volume root at the same time. The lister must not wait for the files held inside the
// directory. The writer's entry must come after both closes, which proves its open waited for the
// second close.
TEST_F(StorageApiTest, ConflictingOpenWaitsForTheCloseAndThenProceeds) {
    auto r = run(&card_, [](Storage* storage) {
        ASSERT_TRUE(write_file(storage, "/ext/c.txt", pattern(100, 3)));
        File* reader1 = storage_file_alloc(storage);
        File* reader2 = storage_file_alloc(storage);
        // Readers share a path.
        ASSERT_TRUE(storage_file_open(reader1, "/ext/c.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        ASSERT_TRUE(storage_file_open(reader2, "/ext/c.txt", FSAM_READ, FSOM_OPEN_EXISTING));

        std::vector<std::string> order;
        Side* writer = start_side("writer", [&] {
            File* file = storage_file_alloc(storage);
            bool ok = storage_file_open(file, "/ext/c.txt", FSAM_WRITE, FSOM_OPEN_EXISTING);
            order.push_back(ok ? "writer open" : "writer failed");
            storage_file_free(file);
        });
        Side* dir_opener = start_side("lister", [&] {
            File* dir = storage_file_alloc(storage);
            EXPECT_TRUE(storage_dir_open(dir, "/ext"));
            order.push_back("dir open");
            mivo_delay_ms(50);
            storage_file_free(dir);
        });
        // The 100 ms pauses give the side threads time to either proceed or block before each
        // close is recorded.
        mivo_delay_ms(100);
        order.push_back("close 1");
        storage_file_close(reader1);
        mivo_delay_ms(100);
        order.push_back("close 2");
        storage_file_close(reader2);
        // Both side threads are passed to finish before the order vector, which the three threads
        // append to, is compared.
        finish(writer);
        finish(dir_opener);
        EXPECT_EQ(order, (std::vector<std::string>{"dir open", "close 1", "close 2", "writer open"}));
        storage_file_free(reader1);
        storage_file_free(reader2);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// Each open that conflicts with a handle held by the calling thread itself fails at once with
// FSE_ALREADY_OPEN. It does not wait the way another thread's open would. Read access with
// OPEN_ALWAYS or CREATE_ALWAYS counts as writing here.
TEST_F(StorageApiTest, OpensTheCallerItselfBlocksAnswerAtOnce) {
    auto r = run(&card_, [](Storage* storage) {
        ASSERT_TRUE(write_file(storage, "/ext/own.txt", pattern(10, 4)));
        File* reader = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(reader, "/ext/own.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        struct Row {
            FS_AccessMode access;
            FS_OpenMode open;
        };
        // Each would wait for a close only this thread can make.
        const Row table[] = {
            {FSAM_WRITE, FSOM_OPEN_EXISTING},
            {FSAM_READ, FSOM_CREATE_ALWAYS},
            {FSAM_READ, FSOM_OPEN_ALWAYS},
        };
        // A refused open must leave the second handle marked as not open, so that freeing it sends
        // no close.
        for (const Row& row : table) {
            File* other = storage_file_alloc(storage);
            EXPECT_FALSE(storage_file_open(other, "/ext/own.txt", row.access, row.open));
            EXPECT_EQ(storage_file_get_error(other), FSE_ALREADY_OPEN);
            EXPECT_FALSE(storage_file_is_open(other));
            storage_file_free(other);
        }
        // Opening a handle that is already open.
        EXPECT_FALSE(storage_file_open(reader, "/ext/other.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_get_error(reader), FSE_ALREADY_OPEN);
        EXPECT_TRUE(storage_file_is_open(reader));
        File* dir = storage_file_alloc(storage);
        // A directory open on a path that is held open as a file is refused in the same way.
        EXPECT_FALSE(storage_dir_open(dir, "/ext/own.txt"));
        EXPECT_EQ(storage_file_get_error(dir), FSE_ALREADY_OPEN);
        storage_file_free(dir);
        // Removing or renaming an open file is refused and the file stays.
        EXPECT_EQ(storage_common_remove(storage, "/ext/own.txt"), FSE_ALREADY_OPEN);
        EXPECT_EQ(storage_common_rename(storage, "/ext/own.txt", "/ext/moved.txt"), FSE_ALREADY_OPEN);
        // Stat shows the file still in place after the refused remove and rename.
        EXPECT_EQ(storage_common_stat(storage, "/ext/own.txt", nullptr), FSE_OK);
        EXPECT_EQ(storage_file_size(reader), 10u);  // nothing emptied it
        EXPECT_TRUE(storage_file_close(reader));
        storage_file_free(reader);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// A failed open must register neither the handle nor the path. Reusing both afterwards must
// therefore succeed.
TEST_F(StorageApiTest, FailedOpenLeavesNothingRegistered) {
    auto r = run(&card_, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, "/ext/late.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_EXIST);
        EXPECT_FALSE(storage_file_is_open(file));
        // The same handle and the same path are free again.
        ASSERT_TRUE(storage_file_open(file, "/ext/late.txt", FSAM_WRITE, FSOM_CREATE_NEW));
        EXPECT_TRUE(storage_file_close(file));
        File* dir = storage_file_alloc(storage);
        // The failed directory open must leave nothing behind. The mkdir and remove of the same
        // path below would fail if an entry were still held.
        EXPECT_FALSE(storage_dir_open(dir, "/ext/nodir"));
        EXPECT_EQ(storage_file_get_error(dir), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/nodir"), FSE_OK);
        EXPECT_EQ(storage_common_remove(storage, "/ext/nodir"), FSE_OK);
        storage_file_free(dir);
        storage_file_free(file);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// Each successful open gets a new id. Once a handle is closed, its id is unknown to the service,
// so a second close fails with FSE_INVALID_PARAMETER. The reopened handle's id differs from the
// first.
TEST_F(StorageApiTest, HandleIdsAreFreshAndBelongToTheirHandle) {
    auto r = run(&card_, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/id.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        uint32_t first = file->file_id;
        EXPECT_TRUE(storage_file_close(file));
        // Closing twice: the service no longer knows the handle.
        EXPECT_FALSE(storage_file_close(file));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        ASSERT_TRUE(storage_file_open(file, "/ext/id.txt", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_NE(file->file_id, first);

        // A handle that carries another handle's id reaches nothing.
        File* forged = storage_file_alloc(storage);
        forged->type = FileTypeOpenFile;
        forged->file_id = file->file_id;
        char byte;
        EXPECT_EQ(storage_file_read(forged, &byte, 1), 0u);
        EXPECT_EQ(storage_file_get_error(forged), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_close(forged));
        EXPECT_EQ(storage_file_get_error(forged), FSE_INVALID_PARAMETER);
        // The type is set back to closed before the free, because freeing an open handle closes
        // it. This way the forged handle sends no close for the real id.
        forged->type = FileTypeClosed;
        storage_file_free(forged);

        // File calls on a directory handle and the other way round reach no
        // object of the wrong type; a file open asking for no access is refused.
        File* dir = storage_file_alloc(storage);
        ASSERT_TRUE(storage_dir_open(dir, "/ext"));
        // File calls on a directory handle fail with FSE_INVALID_PARAMETER, and so does dir_read
        // on a file handle. storage_file_close still closes the directory.
        EXPECT_EQ(storage_file_read(dir, &byte, 1), 0u);
        EXPECT_EQ(storage_file_get_error(dir), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_file_sync(dir));
        EXPECT_EQ(storage_file_get_error(dir), FSE_INVALID_PARAMETER);
        EXPECT_FALSE(storage_dir_read(file, nullptr, nullptr, 0));
        EXPECT_EQ(storage_file_get_error(file), FSE_INVALID_PARAMETER);
        EXPECT_TRUE(storage_file_close(dir));  // closed as the directory it is
        File* none = storage_file_alloc(storage);
        // An access mode of 0 asks for neither read nor write, and the open is refused with
        // FSE_INVALID_PARAMETER.
        EXPECT_FALSE(storage_file_open(none, "/ext/id.txt", static_cast<FS_AccessMode>(0), FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(none), FSE_INVALID_PARAMETER);
        storage_file_free(none);
        storage_file_free(dir);
        EXPECT_TRUE(storage_file_close(file));
        storage_file_free(file);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// The subscriber records the type of each storage event. A file close publishes FileClose. The
// repeated close of an already closed handle publishes nothing. Freeing an open directory
// publishes DirClose.
TEST_F(StorageApiTest, CloseEventsArePublishedForFilesAndDirectories) {
    auto r = run(&card_, [](Storage* storage) {
        std::vector<int> events;
        // The lambda captures nothing, so it converts to the plain callback type. The vector
        // reaches the callback through the context pointer instead.
        auto callback = [](const void* message, void* context) {
            static_cast<std::vector<int>*>(context)->push_back(static_cast<const StorageEvent*>(message)->type);
        };
        MivoPubSubSubscription* sub = mivo_pubsub_subscribe(storage_get_pubsub(storage), callback, &events);
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/e.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        storage_file_close(file);
        storage_file_close(file);  // unknown by now: no event
        ASSERT_TRUE(storage_dir_open(file, "/ext"));
        storage_file_free(file);   // closes the directory
        // Unsubscribing before the comparison means that no later event can push into the local
        // vector.
        mivo_pubsub_unsubscribe(storage_get_pubsub(storage), sub);
        EXPECT_EQ(events, (std::vector<int>{StorageEventTypeFileClose, StorageEventTypeDirClose}));
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
}

}  // namespace
