// Internal flash: page geometry from the flash-size word, page erase, page
// programming (128-byte bursts, then 16-byte quad-words), the lock and unlock
// key sequences and the one-time option-byte correction at start-up.
//
// Every wait polls a status bit against a cycle-counter deadline. A time-out
// or an error flag after an operation is fatal with a fixed message: the
// caller (the updater, running from RAM) sees a finished operation or none.
// Erase and programming run inside a critical section, so nothing can touch
// the flash (or run from it) halfway through.
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_flash.h>

#include "hal_common.h"

namespace {

constexpr size_t kPageSize = 8192;
// A burst is sixteen 64-bit words; what is left after the last whole burst goes out as quad-words
// padded with 0xFF.
constexpr uint32_t kBurstBytes = 128;
constexpr uint32_t kQuadWordBytes = 16;
constexpr uint32_t kTimeoutUs = 1000000;
constexpr uint32_t kEraseTimeoutUs = 3000000;
constexpr uint16_t kSizeUnknown = 0xFFFF;
constexpr uint32_t kErrorFlags = FLASH_NSSR_OPERR | FLASH_NSSR_PROGERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGAERR |
                                 FLASH_NSSR_SIZERR | FLASH_NSSR_PGSERR;  // 0xFA
constexpr uint32_t kEraseErrorFlags = FLASH_NSSR_OPERR | FLASH_NSSR_WRPERR | FLASH_NSSR_PGSERR;  // 0x92

uint16_t size_word() { return *reinterpret_cast<const volatile uint16_t*>(FLASHSIZE_BASE); }

bool size_known(uint16_t kib) { return kib != kSizeUnknown && kib != 0; }

// The size word counts KiB over both banks of 8 KiB pages, so pages per bank is KiB / 16: 2048 KiB
// gives 128 per bank and 256 in all. All-ones or zero falls back to 256.
uint32_t pages_per_bank() {
    const uint16_t kib = size_word();
    return size_known(kib) ? kib / 16U : 256U;
}

uint64_t flash_bytes() {
    const uint16_t kib = size_word();
    return size_known(kib) ? uint64_t{kib} * 1024U : 0x400000U;
}

// The page bound is skipped only when the size word reads all ones.
void check_page(uint8_t page) {
    if (size_word() != kSizeUnknown) mivo_check(page < 2U * pages_per_bank());
}

// Spins while the bit reads set and crashes with the message once the deadline passes, so a return
// means the bit cleared in time.
void wait_while_set(uint32_t flag, MivoHalCortexTimer deadline, const char* message) {
    while (READ_BIT(FLASH->NSSR, flag)) {
        if (mivo_hal_cortex_timer_is_expired(deadline)) mivo_crash(message);
    }
}

// Starts a fresh deadline for each call; mivo_hal_flash_init passes a single deadline to both of
// its waits instead.
void wait_while_set(uint32_t flag, uint32_t timeout_us, const char* message) {
    wait_while_set(flag, mivo_hal_cortex_timer_get(timeout_us), message);
}

void mivo_hal_flash_unlock() {
    // Unlocking an already unlocked controller is fatal; each unlock here is followed by
    // mivo_hal_flash_lock in the same critical section.
    mivo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
    WRITE_REG(FLASH->NSKEYR, FLASH_KEY1);
    WRITE_REG(FLASH->NSKEYR, FLASH_KEY2);
    mivo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
}

void mivo_hal_flash_ob_unlock() {
    // The option-byte lock opens only after the main lock is open; the other order is fatal.
    mivo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
    mivo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_OPTLOCK));
    WRITE_REG(FLASH->OPTKEYR, FLASH_OPTKEY1);
    WRITE_REG(FLASH->OPTKEYR, FLASH_OPTKEY2);
    mivo_check(!READ_BIT(FLASH->NSCR, FLASH_NSCR_OPTLOCK));
}

void mivo_hal_flash_lock() {
    SET_BIT(FLASH->NSCR, FLASH_NSCR_LOCK);
    mivo_check(READ_BIT(FLASH->NSCR, FLASH_NSCR_LOCK));
}

