// vantrel-card as a user drives it: commands, outputs, exit statuses.
#include <gtest/gtest.h>

#include <fstream>

#include "card.h"
#include "fat_test_util.h"

using namespace fattest;

namespace {

const std::string kBin = VANTREL_CARD_BIN;
// 524288 + 63 + 6000 = 530351 sectors, which leaves partition 2 (/ext) with 6000 sectors, i.e.
// 3072000 bytes.
constexpr uint64_t kSmallCard = 524288 + 63 + 6000;  // /ext of about 3 MiB

// Runs the card binary with the given arguments and returns its exit status, capturing its output
// when out is given.
int card(const std::string& args, std::string* out = nullptr) { return run(kBin + " " + args, out); }

class Card : public ::testing::Test {
protected:
    // Each test gets a freshly created image in its own temp dir. If creation fails, the ASSERT in
    // SetUp skips the test body.
    void SetUp() override {
        img_ = t_.file("card.img");
        std::string out;
        ASSERT_EQ(card("create " + quote(img_) + " --size " + std::to_string(kSmallCard), &out), 0) << out;
    }
    TempDir t_;
    std::string img_;
};

// Sizes come back in 512-byte sectors: 1G is 2^30 / 512 = 2097152 and 512M is 1048576. A bare
// number is already in sectors. Empty input, a bare suffix, an unknown suffix, a sign, trailing
// junk, zero and values that overflow are all rejected.
TEST(CardArgs, SizesAndPaths) {
    uint64_t s;
    EXPECT_TRUE(vcard::parse_size("1G", &s));
    EXPECT_EQ(s, 2097152u);
    EXPECT_TRUE(vcard::parse_size("512M", &s));
    EXPECT_EQ(s, 1048576u);
    EXPECT_TRUE(vcard::parse_size("1000000", &s));
    EXPECT_EQ(s, 1000000u);
    for (const char* bad : {"", "G", "1T", "-5", "12x", "0", "99999999999999999999"}) {
        EXPECT_FALSE(vcard::parse_size(bad, &s)) << bad;
    }
    std::string p;
    // /ext maps to drive 1 and /bkp to drive 0. The prefix must be a whole path component
    // ("/extra" fails), and relative paths fail.
    EXPECT_TRUE(vcard::map_path("/ext", &p));
    EXPECT_EQ(p, "1:/");
    EXPECT_TRUE(vcard::map_path("/bkp/a/b", &p));
    EXPECT_EQ(p, "0:/a/b");
    EXPECT_FALSE(vcard::map_path("/extra/x", &p));
    EXPECT_FALSE(vcard::map_path("/int/x", &p));
    EXPECT_FALSE(vcard::map_path("ext/x", &p));
}

TEST_F(Card, CreateRefusesToClobberAndBadSizes) {
    std::string out;
    // An existing image is refused without --force. 100M is 204800 sectors and is rejected as too
    // small, while 300M with --force overwrites the existing image.
    EXPECT_NE(card("create " + quote(img_) + " --size 1G", &out), 0);
    EXPECT_NE(out.find("exists"), std::string::npos) << out;
    EXPECT_NE(card("create " + quote(t_.file("x.img")) + " --size 12Q", &out), 0);
    EXPECT_NE(out.find("bad size"), std::string::npos) << out;
    EXPECT_NE(card("create " + quote(t_.file("y.img")) + " --size 100M", &out), 0);
    EXPECT_NE(out.find("too small"), std::string::npos) << out;
    EXPECT_EQ(card("create " + quote(img_) + " --size 300M --force", &out), 0) << out;
}

TEST_F(Card, InfoShowsTheLayout) {
    std::string out;
    ASSERT_EQ(card("info " + quote(img_), &out), 0) << out;
    EXPECT_NE(out.find("partition 1: type 0x07, start 63, 524288 sectors"), std::string::npos) << out;
    // 524351 is 63 + 524288, the first sector after partition 1.
    EXPECT_NE(out.find("partition 2: type 0x07, start 524351, 6000 sectors"), std::string::npos) << out;
    EXPECT_NE(out.find("/bkp: exFAT, label \"\""), std::string::npos) << out;
    EXPECT_NE(out.find("/ext: exFAT, label \"Vantrel SD\""), std::string::npos) << out;
}

TEST_F(Card, PutListGetCatRemoveRoundTrip) {
    std::string src = t_.file("pkg");
    ASSERT_EQ(run("mkdir -p " + quote(src + "/sub")), 0);
    write_host_file(src + "/manifest.json", "{\"v\":1}\n");
    write_host_file(src + "/sub/data.bin", pattern(70000, 4));
    write_host_file(t_.file("loose.txt"), "loose\n");
    std::string out;
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(src) + " /ext/update/pkg", &out), 0) << out;
    ASSERT_EQ(card("put " + quote(img_) + " " + quote(t_.file("loose.txt")) + " " + quote(src + "/manifest.json") +
                       " /bkp/many",
                   &out),
              0)
        << out;

    ASSERT_EQ(card("ls " + quote(img_) + " /ext/update/pkg", &out), 0) << out;
    EXPECT_EQ(out, "manifest.json\nsub/\n");
    ASSERT_EQ(card("ls -l -R " + quote(img_) + " /ext", &out), 0) << out;
    // The long listing must show data.bin's 70000-byte size, and -R must print a header for the
    // nested sub directory.
    EXPECT_NE(out.find("-        70000 "), std::string::npos) << out;
    EXPECT_NE(out.find("/ext/update/pkg/sub:"), std::string::npos) << out;
    ASSERT_EQ(card("ls " + quote(img_) + " /bkp/many", &out), 0) << out;
    EXPECT_EQ(out, "loose.txt\nmanifest.json\n");

    ASSERT_EQ(card("cat " + quote(img_) + " /ext/update/pkg/manifest.json", &out), 0);
    EXPECT_EQ(out, "{\"v\":1}\n");
    std::string back = t_.file("back");
    ASSERT_EQ(card("get " + quote(img_) + " /ext/update/pkg " + quote(back), &out), 0) << out;
    // diff -r proves that a put followed by a get reproduces the host tree byte for byte.
    EXPECT_EQ(run("diff -r " + quote(src) + " " + quote(back), &out), 0) << out;

    ASSERT_EQ(card("mkdir -p " + quote(img_) + " /ext/a/b/c", &out), 0) << out;
    EXPECT_NE(card("mkdir " + quote(img_) + " /ext/x/y", &out), 0);  // no parent without -p
    // A non-empty directory is refused without -r, and the message must say so.
    EXPECT_NE(card("rm " + quote(img_) + " /ext/update", &out), 0);
    EXPECT_NE(out.find("not empty"), std::string::npos) << out;
    ASSERT_EQ(card("rm -r " + quote(img_) + " /ext/update", &out), 0) << out;
    ASSERT_EQ(card("ls " + quote(img_) + " /ext", &out), 0);
    EXPECT_EQ(out, "a/\n");
}

