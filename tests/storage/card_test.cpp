// The card under the service: start-up with good, missing and old-layout
// cards, formatting, unmounting, repartitioning, shutdown, and card faults.
// What the firmware writes is checked with independent tools (label peer).
#include <gtest/gtest.h>

#include <ff.h>
#include <mivo/core.h>
#include <storage/storage.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "storage_harness.h"

using namespace storage_test;

namespace {

// One used MBR partition slot: its start and its length, both in 512-byte sectors.
struct Partition {
    uint64_t start;  // sectors
    uint64_t size;
};

// Reads the first 512 bytes of the image as an MBR. The four 16-byte partition entries begin at
// byte 446. Each holds its start sector at entry offset 8 and its sector count at offset 12. Slots
// whose count is 0 are skipped, so the result keeps the used slots in table order.
std::vector<Partition> read_mbr(const std::string& image) {
    std::ifstream in(image, std::ios::binary);
    std::vector<uint8_t> mbr(512);
    in.read(reinterpret_cast<char*>(mbr.data()), 512);
    std::vector<Partition> out;
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = &mbr[446 + 16 * i];
        uint32_t start, size;
        memcpy(&start, e + 8, 4);
        memcpy(&size, e + 12, 4);
        if (size) out.push_back({start, size});
    }
    return out;
}

// fsck.exfat (or fsck.fat) on one partition, through a copy of its sectors;
// throws when the checker finds anything.
std::string fsck_partition(const CardImage& card, const Partition& p, const char* checker = "fsck.exfat") {
    // The partition's sector range is copied into a separate image with dd, using byte offsets of
    // sector times 512. The checker runs with -n, so it makes no changes, and the copy is removed
    // afterwards.
    std::string part = card.dir() + "/part.img";
    shell("dd if=" + card.path() + " of=" + part + " bs=1M iflag=skip_bytes,count_bytes skip=" +
          std::to_string(p.start * 512) + " count=" + std::to_string(p.size * 512) + " conv=sparse status=none");
    std::string out = shell(std::string(checker) + " -n " + part);
    std::remove(part.c_str());
    return out;
}

// Writes an MBR with one partition over the whole card and formats it
// exFAT, as an old card would come; done from the firmware side through the
// service's own block glue while the service idles.
void make_single_partition_card(CardImage& card, uint64_t sectors) {
    // Both calls use the firmware's FatFs drive 0 and one 512-byte work buffer. f_fdisk writes the
    // partition table, then f_mkfs formats the first partition as exFAT with the default cluster
    // size.
    card.create_blank(sectors);
    auto r = run(&card, [](Storage*) {
        LBA_t table[4] = {0xFFFFFFFF, 0, 0, 0};
        std::vector<uint8_t> work(512);
        ASSERT_EQ(f_fdisk(0, table, work.data()), FR_OK);
        ASSERT_EQ(f_mkfs("0:/", FM_EXFAT, 0, work.data(), 512), FR_OK);
    });
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;
}

// True when the text appears anywhere in the log.
bool has_line(const std::string& log, const std::string& text) {
    return log.find(text) != std::string::npos;
}

// A run with no card image has no card in the slot. Both volumes answer not ready, and an unknown
// volume still answers invalid name. Each request returns instead of blocking.
TEST(StorageCard, NoCardLeavesBothVolumesNotReadyAndTheServiceAnswering) {
    auto r = run(nullptr, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_status(storage, "/nope"), FSE_INVALID_NAME);
        File* file = storage_file_alloc(storage);
        EXPECT_FALSE(storage_file_open(file, "/ext/a", FSAM_READ, FSOM_OPEN_EXISTING));
        EXPECT_EQ(storage_file_get_error(file), FSE_NOT_READY);
        storage_file_free(file);
        EXPECT_EQ(storage_common_stat(storage, "/ext/a", nullptr), FSE_NOT_READY);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    // The expected line includes the escape code the log places after the level and tag.
    EXPECT_TRUE(has_line(r.log, "[E][Storage] \x1b[0mStorage bsp init failed: 1")) << r.log;
}