// Page erase with the controller unlocked, inside the caller's critical
// section.
void erase_unlocked(uint8_t page) {
    wait_while_set(FLASH_NSSR_BSY, kTimeoutUs, "BSY timeout: Erase pre-op");
    const uint32_t per_bank = pages_per_bank();
    uint32_t bank = 0;
    uint32_t index = page;
    // Pages are numbered through both banks in a row: with 128 per bank, page 130 selects the
    // second bank through BKER and index 2 within it.
    if (page >= per_bank) {
        bank = FLASH_NSCR_BKER;
        index = page - per_bank;
    }
    // Page number and bank are in place before PER and STRT are set, so the erase starts on the
    // chosen page.
    MODIFY_REG(FLASH->NSCR, FLASH_NSCR_PNB | FLASH_NSCR_BKER, bank | ((index << FLASH_NSCR_PNB_Pos) & FLASH_NSCR_PNB));
    SET_BIT(FLASH->NSCR, FLASH_NSCR_PER);
    SET_BIT(FLASH->NSCR, FLASH_NSCR_STRT);
    wait_while_set(FLASH_NSSR_BSY, kEraseTimeoutUs, "erase timeout");
    // After an erase only operation, write-protection and sequence errors are checked.
    mivo_check(!READ_BIT(FLASH->NSSR, kEraseErrorFlags));
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_PER);
}

// Stores 16 bytes (two 64-bit words) at `address`.
void store_words(uintptr_t address, const uint8_t* bytes, uint32_t count) {
    for (uint32_t w = 0; w < count; w++) {
        uint64_t value = 0;
        // Little-endian: byte b of word w lands in bits 8b to 8b+7, so bytes 01 02 ... 08 form
        // 0x0807060504030201.
        for (uint32_t b = 0; b < 8; b++) value |= uint64_t{bytes[8 * w + b]} << (8 * b);
        vantrel_flash_write64(address + 8U * w, value);
    }
}

// Programs from *bytes_programmed_total up to total_length in 16-byte steps and pads the last step
// with 0xFF. With 200 bytes and 128 already done, it writes at offsets 128, 144, 160, 176 and 192;
// the last step holds 8 data bytes and 8 pad bytes, and the total ends at 208.
bool mivo_hal_flash_program_quad_word_remainder(uintptr_t page_start_addr, uint16_t* bytes_programmed_total,
                                                const uint8_t* data, uint16_t total_length) {
    while (*bytes_programmed_total < total_length) {
        uint8_t quad[kQuadWordBytes];
        for (uint8_t& b : quad) b = 0xFF;
        const uint32_t left = total_length - *bytes_programmed_total;
        const uint32_t take = left < kQuadWordBytes ? left : kQuadWordBytes;
        for (uint32_t i = 0; i < take; i++) quad[i] = data[*bytes_programmed_total + i];

        wait_while_set(FLASH_NSSR_BSY, kTimeoutUs, "BSY timeout: QW pre-write");
        // A write window that is still open gets stale flags cleared and time to close, so the new
        // quad-word starts a write of its own.
        if (READ_BIT(FLASH->NSSR, FLASH_NSSR_WDW)) {
            WRITE_REG(FLASH->NSSR, kErrorFlags | FLASH_NSSR_EOP);
            wait_while_set(FLASH_NSSR_WDW, kTimeoutUs, "WDW timeout: QW pre-write");
        }
        // Flags left from earlier steps are cleared, so the check after the write sees only this
        // quad-word's outcome.
        WRITE_REG(FLASH->NSSR, kErrorFlags);
        SET_BIT(FLASH->NSCR, FLASH_NSCR_PG);
        store_words(page_start_addr + *bytes_programmed_total, quad, 2);
        wait_while_set(FLASH_NSSR_WDW, kTimeoutUs, "WDW timeout: QW write");
        wait_while_set(FLASH_NSSR_BSY, kTimeoutUs, "BSY clear timeout: QW write");
        if (READ_BIT(FLASH->NSSR, FLASH_NSSR_EOP)) WRITE_REG(FLASH->NSSR, FLASH_NSSR_EOP);
        if (READ_BIT(FLASH->NSSR, kErrorFlags)) mivo_crash("error: QW write");
        CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_PG);
        *bytes_programmed_total = static_cast<uint16_t>(*bytes_programmed_total + kQuadWordBytes);
    }
    return true;
}

}  // namespace

