// vantrel-sim's card slot: the card a new state gets, and the card options.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "fat_test_util.h"

using fattest::quote;
using fattest::run;

namespace {

// Every run stops at tick 1, which is enough to set up the state folder and its card; the caller's
// args follow, and the exit status comes back with the output in out.
int sim(const std::string& args, std::string* out) {
    return run(std::string(VANTREL_SIM) + " --quiet --stop-at-ms 1 " + args, out);
}

// Returns up to n bytes from offset. It returns an empty string when the file can't be opened or
// the seek fails, and fewer bytes when the file ends first.
std::string read_bytes(const std::string& path, uint64_t offset, size_t n) {
    std::string data(n, '\0');
    FILE* f = fopen(path.c_str(), "rb");
    if (!f) return {};
    size_t got = fseeko(f, static_cast<off_t>(offset), SEEK_SET) == 0 ? fread(data.data(), 1, n, f) : 0;
    fclose(f);
    data.resize(got);
    return data;
}

// A failed stat gives 0, so a missing card.img reads as size 0, which the CardOptions rows use for
// "no card".
uint64_t file_size(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

// fsck.exfat -n on partition `index` (1 or 2) of an image in the device's
// layout; the MBR says where it is.
void expect_partition_clean(const std::string& image, int index, const std::string& scratch) {
    // The partition table starts at byte 446 and has 16-byte entries, so partition 1 is at 446 and
    // partition 2 at 462. Byte 4 of an entry is the type, bytes 8 and 12 hold the start sector and
    // the sector count.
    std::string mbr = read_bytes(image, 0, 512);
    ASSERT_EQ(mbr.size(), 512U);
    // Reads the little-endian 32-bit value at offset at of the MBR.
    auto le32 = [&](size_t at) {
        return uint32_t(uint8_t(mbr[at])) | uint32_t(uint8_t(mbr[at + 1])) << 8 | uint32_t(uint8_t(mbr[at + 2])) << 16 |
               uint32_t(uint8_t(mbr[at + 3])) << 24;
    };
    size_t entry = 446 + 16 * static_cast<size_t>(index - 1);
    EXPECT_EQ(uint8_t(mbr[entry + 4]), 0x07) << "partition " << index << " is exFAT";
    // skip_bytes and count_bytes make skip and count byte counts, hence the sectors times 512: a
    // start at sector 2048 gives skip=1048576. conv=sparse keeps the copy sparse.
    std::string dd = "dd if=" + quote(image) + " of=" + quote(scratch) +
                     " bs=4M iflag=skip_bytes,count_bytes conv=sparse status=none skip=" +
                     std::to_string(uint64_t{le32(entry + 8)} * 512) + " count=" + std::to_string(uint64_t{le32(entry + 12)} * 512);
    ASSERT_EQ(run(dd), 0);
    std::string out;
    // -n only checks the copied partition and never repairs it.
    EXPECT_EQ(run("fsck.exfat -n " + quote(scratch), &out), 0) << "partition " << index << "\n" << out;
}

}  // namespace

TEST(SimCard, NewStateGetsASparseCardInTheDeviceLayoutOnce) {
    fattest::TempDir dir;
    std::string state = dir.file("state"), card = state + "/card.img", out;
    ASSERT_EQ(sim("--state " + quote(state), &out), 0) << out;
    // A new card is 1 GiB, 1073741824 bytes.
    EXPECT_EQ(file_size(card), 1ULL << 30);
    struct stat st {};
    ASSERT_EQ(stat(card.c_str(), &st), 0);
    // st_blocks counts 512-byte units, so this is the space actually allocated, under 16 MiB for a
    // 1 GiB file.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, 16ULL << 20) << "the new card is sparse";
    expect_partition_clean(card, 1, dir.file("p1"));
    expect_partition_clean(card, 2, dir.file("p2"));
    // The label is read from the extracted copy of partition 2.
    EXPECT_EQ(run("exfatlabel " + quote(dir.file("p2")), &out), 0);
    EXPECT_NE(out.find("Vantrel SD"), std::string::npos) << out;

    // The next run keeps the card (and what is on it).
    fattest::write_host_file(dir.file("marker"), "M");
    // seek=1073741823 puts "M" on the last byte of the 1 GiB image, and notrunc leaves the rest of
    // it as it is.
    ASSERT_EQ(run("dd if=" + quote(dir.file("marker")) + " of=" + quote(card) +
                      " bs=1 seek=1073741823 conv=notrunc status=none"),
              0);
    // An existing card keeps its size even when a different --card-size is given.
    ASSERT_EQ(sim("--state " + quote(state) + " --card-size 300M", &out), 0) << out;
    EXPECT_EQ(file_size(card), 1ULL << 30);
    EXPECT_EQ(read_bytes(card, (1ULL << 30) - 1, 1), "M");
}

TEST(SimCard, CardOptions) {
    fattest::TempDir dir;
    std::string own = dir.file("own.img"), out;
    ASSERT_EQ(run(std::string(VANTREL_CARD) + " create " + quote(own) + " --size 300M", &out), 0) << out;
    struct Row {
        std::string args;
        int status;
        const char* says;        // in the output
        uint64_t state_card;     // size of <state>/card.img afterwards (0: none)
    } rows[] = {
        {"--card-size 300M --emmc", 0, "stop condition", 300ULL << 20},
        {"--card " + quote(own), 0, "stop condition", 0},
        {"--card " + quote(own) + " --emmc", 0, "stop condition", 0},
        {"--card " + quote(dir.file("missing.img")), 1, "card image", 0},
        {"--card-size 100M", 2, "--card-size", 0},
        {"--card-size 12X", 2, "--card-size", 0},
        {"--card", 2, "needs a value", 0},
    };
    // Each row gets its own state folder (s0, s1, ...), so a card.img made by one row can't count
    // for the next.
    int i = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.args);
        std::string state = dir.file("s" + std::to_string(i++));
        EXPECT_EQ(sim("--state " + quote(state) + " " + row.args, &out), row.status) << out;
        EXPECT_NE(out.find(row.says), std::string::npos) << out;
        EXPECT_EQ(file_size(state + "/card.img"), row.state_card);
    }
}