// 2097152 sectors make 1 GiB. 8808038 sectors make 4509715456 bytes, which is more than 2^32. The
// logged size must end in MiB and lie within 64 MiB below sectors / 2048. For the first card that
// is above 960 and at most 1024; for the second it is above 4236 and at most 4300.
TEST(StorageCard, OldSinglePartitionCardsAreNotMounted) {
    // 1 GiB, and 4.2 GiB whose size passes 2^32 bytes.
    for (uint64_t sectors : {2097152ull, 8808038ull}) {
        CardImage card;
        make_single_partition_card(card, sectors);
        auto r = run(&card, [](Storage* storage) {
            EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
            EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        });
        EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
        const std::string line = "Backup partition is too big, probably old partition table, size: ";
        size_t at = r.log.find(line);
        ASSERT_NE(at, std::string::npos) << r.log;
        size_t end = 0;
        uint64_t mib = std::stoull(r.log.substr(at + line.size()), &end);
        EXPECT_EQ(r.log.substr(at + line.size() + end, 3), "MiB");
        EXPECT_GT(mib, sectors / 2048 - 64) << sectors;
        EXPECT_LE(mib, sectors / 2048) << sectors;
        // No external mount failure is logged, only the line about the oversized backup.
        EXPECT_FALSE(has_line(r.log, "External mount failed"));
    }
}

// 977 * 1024 = 1000448 sectors. Only "/" repartitions; "/ext" is an invalid name for it. The
// result has two partitions: a first of 524288 sectors (256 MiB), and a second starting right
// after it and running to the last sector of the card.
TEST(StorageCard, BlankCardIsRepartitionedAndFormattedByTheFirmware) {
    CardImage card;
    card.create_blank(977 * 1024);  // a whole number of the card's 512 KiB capacity units
    auto r = run(&card, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/ext"), FSE_INVALID_NAME);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_OK);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_TRUE(has_line(r.log, "Backup mount failed: not ready")) << r.log;

    auto parts = read_mbr(card.path());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].size, 524288u);
    EXPECT_EQ(parts[0].start + parts[0].size, parts[1].start);
    EXPECT_EQ(parts[1].start + parts[1].size, 977u * 1024);
    for (const auto& p : parts) EXPECT_NO_THROW(fsck_partition(card, p));

    // The next start mounts both, and files land on the new main volume.
    auto again = run(&card, [](Storage* storage) {
        EXPECT_EQ(storage_sd_status(storage, "/bkp"), FSE_OK);
        EXPECT_TRUE(write_file(storage, "/ext/new.txt", pattern(10, 9)));
    });
    EXPECT_EQ(again.reason, VcpuStopCondition) << again.log;
    EXPECT_EQ(again.log.find("[E][Storage"), std::string::npos) << again.log;
    // The host-side tool lists the new file as the only entry at the root of the main volume.
    EXPECT_EQ(card.tool("ls " + card.path() + " /ext"), "new.txt\n");
}