extern "C" {

size_t mivo_hal_flash_get_base(void) { return FLASH_BASE; }

size_t mivo_hal_flash_get_page_size(void) { return kPageSize; }

uintptr_t mivo_hal_flash_get_free_end_address(void) {
    return static_cast<uintptr_t>(FLASH_BASE + flash_bytes());
}

// Returns -1 outside the flash; base + 20000 gives page 2.
int16_t mivo_hal_flash_get_page_number(size_t address) {
    const size_t base = FLASH_BASE;
    if (address < base || address - base >= flash_bytes()) return -1;
    return static_cast<int16_t>((address - base) / kPageSize);
}

void mivo_hal_flash_erase(uint8_t page) {
    check_page(page);
    mivo::CriticalSection critical;
    mivo_hal_flash_unlock();
    erase_unlocked(page);
    mivo_hal_flash_lock();
}

void mivo_hal_flash_program_page(uint8_t page, const uint8_t* data, uint16_t length) {
    check_page(page);
    mivo_check(data != nullptr);
    mivo_check(length >= 1U && length <= kPageSize);
    // The erase runs in its own critical section and relocks; programming then unlocks again
    // inside a second critical section.
    mivo_hal_flash_erase(page);

    mivo::CriticalSection critical;
    mivo_hal_flash_unlock();
    const uintptr_t target = static_cast<uintptr_t>(FLASH_BASE + size_t{page} * kPageSize);
    uint16_t programmed = 0;
    // Whole bursts come first: 300 bytes give two bursts (256 bytes), and the remainder step then
    // writes 44 bytes as three quad-words, the last one padded to 16.
    for (uint32_t burst = 0; burst < length / kBurstBytes; burst++) {
        wait_while_set(FLASH_NSSR_BSY, kTimeoutUs, "BSY timeout: Burst pre-op");
        // A burst must start with no write window open; unlike the quad-word path, an open window
        // here is fatal.
        mivo_check(!READ_BIT(FLASH->NSSR, FLASH_NSSR_WDW));
        WRITE_REG(FLASH->NSSR, kErrorFlags);
        SET_BIT(FLASH->NSCR, FLASH_NSCR_BWR | FLASH_NSCR_PG);
        store_words(target + programmed, data + programmed, kBurstBytes / 8U);
        // The burst starts once its last word is in: BSY rises, WDW falls.
        const MivoHalCortexTimer started = mivo_hal_cortex_timer_get(kTimeoutUs);
        // Leaves as soon as BSY rises or WDW drops, whichever is seen first.
        while (!READ_BIT(FLASH->NSSR, FLASH_NSSR_BSY) && READ_BIT(FLASH->NSSR, FLASH_NSSR_WDW)) {
            if (mivo_hal_cortex_timer_is_expired(started)) mivo_crash("BSY/WDW timeout: Burst write");
        }
        wait_while_set(FLASH_NSSR_BSY, kTimeoutUs, "BSY clear timeout: Burst write");
        if (READ_BIT(FLASH->NSSR, FLASH_NSSR_EOP)) WRITE_REG(FLASH->NSSR, FLASH_NSSR_EOP);
        mivo_check(!READ_BIT(FLASH->NSSR, kErrorFlags));
        CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_BWR | FLASH_NSCR_PG);
        programmed = static_cast<uint16_t>(programmed + kBurstBytes);
    }
    // The remainder runs with BWR clear, so its writes go in as single quad-words.
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_BWR);
    mivo_hal_flash_program_quad_word_remainder(target, &programmed, data, length);
    CLEAR_BIT(FLASH->NSCR, FLASH_NSCR_BWR | FLASH_NSCR_PG);
    mivo_hal_flash_lock();
}

void mivo_hal_flash_init(void) {
    // Returns at once when the PA15 pull-up option bit is already clear, which is what the start
    // after the option reload finds.
    if (!READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN)) return;
    // One deadline covers both the BSY wait before option programming and the wait after it.
    const MivoHalCortexTimer deadline = mivo_hal_cortex_timer_get(kTimeoutUs);
    mivo::CriticalSection critical;
    wait_while_set(FLASH_NSSR_BSY, deadline, "BSY timeout");
    mivo_hal_flash_unlock();
    mivo_hal_flash_ob_unlock();
    CLEAR_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN);
    SET_BIT(FLASH->NSCR, FLASH_NSCR_OPTSTRT);
    wait_while_set(FLASH_NSSR_BSY, deadline, "BSY timeout: programming option bytes");
    mivo_check(!READ_BIT(FLASH->NSSR, FLASH_NSSR_OPTWERR));
    mivo_check(!READ_BIT(FLASH->NSSR, FLASH_NSSR_PGSERR));
    // Reloading the option bytes resets the chip; nothing below runs then.
    SET_BIT(FLASH->NSCR, FLASH_NSCR_OBL_LAUNCH);
    mivo_hal_flash_lock();
    mivo_check(!READ_BIT(FLASH->OPTR, FLASH_OPTR_PA15_PUPEN));
}

}  // extern "C"
