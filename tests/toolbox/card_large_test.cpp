// CRC-32 of a card file large enough that percent arithmetic in 32 bits
// would overflow; its own binary, as reading 45 MB through the card model
// takes a while.
#include <gtest/gtest.h>

#include <storage/storage.h>
#include <toolbox/crc32_calc.h>

#include <algorithm>
#include <string>
#include <vector>

#include "package_fixtures.h"
#include "storage_harness.h"

using pkg_test::Bytes;
using storage_test::CardImage;

namespace {

TEST(PackageCardLarge, CrcProgressOfAFileBeyond43MBStaysInRange) {
    CardImage card;
    card.create_product();
    // Above 42,949,673 bytes, position x 100 no longer fits 32 bits.
    const size_t size = 45000000;
    const std::string host = card.dir() + "/zeros";
    pkg_test::run_command("truncate -s " + std::to_string(size) + " " + host);
    card.tool("put " + card.path() + " " + host + " /ext/zeros.bin");
    static std::vector<int> progress;
    progress.clear();
    uint32_t crc = 0;
    bool whole = false;
    auto r = storage_test::run(&card, [&](Storage* storage) {
        File* f = storage_file_alloc(storage);
        ASSERT_TRUE(storage_file_open(f, "/ext/zeros.bin", FSAM_READ, FSOM_OPEN_EXISTING));
        whole = crc32_calc_file_checked(f, [](uint8_t p, void*) { progress.push_back(p); }, nullptr, &crc);
        storage_file_free(f);
    });
    EXPECT_EQ(r.reason, VcpuStopCondition) << r.log;
    EXPECT_TRUE(whole);
    Bytes zeros(size, 0);
    EXPECT_EQ(crc, crc32_calc_buffer(0, zeros.data(), zeros.size()));
    ASSERT_FALSE(progress.empty());
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end())) << "progress never goes back";
    EXPECT_EQ(progress.back(), 99) << "the last whole chunk ends short of the size";
}

}  // namespace