// 524288 + 1024 = 525312 sectors. That leaves only 1024 sectors beyond the first partition, so
// repartitioning fails with FSE_INTERNAL and the MBR stays empty.
TEST(StorageCard, CardTooSmallForThePartitionsIsRefused) {
    CardImage card;
    card.create_blank(524288 + 1024);
    auto r = run(&card, [](Storage* storage) {
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_INTERNAL);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_TRUE(has_line(r.log, "[E][StorageExt] \x1b[0mCard too small for partitions: 525312 sectors")) << r.log;
    EXPECT_TRUE(read_mbr(card.path()).empty());
}

TEST(StorageCard, FormatUnmountAndRepartitionWaitForOpenHandles) {
    CardImage card;
    card.create_product();
    card.put("/ext/keep.txt", "kept");
    auto r = run(&card, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/open.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(file, "pending", 7), 7u);
        // The backup is made writable first, so the refusals below come from the open writer alone
        // and not from the read-only backup.
        storage_backup_set_readonly(storage, false);
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_DENIED);
        EXPECT_EQ(storage_sd_unmount(storage, "/ext"), FSE_DENIED);
        // Mounting a volume that is already mounted, with a writer open on it, is refused too.
        EXPECT_EQ(storage_sd_mount(storage, "/ext"), FSE_DENIED);
        EXPECT_EQ(storage_sd_make_filesystem(storage, "/"), FSE_DENIED);
        EXPECT_TRUE(storage_file_close(file));
        storage_backup_set_readonly(storage, true);
        // The pending data reached the card, and nothing was formatted.
        EXPECT_EQ(read_file(storage, "/ext/open.txt").size(), 7u);
        EXPECT_EQ(read_file(storage, "/ext/keep.txt").size(), 4u);

        // With no handles, unmount works; a volume that is not mounted
        // answers not ready, mount included.
        EXPECT_EQ(storage_sd_unmount(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_NOT_READY);
        EXPECT_EQ(storage_common_stat(storage, "/ext/keep.txt", nullptr), FSE_NOT_READY);
        EXPECT_EQ(storage_sd_mount(storage, "/ext"), FSE_NOT_READY);
        storage_file_free(file);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    // The host-side tool reads back the 7 bytes written before the unmount.
    EXPECT_EQ(card.tool("cat " + card.path() + " /ext/open.txt"), "pending");
}

TEST(StorageCard, FormatEmptiesTheVolumeAndLabelsIt) {
    // The format picks the type by size: a small main volume becomes FAT16,
    // whose labels are upper case.
    CardImage card;
    // A 640M main volume is small enough that the format chooses FAT16.
    card.create_product("640M");
    card.put("/ext/gone.txt", "x");
    card.put("/bkp/stays.txt", "y");
    auto r = run(&card, [](Storage* storage) {
        EXPECT_EQ(storage_sd_format(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_sd_status(storage, "/ext"), FSE_OK);
        EXPECT_EQ(storage_common_stat(storage, "/ext/gone.txt", nullptr), FSE_NOT_EXIST);
        EXPECT_EQ(storage_common_mkdir(storage, "/ext/made"), FSE_OK);
        EXPECT_TRUE(write_file(storage, "/ext/made/file.txt", pattern(100, 1)));
        SDInfo info;
        EXPECT_EQ(storage_sd_info(storage, "/ext", &info), FSE_OK);
        EXPECT_EQ(int(info.fs_type), int(FST_FAT16));
        EXPECT_STREQ(info.label, "VANTREL SD");
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    // Formatting /ext left the backup partition and its file untouched.
    EXPECT_EQ(card.tool("cat " + card.path() + " /bkp/stays.txt"), "y");
    auto parts = read_mbr(card.path());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_NO_THROW(fsck_partition(card, parts[0]));
    // The main volume is now FAT16, so it is checked with fsck.fat rather than fsck.exfat.
    EXPECT_NO_THROW(fsck_partition(card, parts[1], "fsck.fat"));
    // mtools is pointed at the second partition through the image@@byte-offset form. Its root
    // listing must show both the upper-case label and the new directory.
    std::string listing = shell("mdir -i " + card.path() + "@@" + std::to_string(parts[1].start * 512) + " ::/");
    EXPECT_NE(listing.find("VANTREL SD"), std::string::npos) << listing;
    EXPECT_NE(listing.find("made"), std::string::npos) << listing;
}

// Shutdown happens while a writer is still open and has not synced. The data must still reach the
// card, and the service must stop answering.
TEST(StorageCard, ShutdownSyncsWritersAndStopsTheService) {
    CardImage card;
    card.create_product();
    auto r = run(&card, [](Storage* storage) {
        File* file = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(file, "/ext/s.txt", FSAM_WRITE, FSOM_CREATE_ALWAYS));
        EXPECT_EQ(storage_file_write(file, "synced", 6), 6u);
        storage_common_shutdown(storage);
        // Any later request blocks its caller for good; the run ends with
        // that thread still waiting.
        struct Late {
            Storage* storage;
            bool answered;
        };
        // The thread function must capture nothing to convert to a plain function pointer. Its
        // state is therefore kept in a static.
        static Late late;
        late = {storage, false};
        MivoThread* thread = mivo_thread_alloc_ex("Late", 4096, [](void*) -> int32_t {
            storage_common_stat(late.storage, "/ext/s.txt", nullptr);
            late.answered = true;
            return 0;
        }, nullptr);
        mivo_thread_start(thread);
        // After a second of waiting, the late stat has still not returned.
        mivo_delay_ms(1000);
        EXPECT_FALSE(late.answered);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_TRUE(has_line(r.log, "[I][StorageProcessing] \x1b[0mStorage shutdown done")) << r.log;
    EXPECT_EQ(card.tool("cat " + card.path() + " /ext/s.txt"), "synced");
}

// A card that fails while the system runs: requests fail (none hangs), and
// what was on the card before stays readable and consistent.
TEST(StorageCard, CardFaultsFailRequestsAndKeepWhatWasWritten) {
    // One fault case: the name shown by SCOPED_TRACE and the set of card faults to switch on. Each
    // row sets exactly one fault on its own fresh card.
    struct Row {
        const char* what;
        vantrel_devices::CardFaults faults;
    };
    std::vector<Row> rows(4);
    rows[0].what = "pulled out";
    rows[0].faults.pulled = true;
    rows[1].what = "no answer";
    rows[1].faults.no_answer = true;
    rows[2].what = "CRC errors";
    rows[2].faults.crc_error = true;
    rows[3].what = "stuck busy";
    rows[3].faults.stuck_busy = true;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        CardImage card;
        card.create_product();
        auto r = run(&card, [&](Storage* storage) {
            ASSERT_TRUE(write_file(storage, "/ext/before.bin", pattern(5000, 1)));
            // The faults are switched on only after before.bin has been fully written.
            card_in_slot()->set_faults(row.faults);
            File* file = storage_file_alloc(storage);
            bool opened = storage_file_open(file, "/ext/after.bin", FSAM_WRITE, FSOM_CREATE_ALWAYS);
            // The open, the one-byte write and the sync must not all succeed. Because of
            // short-circuiting, the error read next comes from the first step that failed.
            EXPECT_FALSE(opened && storage_file_write(file, "x", 1) == 1 && storage_file_sync(file));
            FS_Error error = storage_file_get_error(file);
            EXPECT_TRUE(error == FSE_INTERNAL || error == FSE_NOT_READY) << int(error);
            storage_file_free(file);
            // While the fault lasts, even stat of the file written earlier fails.
            EXPECT_NE(storage_common_stat(storage, "/ext/before.bin", nullptr), FSE_OK);
        });
        EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
        // A second run reads the earlier file back whole. fsck then has to find every partition
        // consistent.
        auto again = run(&card, [](Storage* storage) {
            EXPECT_EQ(read_file(storage, "/ext/before.bin"), pattern(5000, 1));
        });
        EXPECT_EQ(again.reason, VcpuStopCondition) << again.log;
        for (const auto& p : read_mbr(card.path())) EXPECT_NO_THROW(fsck_partition(card, p));
    }
}

// Files written through the API, including nested directories and a long name, are read back with
// sleuthkit's fls and icat from the main partition.
TEST(StoragePeer, FilesWrittenThroughTheApiReadBackWithSleuthkit) {
    CardImage card;
    card.create_product();
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files = {
        {"/ext/small.txt", pattern(17, 1)},
        {"/ext/dir/big.bin", pattern(300000, 2)},
        {"/ext/dir/sub/Long File Name.dat", pattern(4096, 3)},
    };
    auto r = run(&card, [&](Storage* storage) {
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/dir"), FSE_OK);
        ASSERT_EQ(storage_common_mkdir(storage, "/ext/dir/sub"), FSE_OK);
        for (const auto& [path, data] : files) ASSERT_TRUE(write_file(storage, path.c_str(), data));
    });
    ASSERT_EQ(r.reason, VcpuStopCondition) << r.log;

    // File times come from the board's RTC, which a fresh board starts at
    // 2026-01-01.
    std::string times = card.tool("ls -l " + card.path() + " /ext");
    // The search leaves the last minute digit open, so any time within the first ten minutes after
    // the RTC's start time matches.
    EXPECT_NE(times.find("2026-01-01 00:0"), std::string::npos) << times;

    auto parts = read_mbr(card.path());
    ASSERT_EQ(parts.size(), 2u);
    for (const auto& p : parts) EXPECT_NO_THROW(fsck_partition(card, p));
    // fls and icat take the partition offset in sectors, which is the MBR start value as it
    // stands.
    std::string offset = std::to_string(parts[1].start);
    // -r lists recursively, and -p prints each entry with its full path from the volume root.
    std::string listing = shell("fls -r -p -o " + offset + " " + card.path());
    for (const auto& [path, data] : files) {
        // fls lines read "r/r <inode>[-<type>-<id>]:\t<path>".
        std::string inside = path.substr(5);  // without "/ext/"
        size_t at = listing.find(":\t" + inside + "\n");
        ASSERT_NE(at, std::string::npos) << inside << "\n" << listing;
        // The line containing the match is found by stepping back to the previous newline, or to
        // the start of the listing.
        size_t line_start = listing.rfind('\n', at);
        line_start = line_start == std::string::npos ? 0 : line_start + 1;
        std::string head = listing.substr(line_start, at - line_start);
        ASSERT_EQ(head.rfind("r/r ", 0), 0u) << head;
        // The inode is the text after "r/r ", up to the first '-' when one is present.
        std::string inode = head.substr(4, head.find('-') == std::string::npos ? std::string::npos : head.find('-') - 4);
        // icat writes the file's bytes by inode, and they must equal the data written through the
        // API.
        std::string bytes = shell("icat -o " + offset + " " + card.path() + " " + inode);
        EXPECT_EQ(bytes, std::string(data.begin(), data.end())) << inside;
    }
}

}  // namespace