TEST_F(Card, ErrorsAreReportedWithAStatus) {
    std::string out;
    struct Row {
        std::string args;
        const char* message;
    };
    // Each row pairs arguments with a text the tool's output must contain. Every row must also
    // exit nonzero.
    const Row rows[] = {
        {"ls " + quote(t_.file("missing.img")) + " /ext", "cannot open image"},
        {"ls " + quote(img_) + " /ext/nope", "no such"},
        {"cat " + quote(img_) + " /ext/nope/x", "no such path"},
        {"get " + quote(img_) + " /bkp/absent " + quote(t_.file("o")), "no such file"},
        {"rm " + quote(img_) + " /ext/absent", "no such file"},
        {"ls " + quote(img_) + " /int", "not a card path"},
        {"rm " + quote(img_) + " /ext", "volume root"},
        {"frobnicate " + quote(img_), "usage"},
    };
    for (const Row& r : rows) {
        EXPECT_NE(card(r.args, &out), 0) << r.args;
        EXPECT_NE(out.find(r.message), std::string::npos) << r.args << ": " << out;
    }
}

TEST_F(Card, FullVolumeAndCorruptVolume) {
    std::string big = t_.file("big.bin");
    // 4 << 20 = 4194304 bytes, more than the 3072000-byte /ext partition.
    write_host_file(big, pattern(4 << 20, 1));  // more than /ext holds
    std::string out;
    EXPECT_NE(card("put " + quote(img_) + " " + quote(big) + " /ext/big.bin", &out), 0);
    EXPECT_NE(out.find("volume full"), std::string::npos) << out;
    // What did fit is a consistent, shorter file; the volume keeps working.
    ASSERT_EQ(card("ls -l " + quote(img_) + " /ext/big.bin", &out), 0) << out;
    ASSERT_EQ(card("rm " + quote(img_) + " /ext/big.bin", &out), 0) << out;

    // Wipe the /ext boot sector.
    {
        std::fstream f(img_, std::ios::binary | std::ios::in | std::ios::out);
        // 524351 × 512 is the byte offset of partition 2's first sector, its boot sector.
        f.seekp(524351ll * 512);
        std::string zeros(512, '\0');
        f.write(zeros.data(), 512);
    }
    EXPECT_NE(card("ls " + quote(img_) + " /ext", &out), 0);
    EXPECT_NE(out.find("no valid FAT/exFAT volume"), std::string::npos) << out;
    EXPECT_EQ(card("ls " + quote(img_) + " /bkp", &out), 0) << out;  // the other volume is fine
    // info exits nonzero when one volume is unreadable, even though ls on /bkp still succeeds.
    EXPECT_NE(card("info " + quote(img_), &out), 0);
}

}  // namespace
