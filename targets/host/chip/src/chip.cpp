// Chip lifecycle: state folder, memory map, resets, provisioning, log sink.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>

#include "chip_state.h"
#include "state_folder.h"
#include "system_stm32u5xx.h"

extern "C" {
// Addresses behind FLASH_BASE, OTP_BASE, PACKAGE_BASE, UID_BASE, FLASHSIZE_BASE and BKPSRAM_BASE.
// map_memories sets them to the firmware's views, and unmap_all sets them back to 0, so those
// macros are only usable while a chip is open.
uintptr_t vantrel_chip_flash_base;
uintptr_t vantrel_chip_system_base;
uintptr_t vantrel_chip_bkpsram_base;
}

namespace vantrel_chip {
// chip_reset calls this as its last step, after every block model has been reset.
void core_reset();

namespace {
// The one chip of the process. chip() aborts while it is empty, and chip_open refuses to run while
// it is set.
std::unique_ptr<Chip> g_chip;
int g_state_lock = -1;  // held from chip_open to chip_close

// One system page holds OTP at 0, the package bytes at 0x500, the unique id at 0x700 and the flash
// size at 0x7A0. Only its first kOtpBytes are kept in the state folder.
constexpr size_t kFlashBytes = 0x400000;
constexpr size_t kSystemBytes = 0x1000;
constexpr size_t kOtpBytes = 0x200;
constexpr size_t kBkpBytes = 0x800;
// The backup SRAM is mapped as a whole page. The firmware's view starts kBkpPageOffset into it:
// 0x40036000 + 0x400 = 0x40036400, the chip's address, and 0x400 + 0x800 still ends inside the
// 0x1000 page.
constexpr uintptr_t kFlashAddr = 0x08000000, kSystemAddr = 0x0BFA0000, kBkpPageAddr = 0x40036000;
constexpr size_t kBkpPageOffset = 0x400;
constexpr uint32_t kRtcMagic = 0x43545256;  // "VRTC"
// load_rtc refuses a file carrying any other version.
constexpr uint32_t kRtcVersion = 1;

// Stores the reason when the caller asked for one and returns false, so callers can write `return
// fail(...)`.
bool fail(std::string* error, const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
}

// Maps `size` bytes of fd at `want` when the host allows it, else anywhere.
void* map_view(int fd, size_t size, int prot, uintptr_t want, bool fixed, bool* at_want) {
    void* p = MAP_FAILED;
    if (fixed) {
        // MAP_FIXED_NOREPLACE fails rather than replacing a mapping that already sits at `want`.
        p = mmap(reinterpret_cast<void*>(want), size, prot, MAP_SHARED | MAP_FIXED_NOREPLACE, fd, 0);
        if (p != MAP_FAILED && reinterpret_cast<uintptr_t>(p) != want) {
            munmap(p, size);  // an old kernel took it as a hint
            p = MAP_FAILED;
        }
    }
    *at_want = p != MAP_FAILED;
    // Fallback: the kernel picks the address, and *at_want stays false so the caller knows the
    // chip address was not obtained.
    if (p == MAP_FAILED) p = mmap(nullptr, size, prot, MAP_SHARED, fd, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// An in-memory file sized by ftruncate, which starts zero-filled. Mapping it twice gives two views
// of the same pages, one writable for the host and one read-only for the firmware.
int make_memfd(const char* name, size_t size) {
    int fd = memfd_create(name, MFD_CLOEXEC);
    if (fd < 0) return -1;
    if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Backup SRAM content of a device that never had a battery: noise from a
// fixed seed, so a fresh state boots the same way every time.
void fill_noise(uint8_t* p, size_t n) {
    // A xorshift generator with a fixed seed. Each byte takes bits 24..31 of the state, so the
    // same state folder always starts with the same pattern.
    uint64_t x = 0xB00B5EEDULL;
    for (size_t i = 0; i < n; i++) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        p[i] = static_cast<uint8_t>(x >> 24);
    }
}

// Serialised layout: 0 magic, 1 version, 2 RCC BDCR, 3 a zero, 4..10 calendar fields, 11..22 RTC
// registers, 23 the init flag, 24..31 TAMP registers, then every backup register. load_rtc reads
// the words back in exactly this order, so the two functions must change together.
std::vector<uint32_t> rtc_words(Chip& c) {
    Rtc& r = c.rtc;
    Tamp& t = c.tamp;
    // Word 3 is unused: a crystal fault belongs to the run that injected it,
    // not to the state folder.
    std::vector<uint32_t> w = {kRtcMagic, kRtcVersion, c.rcc.bdcr, 0U,
                               static_cast<uint32_t>(r.cal.year), static_cast<uint32_t>(r.cal.month),
                               static_cast<uint32_t>(r.cal.day), static_cast<uint32_t>(r.cal.weekday),
                               static_cast<uint32_t>(r.cal.hour), static_cast<uint32_t>(r.cal.minute),
                               static_cast<uint32_t>(r.cal.second), r.ss, r.async_count, r.prer, r.cr, r.calr, r.wutr,
                               r.privcfgr, r.seccfgr, r.alrmar, r.alrmassr, r.alrmbr, r.alrmbssr, r.init ? 1U : 0U,
                               t.cr1, t.cr2, t.cr3, t.fltcr, t.ier, t.sr, t.privcfgr, t.seccfgr};
    w.insert(w.end(), t.bkp.begin(), t.bkp.end());
    return w;
}

bool load_rtc(Chip& c, const std::vector<uint8_t>& bytes, std::string* error) {
    // The expected size comes from this same layout, so the check tracks the current number of
    // backup registers: 4 * (32 + bkp count) bytes.
    std::vector<uint32_t> ref = rtc_words(c);
    if (bytes.size() != ref.size() * 4) return fail(error, "rtc.bin has the wrong size");
    std::vector<uint32_t> w(ref.size());
    // Decoded little-endian, with byte 4i as the low byte. Only the top byte is cast to uint32_t,
    // because the int-promoted byte shifted by 24 could reach the sign bit.
    for (size_t i = 0; i < w.size(); i++)
        w[i] = bytes[4 * i] | (bytes[4 * i + 1] << 8) | (bytes[4 * i + 2] << 16) | (static_cast<uint32_t>(bytes[4 * i + 3]) << 24);
    if (w[0] != kRtcMagic || w[1] != kRtcVersion) return fail(error, "rtc.bin is not an RTC state file");
    Rtc& r = c.rtc;
    Tamp& t = c.tamp;
    size_t i = 2;
    c.rcc.bdcr = w[i++] & ~(1U << 16);
    // Word 3 is always written as 0 and is skipped here.
    i++;
    // The year is reduced modulo 100 so it fits the two BCD digits of the date register.
    r.cal.year = static_cast<int>(w[i++] % 100), r.cal.month = static_cast<int>(w[i++]), r.cal.day = static_cast<int>(w[i++]);
    r.cal.weekday = static_cast<int>(w[i++]), r.cal.hour = static_cast<int>(w[i++]), r.cal.minute = static_cast<int>(w[i++]);
    r.cal.second = static_cast<int>(w[i++]);
    // Re-validate through the BCD setters so a damaged file cannot break the calendar.
    Calendar check = r.cal;
    check.set_dr(check.dr());
    check.set_tr(check.tr());
    r.cal = check;
    // PREDIV_A (bits 16..22) and PREDIV_S (bits 0..14) are the only bits kept from the prescaler
    // word.
    r.ss = w[i++], r.async_count = w[i++], r.prer = w[i++] & 0x007F7FFFU, r.cr = w[i++], r.calr = w[i++], r.wutr = w[i++];
    r.privcfgr = w[i++], r.seccfgr = w[i++], r.alrmar = w[i++], r.alrmassr = w[i++], r.alrmbr = w[i++], r.alrmbssr = w[i++];
    r.init = w[i++] != 0;
    // The counters are clamped to their reload values so a damaged file cannot leave them past the
    // prescaler. Example: prer 0x007F00FF allows async_count up to 127 and ss up to 255, so a
    // stored ss of 1000 becomes 255.
    r.async_count = std::min<uint32_t>(r.async_count, (r.prer >> 16) & 0x7F);
    r.ss = std::min<uint32_t>(r.ss, r.prer & 0x7FFF);
    t.cr1 = w[i++], t.cr2 = w[i++], t.cr3 = w[i++], t.fltcr = w[i++], t.ier = w[i++], t.sr = w[i++], t.privcfgr = w[i++];
    t.seccfgr = w[i++];
    // The earlier size check guarantees that enough words remain for every backup register.
    for (auto& b : t.bkp) b = w[i++];
    return true;
}

// Handles a partly mapped chip: each view is released only when non-null, so every failure path of
// chip_open can call it. The backup SRAM page start is recovered by subtracting kBkpPageOffset.
void unmap_all(Chip& c) {
    if (c.mem.flash != nullptr) munmap(c.mem.flash, kFlashBytes);
    if (c.mem.flash_writable != nullptr) munmap(c.mem.flash_writable, kFlashBytes);
    if (c.mem.system != nullptr) munmap(c.mem.system, kSystemBytes);
    if (c.mem.otp_writable != nullptr) munmap(c.mem.otp_writable, kSystemBytes);
    if (c.mem.bkpsram != nullptr) munmap(c.mem.bkpsram - kBkpPageOffset, 0x1000);
    if (c.mem_fd_flash >= 0) close(c.mem_fd_flash);
    if (c.mem_fd_system >= 0) close(c.mem_fd_system);
    c.mem = ChipMemory{};
    c.mem_fd_flash = c.mem_fd_system = -1;
    vantrel_chip_flash_base = vantrel_chip_system_base = vantrel_chip_bkpsram_base = 0;
}

// Flash and the system area each get a writable host view at any address (used for loading, OTP
// programming and the flash controller model) and a read-only firmware view. With fixed_addresses,
// the firmware view is placed at the chip address when the host allows it. Backup SRAM is a
// private read-write page. On failure, fds and views may be partly set, and the caller's unmap_all
// releases them.
bool map_memories(Chip& c, std::string* error) {
    bool fixed = c.config.fixed_addresses, at1 = false, at2 = false, at3 = false;
    c.mem_fd_flash = make_memfd("vantrel-flash", kFlashBytes);
    c.mem_fd_system = make_memfd("vantrel-system", kSystemBytes);
    if (c.mem_fd_flash < 0 || c.mem_fd_system < 0) return fail(error, std::string("memfd: ") + strerror(errno));
    // Host-only views have no wanted address, so their placement result is ignored.
    bool dummy;
    c.mem.flash_writable = static_cast<uint8_t*>(map_view(c.mem_fd_flash, kFlashBytes, PROT_READ | PROT_WRITE, 0, false, &dummy));
    c.mem.flash = static_cast<uint8_t*>(map_view(c.mem_fd_flash, kFlashBytes, PROT_READ, kFlashAddr, fixed, &at1));
    c.mem.otp_writable = static_cast<uint8_t*>(map_view(c.mem_fd_system, kSystemBytes, PROT_READ | PROT_WRITE, 0, false, &dummy));
    c.mem.system = static_cast<uint8_t*>(map_view(c.mem_fd_system, kSystemBytes, PROT_READ, kSystemAddr, fixed, &at2));
    void* bkp = MAP_FAILED;
    if (fixed) {
        bkp = mmap(reinterpret_cast<void*>(kBkpPageAddr), 0x1000, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        // The same check as in map_view, for kernels that treat the fixed address only as a hint.
        if (bkp != MAP_FAILED && reinterpret_cast<uintptr_t>(bkp) != kBkpPageAddr) munmap(bkp, 0x1000), bkp = MAP_FAILED;
        at3 = bkp != MAP_FAILED;
    }
    if (bkp == MAP_FAILED) bkp = mmap(nullptr, 0x1000, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (c.mem.flash == nullptr || c.mem.flash_writable == nullptr || c.mem.system == nullptr ||
        c.mem.otp_writable == nullptr || bkp == MAP_FAILED)
        return fail(error, std::string("mmap: ") + strerror(errno));
    c.mem.bkpsram = static_cast<uint8_t*>(bkp) + kBkpPageOffset;
    c.mem.flash_size = kFlashBytes;
    // True only when all three memories landed at the chip's addresses.
    c.mem.at_chip_addresses = at1 && at2 && at3;
    vantrel_chip_flash_base = reinterpret_cast<uintptr_t>(c.mem.flash);
    vantrel_chip_system_base = reinterpret_cast<uintptr_t>(c.mem.system);
    vantrel_chip_bkpsram_base = reinterpret_cast<uintptr_t>(c.mem.bkpsram);
    return true;
}

// Registers each model with the slot of its register block, so Reg accesses in that slot reach it.
// The USART and GPIO loops rely on their enum entries being consecutive and in the same order as
// usarts and gpio.
void wire_blocks(Chip& c) {
    set_block(VANTREL_BLOCK_SYSTICK, &c.systick);
    set_block(VANTREL_BLOCK_NVIC, &c.nvic);
    set_block(VANTREL_BLOCK_SCB, &c.scb);
    set_block(VANTREL_BLOCK_MPU, &c.mpu);
    set_block(VANTREL_BLOCK_DCB, &c.dcb);
    set_block(VANTREL_BLOCK_DWT, &c.dwt);
    set_block(VANTREL_BLOCK_RCC, &c.rcc);
    set_block(VANTREL_BLOCK_PWR, &c.pwr);
    set_block(VANTREL_BLOCK_RTC, &c.rtc);
    set_block(VANTREL_BLOCK_TAMP, &c.tamp);
    set_block(VANTREL_BLOCK_FLASH, &c.flash);
    for (int i = 0; i < CHIP_SERIAL_PORTS; i++) set_block(VANTREL_BLOCK_USART1 + i, &c.usarts[static_cast<size_t>(i)]);
    for (int i = 0; i < 10; i++) set_block(VANTREL_BLOCK_GPIOA + i, &c.gpio[static_cast<size_t>(i)]);
    set_block(VANTREL_BLOCK_RNG, &c.rng);
    set_block(VANTREL_BLOCK_SYSCFG, &c.syscfg);
    set_block(VANTREL_BLOCK_DBGMCU, &c.dbgmcu);
    set_block(VANTREL_BLOCK_ICACHE, &c.icache);
    set_block(VANTREL_BLOCK_EXTI, &c.exti);
    set_block(VANTREL_BLOCK_SAI1, &c.sai1);
    set_block(VANTREL_BLOCK_SDMMC1, &c.sdmmc);
    set_block(VANTREL_BLOCK_I2C1, &c.i2c1);
    set_block(VANTREL_BLOCK_UCPD1, &c.ucpd1);
    set_block(VANTREL_BLOCK_SPI1, &c.spi1);
    set_block(VANTREL_BLOCK_SPI2, &c.spi2);
    set_block(VANTREL_BLOCK_GPDMA1, &c.gpdma1);
    set_block(VANTREL_BLOCK_OCTOSPI1, &c.octospi1);
    set_block(VANTREL_BLOCK_OCTOSPIM, &c.octospim);
    set_block(VANTREL_BLOCK_TIM5, &c.tim5);
    set_block(VANTREL_BLOCK_TIM8, &c.tim8);
}

// Only the chip's own slots are cleared; slots below VANTREL_BLOCK_FIRST_EXTERNAL belong to the
// chip, and the rest stay as device models left them.
void unwire_blocks() {
    for (int slot = 0; slot < VANTREL_BLOCK_FIRST_EXTERNAL; slot++) set_block(slot, nullptr);
}
}  // namespace

Chip::Chip() : syscfg(kBusAccessNs, gate(0xA8, 0x80, 1)), dbgmcu(kCoreAccessNs),
               octospim(kBusAccessNs, gate(0x8C, 0x64, 21)) {
    // Port order of the firmware's serial ids: USART1, USART2, USART3, UART4, UART5, USART6.
    usarts.emplace_back(0, 61, 0xA4, 14, 0x7C);
    // Index 5 (USART6) is the port chip_open connects to the log sink.
    usarts.emplace_back(1, 62, 0x9C, 17, 0x74);
    usarts.emplace_back(2, 63, 0x9C, 18, 0x74);
    usarts.emplace_back(3, 64, 0x9C, 19, 0x74);
    usarts.emplace_back(4, 65, 0x9C, 20, 0x74);
    usarts.emplace_back(5, 126, 0x9C, 25, 0x74);
}

// Using any model before chip_open is a program error, so it reports and aborts rather than
// returning null.
Chip& chip() {
    if (!g_chip) {
        report("the chip is used before chip_open()");
        abort();
    }
    return *g_chip;
}
Chip* chip_or_null() { return g_chip.get(); }
bool chip_is_open() { return g_chip != nullptr; }
const ChipConfig& chip_config() { return chip().config; }
// Returns a copy of the memory description, not a reference into the chip.
ChipMemory chip_memory() { return chip().mem; }
LogSink& chip_log_sink() { return chip().log_sink; }

// Order: validate the config, create and lock the folder, map the memories, load the images, the
// option bytes, the generated system bytes and the RTC, then publish g_chip, wire the blocks, do a
// power-on reset and save once so the folder holds a complete state. Failures before publishing
// unmap and let Lock release the folder.
bool chip_open(const ChipConfig& config, std::string* error) {
    if (g_chip) return fail(error, "a chip is already open in this process");
    if (config.state_dir.empty()) return fail(error, "no state folder given");
    // The size is stored as a 16-bit little-endian count of KiB at 0x7A0, and the flash holds 4096
    // KiB. Example: 2048 gives the bytes 0x00 0x08.
    if (config.flash_size_kib == 0 || config.flash_size_kib > 4096)
        return fail(error, "flash size must be 1..4096 KiB");
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::create_directories(config.state_dir, ec);
    if (ec) return fail(error, "cannot create " + config.state_dir + ": " + ec.message());
    // Two runs on one folder would each save over the other's state.
    struct Lock {
        int fd;
        ~Lock() { state_folder_unlock(fd); }
    } lock{state_folder_lock(config.state_dir, error)};
    if (lock.fd < 0) return false;

    auto c = std::make_unique<Chip>();
    c->config = config;
    if (!map_memories(*c, error)) {
        unmap_all(*c);
        return false;
    }
    fs::path dir(config.state_dir);
    struct Image {
        const char* name;
        uint8_t* dst;
        size_t size;
    } images[] = {{"flash.bin", c->mem.flash_writable, kFlashBytes},
                  {"otp.bin", c->mem.otp_writable, kOtpBytes},
                  {"backup_sram.bin", c->mem.bkpsram, kBkpBytes}};
    // Blank OTP reads 0xFF, which chip_otp_program relies on. The whole page is filled, because
    // otp.bin covers only its first 0x200 bytes.
    memset(c->mem.otp_writable, 0xFF, kSystemBytes);
    for (auto& img : images) {
        std::vector<uint8_t> bytes;
        bool exists;
        if (!state_file_read((dir / img.name).string(), img.size, &bytes, &exists, error)) {
            unmap_all(*c);
            return false;
        }
        // A missing image starts blank: flash and OTP erased to 0xFF, backup SRAM filled with
        // fixed noise.
        if (!exists) {
            if (img.dst == c->mem.bkpsram)
                fill_noise(img.dst, img.size);
            else
                memset(img.dst, 0xFF, img.size);
            continue;
        }
        // Larger files are already refused by state_file_read through the size limit, so only a
        // short file reaches this check.
        if (bytes.size() != img.size) {
            unmap_all(*c);
            return fail(error, std::string(img.name) + " has " + std::to_string(bytes.size()) + " bytes, expected " +
                                   std::to_string(img.size));
        }
        memcpy(img.dst, bytes.data(), img.size);
    }
    {
        // The option bytes: a new state gets those of the config.
        std::vector<uint8_t> bytes;
        bool exists;
        // The limit is 4096 rather than 4, so any file up to that size reaches the explicit
        // byte-count message below.
        if (!state_file_read((dir / "option_bytes.bin").string(), 4096, &bytes, &exists, error)) {
            unmap_all(*c);
            return false;
        }
        if (exists && bytes.size() != 4) {
            unmap_all(*c);
            return fail(error, "option_bytes.bin has " + std::to_string(bytes.size()) + " bytes, expected 4");
        }
        c->flash.option_bytes = !exists ? config.optr
                                        : bytes[0] | (bytes[1] << 8) | (bytes[2] << 16) |
                                              (static_cast<uint32_t>(bytes[3]) << 24);
    }
    // The rest of the system area: package, unique id and flash size.
    uint8_t* sys = c->mem.otp_writable;
    // Package, unique id and flash size are rebuilt from the config on every open and are never
    // saved.
    sys[0x500] = 0x11, sys[0x501] = 0x00;
    memcpy(sys + 0x700, config.uid.data(), 12);
    sys[0x7A0] = static_cast<uint8_t>(config.flash_size_kib), sys[0x7A1] = static_cast<uint8_t>(config.flash_size_kib >> 8);

    // Reset values come first, so a missing rtc.bin leaves the backup domain in its reset state;
    // load_rtc overwrites them when the file exists.
    c->rtc.backup_domain_reset();
    c->tamp.backup_domain_reset();
    {
        std::vector<uint8_t> bytes;
        bool exists;
        if (!state_file_read((dir / "rtc.bin").string(), 4096, &bytes, &exists, error) ||
            (exists && !load_rtc(*c, bytes, error))) {
            unmap_all(*c);
            return false;
        }
    }
    // Everything the firmware sends on USART6 goes to the log sink.
    c->usarts[5].peer = &c->log_sink;
    g_chip = std::move(c);
    // From here on g_chip is set, so any failure must go through chip_close instead of unmap_all.
    g_state_lock = lock.fd;
    lock.fd = -1;
    wire_blocks(*g_chip);
    chip_reset(ResetKind::PowerOn);
    // If the first save fails, the chip is closed without saving again and the open fails.
    if (!chip_save(error)) {
        chip_close(false, nullptr);
        return false;
    }
    return true;
}

bool chip_state_exists(const std::string& state_dir) {
    std::error_code ec;
    // Only flash.bin is checked. A filesystem error counts as no state.
    return std::filesystem::exists(std::filesystem::path(state_dir) / "flash.bin", ec);
}

// Resets the RTC backup domain bookkeeping first, then every block model, then the core. Models
// that a reset kind can spare, such as the RTC calendar, get a narrower reset (system_reset)
// instead of a full one.
void chip_reset(ResetKind kind) {
    Chip& c = chip();
    // The backup domain keeps counting up to the end of the run that just
    // ended; the next run starts at virtual time 0.
    if (c.run_seen) c.rtc.advance_to(now_ns());
    c.run_seen = false;
    c.rtc.rebase_to_zero();
    c.nvic.reset();
    c.scb.reset();
    c.dcb.reset();
    c.rcc.reset(kind);
    c.systick.reset();
    c.dwt.reset();
    c.mpu.reset();
    c.pwr.reset();
    c.rtc.system_reset();
    c.flash.reset(c.config.flash_size_kib, c.config.flash_fault, c.config.flash_weak_cell);
    for (auto& u : c.usarts) u.reset(false);
    for (int i = 0; i < 10; i++) c.gpio[static_cast<size_t>(i)].reset(i);
    c.rng.reset(c.config.rng_seed);
    c.syscfg.reset();
    c.dbgmcu.reset();
    // Set after dbgmcu.reset(), so the reset cannot clear it.
    c.dbgmcu.words_[0] = 0x30016481U;  // DEV_ID 0x481 (STM32U5A9), revision
    c.exti.reset();
    c.icache.reset();
    c.sai1.reset();
    c.sdmmc.reset(false);
    c.i2c1.reset(false);
    c.ucpd1.reset();
    c.spi1.reset(false);
    c.spi2.reset(false);
    c.gpdma1.reset(false);
    c.octospi1.reset(false);
    c.octospim.reset();
    c.tim5.reset(false);
    c.tim8.reset(false);
    c.unexpected = -1;
    c.violation.clear();
    core_reset();
}

// Files are replaced one at a time. If a write fails, saving stops there, and the files written
// before it already hold the new content.
bool chip_save(std::string* error) {
    Chip& c = chip();
    namespace fs = std::filesystem;
    fs::path dir(c.config.state_dir);
    if (!state_file_write((dir / "flash.bin").string(), c.mem.flash, kFlashBytes, error)) return false;
    // Saved from the firmware's read-only view, which shares its pages with otp_writable.
    if (!state_file_write((dir / "otp.bin").string(), c.mem.system, kOtpBytes, error)) return false;
    if (!state_file_write((dir / "backup_sram.bin").string(), c.mem.bkpsram, kBkpBytes, error)) return false;
    const uint8_t options[4] = {static_cast<uint8_t>(c.flash.option_bytes), static_cast<uint8_t>(c.flash.option_bytes >> 8),
                                static_cast<uint8_t>(c.flash.option_bytes >> 16),
                                static_cast<uint8_t>(c.flash.option_bytes >> 24)};
    if (!state_file_write((dir / "option_bytes.bin").string(), options, sizeof options, error)) return false;
    // Carries the elapsed virtual time into the calendar before the snapshot, but only when a run
    // has happened or is in progress.
    if (c.run_seen || vcpu_is_running()) c.rtc.advance_to(now_ns());
    std::vector<uint32_t> w = rtc_words(c);
    std::vector<uint8_t> bytes(w.size() * 4);
    for (size_t i = 0; i < w.size(); i++)
        for (int b = 0; b < 4; b++) bytes[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
    return state_file_write((dir / "rtc.bin").string(), bytes.data(), bytes.size(), error);
}

// Tears the chip down even when the save fails, and returns that failure. Blocks are unwired
// before the memory and the models are freed; the folder lock is released last.
bool chip_close(bool save, std::string* error) {
    if (!g_chip) return true;
    bool ok = !save || chip_save(error);
    unwire_blocks();
    unmap_all(*g_chip);
    fflush(stdout);
    g_chip.reset();
    state_folder_unlock(g_state_lock);
    g_state_lock = -1;
    return ok;
}

// The message is cut to 255 characters. Only the first violation since the last reset is kept for
// chip_violation.
void violation(const char* fmt, ...) {
    char text[256];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    report("%s: machine halted", text);
    Chip& c = chip();
    if (c.violation.empty()) c.violation = text;
    if (vcpu_is_running()) vcpu_request_stop(VcpuStopHalt);
}

std::string chip_violation() { return chip().violation; }

// Calls reset_if_held on each peripheral model; the core blocks, RCC, PWR, RTC, TAMP, FLASH,
// DBGMCU, ICACHE and EXTI are not included.
void reset_held_blocks() {
    Chip& c = chip();
    for (auto& u : c.usarts) u.reset_if_held();
    c.rng.reset_if_held();
    for (auto& g : c.gpio) g.reset_if_held();
    c.syscfg.reset_if_held();
    c.sai1.reset_if_held();
    c.sdmmc.reset_if_held();
    c.i2c1.reset_if_held();
    c.ucpd1.reset_if_held();
    c.spi1.reset_if_held();
    c.spi2.reset_if_held();
    c.gpdma1.reset_if_held();
    c.octospi1.reset_if_held();
    c.octospim.reset_if_held();
    c.tim5.reset_if_held();
    c.tim8.reset_if_held();
}

// ---- provisioning --------------------------------------------------------------
bool chip_otp_program(uint32_t offset, const uint8_t* data, size_t size, std::string* error) {
    Chip& c = chip();
    if (data == nullptr || size == 0) return fail(error, "nothing to program");
    // Written as size > kOtpBytes - offset so offset + size cannot overflow.
    if (offset >= kOtpBytes || size > kOtpBytes - offset) return fail(error, "range leaves the OTP area");
    uint8_t* otp = c.mem.otp_writable;
    // Checks every 16-byte quad-word the range touches before writing any byte, so a refused
    // request changes nothing. A quad-word passes when it is blank, or when its bytes inside the
    // range already equal the data. Example: offset 20 and size 8 check bytes 16..31 and compare
    // only 20..27.
    for (uint32_t q = offset & ~15U; q < offset + size; q += 16) {
        bool blank = true, same = true;
        for (uint32_t i = q; i < q + 16; i++) {
            if (otp[i] != 0xFF) blank = false;
            if (i >= offset && i < offset + size && otp[i] != data[i - offset]) same = false;
        }
        if (!blank && !same) return fail(error, "OTP quad-word at offset " + std::to_string(q) + " is already programmed");
    }
    // Written through the host view; the firmware sees the bytes through its read-only mapping of
    // the same pages.
    memcpy(otp + offset, data, size);
    return true;
}

// ---- log sink ------------------------------------------------------------------
LogSink::LogSink(FILE* out, double expected_baud) : out_(out), expected_baud_(expected_baud) {}

LogSink::~LogSink() {
    if (file_ != nullptr) fclose(file_);
    if (out_ != nullptr) fflush(out_);
}

// Any earlier file is closed first. "wb" truncates an existing file.
bool LogSink::open_file(const std::string& path, std::string* error) {
    if (file_ != nullptr) fclose(file_);
    file_ = fopen(path.c_str(), "wb");
    if (file_ == nullptr) return fail(error, "cannot open " + path + ": " + strerror(errno));
    file_name_ = path;
    return true;
}

// Keeps only the first failure, with errno as it stands at the moment of the call.
void LogSink::note_failure(const char* where) {
    if (failure_.empty()) failure_ = std::string("cannot write the log to ") + where + ": " + strerror(errno);
}

// Reports any failure noted since the sink was made, not only one from this flush, because
// failure_ is never cleared.
bool LogSink::flush(std::string* error) {
    if (out_ != nullptr && fflush(out_) != 0) note_failure(out_ == stdout ? "stdout" : "its stream");
    if (file_ != nullptr && fflush(file_) != 0) note_failure(file_name_.c_str());
    if (failure_.empty()) return true;
    return fail(error, failure_);
}

// Takes only the low 8 bits of each frame. If the frame's baud differs from the expected one by
// more than 2%, it is decoded again at the expected baud, as a receiver set to that baud would
// read it. Example: expected 115200 gives a tolerance of 2304, so a frame sent at 9600 is decoded
// again, and dropped if it cannot be decoded. A newline flushes each output so the log appears
// line by line.
void LogSink::on_frame(int, const SerialFrame& frame) {
    uint16_t data = frame.data;
    if (expected_baud_ > 0 && std::fabs(frame.baud - expected_baud_) > expected_baud_ * 0.02) {
        SerialDecode d{};
        if (!serial_decode_frame(frame, expected_baud_, frame.format, &d)) return;
        data = d.data;
    }
    char ch = static_cast<char>(data & 0xFF);
    if (out_ != nullptr && (fputc(ch, out_) == EOF || (ch == '\n' && fflush(out_) != 0)))
        note_failure(out_ == stdout ? "stdout" : "its stream");
    if (file_ != nullptr && (fputc(ch, file_) == EOF || (ch == '\n' && fflush(file_) != 0)))
        note_failure(file_name_.c_str());
    if (capture_) captured_.push_back(ch);
}

}  // namespace vantrel_chip
