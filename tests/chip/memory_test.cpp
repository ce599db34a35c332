// The memory map and the state folder: flash, OTP and system area, backup
// SRAM, provisioning.
#include <string.h>

#include <fstream>

#include "chip_test.h"

using namespace chiptest;
namespace vc = vantrel_chip;

class MemoryTest : public ChipTest {};

TEST_F(MemoryTest, FreshStateIsErasedBlankAndMappedAtTheChipAddresses) {
    vc::ChipMemory m = vc::chip_memory();
    // Only a mapping at the chip addresses has these fixed bases. The relocated case is tested
    // below.
    if (m.at_chip_addresses) {
        EXPECT_EQ(FLASH_BASE, 0x08000000U);
        EXPECT_EQ(OTP_BASE, 0x0BFA0000U);
        EXPECT_EQ(BKPSRAM_BASE, 0x40036400U);
    }
    const uint8_t* flash = reinterpret_cast<const uint8_t*>(FLASH_BASE);
    // Erased flash reads 0xFF. Only every 4093rd byte is sampled, while OTP is checked byte by
    // byte.
    for (size_t i = 0; i < VANTREL_FLASH_BYTES; i += 4093) ASSERT_EQ(flash[i], 0xFF) << i;
    const uint8_t* otp = reinterpret_cast<const uint8_t*>(OTP_BASE);
    for (size_t i = 0; i < VANTREL_OTP_BYTES; i++) ASSERT_EQ(otp[i], 0xFF) << i;
    // The size register counts KiB: 4096 KiB = 0x400000 bytes.
    EXPECT_EQ(*reinterpret_cast<const uint16_t*>(FLASHSIZE_BASE), 4096U);
    EXPECT_EQ(FLASH_SIZE, 0x400000U);
    EXPECT_EQ(*reinterpret_cast<const uint32_t*>(UID_BASE), 0x00390027U);
    // Backup SRAM of a device that never had a battery holds noise, the same
    // noise every time.
    const uint8_t* bkp = reinterpret_cast<const uint8_t*>(BKPSRAM_BASE);
    uint8_t first[64];
    memcpy(first, bkp, sizeof first);
    // The backup SRAM must not be all zero.
    EXPECT_NE(memcmp(first, std::string(64, '\0').data(), 64), 0);
    vc::chip_close(false, nullptr);
    // Removing the state folder makes the reopen start fresh. Matching bytes then show the noise
    // is generated the same way each time, not restored from a file.
    std::filesystem::remove_all(dir_ + "/state");
    open_chip();
    EXPECT_EQ(memcmp(first, reinterpret_cast<const uint8_t*>(BKPSRAM_BASE), sizeof first), 0);
}

TEST_F(MemoryTest, FlashOtpAndBackupSramPersistButRegistersDoNot) {
    vc::ChipMemory m = vc::chip_memory();
    // Firmware can't store to FLASH_BASE (see FlashIsReadOnlyToTheFirmware), so the content goes
    // in through the writable alias.
    memcpy(m.flash_writable + 8192 * 3, "firmware", 8);
    memcpy(reinterpret_cast<uint8_t*>(BKPSRAM_BASE) + 100, "nvm", 3);
    std::string err;
    ASSERT_TRUE(vc::chip_otp_program(0x80, reinterpret_cast<const uint8_t*>("otp2"), 4, &err)) << err;
    run([] {
        SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_GPIOAEN);
        MPU->MAIR0 = 0x0200;
    });
    reopen();
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(FLASH_BASE) + 8192 * 3, "firmware", 8), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(BKPSRAM_BASE) + 100, "nvm", 3), 0);
    EXPECT_EQ(memcmp(reinterpret_cast<const uint8_t*>(OTP_BASE) + 0x80, "otp2", 4), 0);
    // The register writes made before the reopen read back as zero.
    run([] {
        EXPECT_EQ(RCC->AHB2ENR1 & RCC_AHB2ENR1_GPIOAEN, 0U);
        EXPECT_EQ((uint32_t)MPU->MAIR0, 0U);
    });
}

TEST_F(MemoryTest, FlashIsReadOnlyToTheFirmware) {
    // A store through either mapped base kills the process.
    EXPECT_DEATH({ *reinterpret_cast<volatile uint8_t*>(FLASH_BASE + 16) = 0; }, "");
    EXPECT_DEATH({ *reinterpret_cast<volatile uint8_t*>(OTP_BASE) = 0; }, "");
}