// A card the host tool filled is what the firmware finds, on an SD card and
// on an eMMC device alike.
TEST(SimCard, FirmwareListsWhatTheCardToolPut) {
    fattest::TempDir dir;
    std::string img = dir.file("card.img"), card = std::string(VANTREL_CARD) + " ", out;
    fattest::write_host_file(dir.file("hello.txt"), "hi from the host");
    fattest::write_host_file(dir.file("big.bin"), std::string(70000, 'b'));
    // The order matters: the image must exist before put, and mkdir -p must make /ext/assets
    // before big.bin goes in.
    for (const std::string& cmd : {"create " + quote(img) + " --size 300M", "put " + quote(img) + " " + quote(dir.file("hello.txt")) + " /ext/",
                                   "mkdir -p " + quote(img) + " /ext/assets/fonts", "put " + quote(img) + " " + quote(dir.file("big.bin")) + " /ext/assets/",
                                   "put " + quote(img) + " " + quote(dir.file("hello.txt")) + " /bkp/"}) {
        ASSERT_EQ(run(card + cmd, &out), 0) << cmd << "\n" << out;
    }
    // The device text goes into both the state folder name ("s" or "s --emmc") and the options, so
    // the two runs never share a state.
    for (const char* device : {"", " --emmc"}) {
        SCOPED_TRACE(device[0] ? "eMMC" : "SD card");
        ASSERT_EQ(run(std::string(VANTREL_SIM_LISTING) + " --stop-on-line 'Listing done' --state " + quote(dir.file(std::string("s") + device)) +
                          " --card " + quote(img) + device,
                      &out),
                  0)
            << out;
        // 16 is the length of "hi from the host", and a folder lists with size 0.
        for (const char* line : {"/bkp/hello.txt file 16", "/ext/hello.txt file 16", "/ext/assets dir 0", "hello.txt says: hi from the host"}) {
            EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
        }
        // Any error-level line from the lister means a listing or the open of hello.txt failed.
        EXPECT_EQ(out.find("[E][CardLister]"), std::string::npos) << out;
    }
}