TEST_F(MemoryTest, OtpQuadWordsAreProgrammedOnce) {
    std::string err;
    uint8_t block[26];
    for (size_t i = 0; i < sizeof block; i++) block[i] = static_cast<uint8_t>(i + 1);
    // 26 bytes from offset 0 touch the 16-byte quad-words at 0..15 and 16..31. Byte 26 stays blank
    // but belongs to a programmed quad-word.
    ASSERT_TRUE(vc::chip_otp_program(0, block, sizeof block, &err)) << err;
    const uint8_t* otp = reinterpret_cast<const uint8_t*>(OTP_BASE);
    EXPECT_EQ(memcmp(otp, block, sizeof block), 0);
    EXPECT_EQ(otp[26], 0xFF);
    // Same content again is harmless; different content in a programmed
    // quad-word is refused, even in its still-blank bytes.
    EXPECT_TRUE(vc::chip_otp_program(0, block, sizeof block, &err)) << err;
    uint8_t changed = 0x55;
    EXPECT_FALSE(vc::chip_otp_program(23, &changed, 1, &err));
    EXPECT_NE(err.find("already programmed"), std::string::npos);
    // block[23] is 23 + 1 = 24, so the refused write left it unchanged.
    EXPECT_EQ(otp[23], 24);
    // Offset 30 is still blank, but it lies in quad-word 16..31, so it is refused too.
    EXPECT_FALSE(vc::chip_otp_program(30, &changed, 1, &err));
    EXPECT_EQ(otp[30], 0xFF);
    uint8_t byte = 1;
    // Two bytes from 0x1FF are refused while one byte is accepted, so 0x1FF is the last offset
    // that can be programmed.
    EXPECT_FALSE(vc::chip_otp_program(0x1FF, &byte, 2, &err));
    EXPECT_TRUE(vc::chip_otp_program(0x1FF, &byte, 1, &err)) << err;
}

TEST_F(MemoryTest, DamagedStateFilesAreRefusedWithAReason) {
    std::string state = dir_ + "/state";
    // The chip is closed before its files are damaged.
    vc::chip_close(true, nullptr);
    struct Case {
        const char* file;
        size_t size;
        const char* reason;
    } cases[] = {{"flash.bin", 100, "flash.bin has 100 bytes"},
                 {"otp.bin", 513, "otp.bin has 513 bytes"},
                 {"rtc.bin", 8, "rtc.bin has the wrong size"}};
    for (const auto& c : cases) {
        std::string path = state + "/" + c.file;
        // Each file is restored at the end of its case, so every open sees exactly one damaged
        // file.
        std::filesystem::copy_file(path, path + ".keep", std::filesystem::copy_options::overwrite_existing);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(c.size, 'x');
        vc::ChipConfig cfg;
        cfg.state_dir = state;
        std::string err;
        EXPECT_FALSE(vc::chip_open(cfg, &err)) << c.file;
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        std::filesystem::rename(path + ".keep", path);
    }
    open_chip();  // intact again
    std::string err;
    vc::ChipConfig cfg;
    cfg.state_dir = state;
    // The open_chip above still holds the chip, so a second open is refused.
    EXPECT_FALSE(vc::chip_open(cfg, &err));  // one chip per process
}

TEST_F(MemoryTest, RelocatedMappingStillServesTheFirmwareMacros) {
    vc::chip_close(false, nullptr);
    vc::ChipConfig cfg;
    cfg.fixed_addresses = false;
    // The FLASH_BASE macro follows chip_memory().flash in this mapping.
    open_chip(cfg);
    vc::ChipMemory m = vc::chip_memory();
    EXPECT_FALSE(m.at_chip_addresses);
    EXPECT_EQ(FLASH_BASE, reinterpret_cast<uintptr_t>(m.flash));
    EXPECT_EQ(*reinterpret_cast<const uint16_t*>(FLASHSIZE_BASE), 4096U);
    // The writable alias and FLASH_BASE show the same bytes.
    m.flash_writable[5] = 0x42;
    EXPECT_EQ(reinterpret_cast<const uint8_t*>(FLASH_BASE)[5], 0x42);
}
