// SDMMC1 host: card start-up (eMMC first, SD as the fallback), bus width and
// clock, and block transfers through the peripheral's internal DMA with the
// end signalled by the interrupt handler.
#include <mivo_hal/mivo_hal_clock.h>
#include <mivo_hal/mivo_hal_cortex.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_sdmmc.h>
#include <string.h>

#include "hal_common.h"

// Log tag for every message from this driver.
#define TAG "MivoHalSDMMC"

namespace {

// Size in bytes of every data block. Capacities, DMA lengths and byte addresses are all counted in
// these units.
constexpr uint32_t kBlockSize = 512;
// Loaded into DTIMER before each data transfer. The count is in card clock periods, so the time it
// allows depends on the clock: 5,000,000 periods at 25 MHz is 200 ms.
constexpr uint32_t kDataTimeoutClocks = 5000000U;
// Millisecond budget for one command response, one FIFO register read, or the wait for transfer
// state during start-up.
constexpr uint32_t kRegisterReadMs = 5000;
// A limit on the number of polls, not on time. It bounds the CMD1 and ACMD41 power-up loops and
// the CMD13 polling after an MMC switch.
constexpr uint32_t kMaxPolls = 65535;
// Card clock ceiling for SD cards. They are left at default speed and never switched to high
// speed.
constexpr uint32_t kSdNormalHz = 25000000U;
// Card clock ceiling for an eMMC after it has accepted the high-speed switch.
constexpr uint32_t kMmcHighSpeedHz = 52000000U;

// Card status (R1) bits.
constexpr uint32_t kR1ErrorBits = 0xFDFFE008U;
// Bit 8 of the R1 card status. Transfer-state waits and MMC switch polling test it.
constexpr uint32_t kR1ReadyForData = 1U << 8;
constexpr uint32_t kR1SwitchError = 1U << 7;
constexpr uint32_t kR1CardLocked = 1U << 25;

// Every clearable interrupt flag. Writing this mask to ICR resets the status before and after each
// transfer, so a stale flag cannot be mistaken for the end of the next one.
constexpr uint32_t kStaticFlags = SDMMC_ICR_CCRCFAILC | SDMMC_ICR_DCRCFAILC | SDMMC_ICR_CTIMEOUTC |
                                  SDMMC_ICR_DTIMEOUTC | SDMMC_ICR_TXUNDERRC | SDMMC_ICR_RXOVERRC |
                                  SDMMC_ICR_CMDRENDC | SDMMC_ICR_CMDSENTC | SDMMC_ICR_DATAENDC |
                                  SDMMC_ICR_DHOLDC | SDMMC_ICR_DBCKENDC | SDMMC_ICR_DABORTC |
                                  SDMMC_ICR_BUSYD0ENDC | SDMMC_ICR_SDIOITC | SDMMC_ICR_ACKFAILC |
                                  SDMMC_ICR_ACKTIMEOUTC | SDMMC_ICR_VSWENDC | SDMMC_ICR_CKSTOPC |
                                  SDMMC_ICR_IDMATEC | SDMMC_ICR_IDMABTCC;
// Status bits that the interrupt handler treats as a failed data phase.
constexpr uint32_t kDataErrorFlags =
    SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_TXUNDERR | SDMMC_STA_RXOVERR;
// Interrupt sources enabled only while a DMA transfer runs. They are unmasked after the transfer
// command is accepted and masked again when it ends or aborts.
constexpr uint32_t kDataInterrupts = SDMMC_MASK_DCRCFAILIE | SDMMC_MASK_DTIMEOUTIE | SDMMC_MASK_TXUNDERRIE |
                                     SDMMC_MASK_RXOVERRIE | SDMMC_MASK_DATAENDIE;

// The value goes straight into the WAITRESP field of the CMD register. RespShortNoCrc is used for
// the OCR replies of CMD1 and ACMD41. send_command never checks those replies as R1.
enum Response : uint32_t { RespNone = 0, RespShort = 1, RespShortNoCrc = 2, RespLong = 3 };

// SdMmcDmaContext.state bits.
constexpr uint32_t kStateDma = 1U << 0;
// Set for multi-block transfers. On completion the handler must end these with CMD12. Single-block
// transfers, flagged with kStateSingle, need no CMD12.
constexpr uint32_t kStateMulti = 1U << 1;
constexpr uint32_t kStateSingle = 1U << 2;

// Decoded CSD fields. Only part of them is filled by parse_csd_cid; the rest stay zero from static
// initialisation.
struct CardCSDInfo {
    uint8_t csd_struct;
    uint8_t taac;
    uint8_t nsac;
    uint8_t max_bus_clk_freq;
    uint16_t card_comd_classes;
    uint8_t rd_block_len;
    uint8_t part_block_read;
    uint8_t wr_block_misalignment;
    uint8_t rd_block_misalignment;
    uint8_t dsr_impl;
    uint32_t device_size;
    uint8_t max_rd_current_vdd_min;
    uint8_t max_rd_current_vdd_max;
    uint8_t max_wr_current_vdd_min;
    uint8_t max_wr_current_vdd_max;
    uint8_t device_size_mul;
    uint8_t erase_group_size;
    uint8_t erase_group_size_mul;
    uint8_t wr_protect_grp_size;
    uint8_t wr_protect_grp_enable;
    uint8_t wr_speed_fact;
    uint8_t max_wr_block_len;
    uint8_t write_block_pa_partial;
    uint8_t file_format_group;
    uint8_t copy_flag;
    uint8_t perm_wr_protect;
    uint8_t temp_wr_protect;
    uint8_t file_format;
};

// Decoded SD status register, filled by sd_read_status. Only SD cards fill it; an eMMC leaves it
// zero.
struct CardStatus {
    uint8_t data_bus_width;
    uint8_t secured_mode;
    uint16_t card_type;
    uint32_t protected_area_size;
    uint8_t speed_class;
    uint8_t performance_move;
    uint8_t allocation_unit_size;
    uint16_t erase_size;
    uint8_t erase_timeout;
    uint8_t erase_offset;
    uint8_t uhs_speed_grade;
    uint8_t uhs_allocation_unit_size;
    uint8_t video_speed_class;
};

// The MMC EXT_CSD; only the fields this host uses are named, at their byte
// offsets.
struct CardExtendedCSDRegister {
    // Filled by CMD8 through read_fifo. A mmc_update_power_class switch re-reads it, so later
    // lookups see the device's current settings.
    uint8_t raw[512];
    uint8_t bus_width() const { return raw[183]; }
    uint8_t hs_timing() const { return raw[185]; }
    uint8_t power_class() const { return raw[187]; }
    uint8_t device_type() const { return raw[196]; }
    uint8_t pwr_cl_52_195() const { return raw[200]; }
    uint8_t pwr_cl_26_195() const { return raw[201]; }
    // SEC_COUNT is stored least significant byte first at bytes 212..215. Bytes 00 10 00 00 give
    // 0x00001000, which is 4096 sectors.
    uint32_t sec_count() const {
        return uint32_t{raw[212]} | (uint32_t{raw[213]} << 8) | (uint32_t{raw[214]} << 16) |
               (uint32_t{raw[215]} << 24);
    }
    uint8_t pwr_cl_ddr52_195() const { return raw[238]; }
};

// The one card the host drives. The start-up routines fill it, and the transfer code reads its
// type and block count.
struct SdMmc {
    CardCSDInfo csd;
    CardStatus status;
    MivoHalSdInfo info;
    // The relative card address. Every addressed command shifts it into the upper 16 bits of the
    // argument. An eMMC gets 2 from the host; an SD card publishes its own.
    uint32_t card_rca;
    // Set only when mivo_hal_sdmmc_init_card succeeds. It is cleared at each start-up attempt and
    // after any failed transfer.
    bool card_alive;
    CardExtendedCSDRegister ext_csd_reg;
    uint32_t cid[4];
    uint32_t csd_raw[4];
    // SDMMC kernel clock in Hz. Read once per start-up and used by divider_for and
    // low_speed_start.
    uint32_t clk;
    // CLKDIV value last written by configure. 0 means the card clock is the undivided kernel
    // clock; otherwise it is clk / (2 * divider).
    uint32_t clock_div;
    uint32_t bus_width_bits;  // CLKCR.WIDBUS value
    // Set only after a successful eMMC high-speed switch. It is reset at each card start-up.
    bool high_speed;
};

// State shared between the thread that starts a transfer and the interrupt handler that ends it.
// The fields the handler writes are volatile.
struct SdMmcDmaContext {
    uint8_t* rx_buffer;
    uint32_t rx_size;
    const uint8_t* tx_buffer;
    uint32_t tx_size;
    // Zero when no DMA transfer is active. Otherwise it holds kStateDma plus kStateMulti or
    // kStateSingle. The handler clears it when a transfer ends.
    volatile uint32_t state;
    // Error codes gathered by the handler during a transfer. Codes from a CRC failure, a timeout
    // and a failed CMD12 are OR'ed together here.
    volatile uint32_t error;
    // Event flag used when an RTOS is present. When it is null, event_flags is polled instead.
    MivoEventFlag* event;
    // Pending completion and error events when there is no RTOS. The handler sets bits here, and
    // the waiter clears the bits it consumes.
    volatile uint32_t event_flags;
    // True when a transfer's last block is the card's last block. It lets the handler ignore an
    // out-of-range error on the closing CMD12.
    bool ends_at_last_block;
};

// Single static instance; a second SDMMC host is not modelled.
SdMmc sd;
SdMmcDmaContext dma;

// SDMMC1 data lines D0..D3 are port C pins 8..11; the clock is on C12 and the command line on D2.
const GpioPin gpio_sd_card_d0 = {GPIOC, 1U << 8};
const GpioPin gpio_sd_card_d1 = {GPIOC, 1U << 9};
const GpioPin gpio_sd_card_d2 = {GPIOC, 1U << 10};
const GpioPin gpio_sd_card_d3 = {GPIOC, 1U << 11};
const GpioPin gpio_sd_card_ck = {GPIOC, 1U << 12};
const GpioPin gpio_sd_card_cmd = {GPIOD, 1U << 2};

// A deadline in milliseconds that works with or without the kernel: the
// cycle-counter timer in one-millisecond slices, so no microsecond count can
// wrap.
class Deadline {
public:
    // The first one-millisecond slice starts at construction, so a Deadline made before a loop
    // measures from that point.
    explicit Deadline(uint32_t ms) : left_(ms), slice_(mivo_hal_cortex_timer_get(1000)) {}
    // Each expired slice uses one unit of left_ and starts a new slice. The call reports expiry
    // only when a slice runs out with none left, so Deadline(5) expires after about 6 ms and
    // Deadline(0) after about 1 ms. The while loop catches up on several slices if polling was
    // slow.
    bool expired() {
        while (mivo_hal_cortex_timer_is_expired(slice_)) {
            if (left_ == 0) return true;
            left_--;
            slice_ = mivo_hal_cortex_timer_get(1000);
        }
        return false;
    }

private:
    uint32_t left_;
    MivoHalCortexTimer slice_;
};

// Maps an R1 status to one error code. The highest-numbered flagged bit in the table wins. Error
// bits in kR1ErrorBits that the table lacks give the general unknown error.
uint32_t r1_errors(uint32_t status) {
    if ((status & kR1ErrorBits) == 0) return MivoHalSdErrorNone;
    static const struct {
        uint32_t bit;
        uint32_t error;
    } kMap[] = {
        {1U << 31, MivoHalSdErrorAddrOutOfRange},  {1U << 30, MivoHalSdErrorAddrMisaligned},
        {1U << 29, MivoHalSdErrorBlockLenErr},     {1U << 28, MivoHalSdErrorEraseSeqErr},
        {1U << 27, MivoHalSdErrorBadEraseParam},   {1U << 26, MivoHalSdErrorWriteProtViolation},
        {1U << 24, MivoHalSdErrorLockUnlockFailed}, {1U << 23, MivoHalSdErrorComCrcFailed},
        {1U << 22, MivoHalSdErrorIllegalCmd},      {1U << 21, MivoHalSdErrorCardEccFailed},
        {1U << 20, MivoHalSdErrorCcErr},           {1U << 18, MivoHalSdErrorStreamReadUnderrun},
        {1U << 17, MivoHalSdErrorStreamWriteOverrun}, {1U << 16, MivoHalSdErrorCidCsdOverwrite},
        {1U << 15, MivoHalSdErrorWpEraseSkip},     {1U << 14, MivoHalSdErrorCardEccDisabled},
        {1U << 13, MivoHalSdErrorEraseReset},      {1U << 3, MivoHalSdErrorAkeSeqErr},
    };
    // Table order matters: with bits 31 and 22 both set, the result is the out-of-range error.
    for (const auto& entry : kMap) {
        if (status & entry.bit) return entry.error;
    }
    return MivoHalSdErrorGeneralUnknownErr;
}

// ---- command primitives ------------------------------------------------------------

// Sends one command and waits for the end of its response. The card status of
// an R1 answer is checked when `check_r1` is set.
uint32_t send_command(uint8_t index, uint32_t arg, Response response, uint32_t extra = 0, bool check_r1 = true) {
    // Clears old command flags before the write to CMD starts the state machine. A leftover
    // CMDREND would otherwise end the wait at once.
    SDMMC1->ICR = SDMMC_ICR_CCRCFAILC | SDMMC_ICR_CTIMEOUTC | SDMMC_ICR_CMDRENDC | SDMMC_ICR_CMDSENTC;
    SDMMC1->ARG = arg;
    // The command index fills the low bits and the response kind the WAITRESP field. Callers OR in
    // extra bits such as CMDTRANS to start data with the command, or CMDSTOP for CMD12.
    SDMMC1->CMD = uint32_t{index} | (uint32_t{response} << SDMMC_CMD_WAITRESP_Pos) | SDMMC_CMD_CPSMEN | extra;
    // A command without a response ends at CMDSENT. Any other command ends when a response
    // arrives, the CRC fails, or the card does not answer.
    const uint32_t done = response == RespNone ? SDMMC_STA_CMDSENT
                                               : (SDMMC_STA_CMDREND | SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT);
    Deadline deadline(kRegisterReadMs);
    uint32_t sta;
    // Spins on the status register. STA is kept so that the error bits checked below come from the
    // same read that ended the wait.
    while (((sta = SDMMC1->STA) & done) == 0) {
        if (deadline.expired()) return MivoHalSdErrorTimeout;
    }
    // Clears the command flags again, so the next command and the data-path polling start from a
    // clean status.
    SDMMC1->ICR = SDMMC_ICR_CCRCFAILC | SDMMC_ICR_CTIMEOUTC | SDMMC_ICR_CMDRENDC | SDMMC_ICR_CMDSENTC;
    if (response == RespNone) return MivoHalSdErrorNone;
    if (sta & SDMMC_STA_CTIMEOUT) return MivoHalSdErrorTimeout;
    if (sta & SDMMC_STA_CCRCFAIL) return MivoHalSdErrorComCrcFailed;
    // The R1 check applies only to short responses that ask for it. CMD8, the R6 reply of CMD3,
    // and CMD12 after an error skip it because their reply is not a plain R1 or its status is not
    // wanted.
    if (response == RespShort && check_r1) {
        // A response carrying another command's index is reported as a CRC failure.
        if ((SDMMC1->RESPCMD & SDMMC_RESPCMD_RESPCMD) != index) return MivoHalSdErrorComCrcFailed;
        return r1_errors(SDMMC1->RESP1);
    }
    return MivoHalSdErrorNone;
}

// Clears every static flag in one write.
void clear_static_flags() { SDMMC1->ICR = kStaticFlags; }

// Sends CMD13 to the selected card. The state field comes from bits 12..9 of the R1 reply: RESP1
// 0x00000900 gives state 4. The whole R1 is passed back when `status` is given.
uint32_t card_state(uint32_t* state, uint32_t* status = nullptr) {
    const uint32_t error = send_command(13, sd.card_rca << 16, RespShort);
    if (error != MivoHalSdErrorNone) return error;
    const uint32_t r1 = SDMMC1->RESP1;
    *state = (r1 >> 9) & 0xFU;
    if (status) *status = r1;
    return MivoHalSdErrorNone;
}

// CMD13 until the card is back in transfer state and ready for data, within
// `timeout_ms` milliseconds.
uint32_t wait_for_transfer_state(uint32_t timeout_ms) {
    // The deadline starts before the first CMD13, so the poll time counts toward `timeout_ms`.
    Deadline deadline(timeout_ms);
    for (;;) {
        uint32_t state = 0, status = 0;
        const uint32_t error = card_state(&state, &status);
        if (error != MivoHalSdErrorNone) return error;
        // Both conditions are needed: a card can be in transfer state while still busy
        // programming. A CMD13 error ends the wait at once instead of retrying.
        if (state == SdCardStateTransfer && (status & kR1ReadyForData)) return MivoHalSdErrorNone;
        if (deadline.expired()) return MivoHalSdErrorTimeout;
    }
}

// Changes only the clock divider, power-save, bus width, edge and flow-control bits of CLKCR.
// Hardware flow control is always turned on, and the negative-edge bit is always cleared.
void configure(uint32_t divider, uint32_t widbus, bool power_save) {
    MODIFY_REG(SDMMC1->CLKCR,
               SDMMC_CLKCR_CLKDIV | SDMMC_CLKCR_PWRSAV | SDMMC_CLKCR_WIDBUS | SDMMC_CLKCR_NEGEDGE |
                   SDMMC_CLKCR_HWFC_EN,
               divider | widbus | SDMMC_CLKCR_HWFC_EN | (power_save ? SDMMC_CLKCR_PWRSAV : 0U));
    // The chosen divider and width are cached, so later calls can keep one while changing the
    // other, as the wide-bus step does with sd.clock_div.
    sd.clock_div = divider;
    sd.bus_width_bits = widbus;
}

// Smallest divider whose card clock clk / (2 * divider) stays at or below
// `limit_hz` (0: undivided).
uint32_t divider_for(uint32_t limit_hz) {
    // A kernel clock already at or under the limit runs undivided.
    if (sd.clk <= limit_hz) return 0;
    const uint32_t twice = 2U * limit_hz;
    // Rounds up so the result never exceeds the limit. With clk 200 MHz and a 25 MHz limit, twice
    // is 50 MHz and the divider is 4, giving 25 MHz. With a 52 MHz limit the divider is
    // ceil(200/104) = 2, giving 50 MHz.
    uint32_t divider = (sd.clk + twice - 1U) / twice;
    // Clamped to the widest value the CLKDIV field holds, so a very slow limit gets the slowest
    // clock available.
    if (divider > SDMMC_CLKCR_CLKDIV_Msk) divider = SDMMC_CLKCR_CLKDIV_Msk;
    return divider;
}

// Reads a register of `size` bytes through the FIFO by polling; command
// `index` starts it.
uint32_t read_fifo(uint8_t index, uint32_t arg, uint8_t* out, uint32_t size) {
    // Drops stale flags before the data path is armed, so an old DATAEND cannot end this read.
    clear_static_flags();
    SDMMC1->DTIMER = kDataTimeoutClocks;
    SDMMC1->DLEN = size;
    // The data path is armed before the command, so it is ready when the card starts sending. The
    // block size field is log2 of `size`, so `size` must be a power of two: 512 gives 9, 64 gives
    // 6, 8 gives 3.
    SDMMC1->DCTRL = SDMMC_DCTRL_DTDIR | (uint32_t(__builtin_ctz(size)) << SDMMC_DCTRL_DBLOCKSIZE_Pos) |
                    SDMMC_DCTRL_DTEN;
    // The command that makes the card send the register. Its R1 status is checked like any other.
    uint32_t error = send_command(index, arg, RespShort);
    if (error != MivoHalSdErrorNone) {
        // A refused command leaves the armed data path behind. The FIFO reset and the DCTRL clear
        // take it down again.
        SDMMC1->DCTRL = SDMMC_DCTRL_FIFORST;
        SDMMC1->DCTRL = 0;
        clear_static_flags();
        return error;
    }
    uint32_t got = 0;
    Deadline deadline(kRegisterReadMs);
    for (;;) {
        const uint32_t sta = SDMMC1->STA;
        // FIFO data is drained before any end or error flag is looked at. DATAEND can be set while
        // words still wait in the FIFO.
        if (!(sta & SDMMC_STA_RXFIFOE)) {
            const uint32_t word = SDMMC1->FIFO;
            // Words past `size` are read and dropped so the FIFO empties, but they still count in
            // `got`.
            if (got + 4U <= size) memcpy(out + got, &word, 4);
            got += 4U;
            continue;
        }
        if (sta & SDMMC_STA_DTIMEOUT) {
            error = MivoHalSdErrorDataTimeout;
            break;
        }
        if (sta & SDMMC_STA_DCRCFAIL) {
            error = MivoHalSdErrorDataCrcFail;
            break;
        }
        if (sta & SDMMC_STA_RXOVERR) {
            error = MivoHalSdErrorRxOverrun;
            break;
        }
        // DATAEND with an empty FIFO means every word has been read.
        if (sta & SDMMC_STA_DATAEND) break;
        if (deadline.expired()) {
            error = MivoHalSdErrorTimeout;
            break;
        }
    }
    // Only a failed read resets the FIFO. Leftover words there would corrupt the next transfer.
    if (error != MivoHalSdErrorNone) {
        SDMMC1->DCTRL = SDMMC_DCTRL_FIFORST;
    }
    SDMMC1->DCTRL = 0;
    clear_static_flags();
    // A transfer that ended cleanly but delivered fewer bytes than asked is reported as an
    // overrun. With size 8 and only one word read, got is 4.
    if (error == MivoHalSdErrorNone && got < size) error = MivoHalSdErrorRxOverrun;
    return error;
}

// Extracts bits hi..lo of a 128-bit long response, with bit hi ending up most significant in the
// result.
uint32_t bits(const uint32_t reg[4], unsigned hi, unsigned lo) {
    // reg[0] holds bits 127..96.
    uint32_t value = 0;
    // Counts down from hi to lo. bit-- > lo also ends correctly when lo is 0, where a signed loop
    // would be needed otherwise.
    for (unsigned bit = hi + 1; bit-- > lo;) {
        // Bit 127 is in word 3 - 127/32 = 0 at position 31. Bit 12 is in word 3 at position 12.
        const uint32_t word = reg[3 - bit / 32];
        value = (value << 1) | ((word >> (bit % 32)) & 1U);
    }
    return value;
}

// Decodes the raw CSD and CID captured during identification. The block count depends on
// sd.info.type, and for a high-capacity MMC also on ext_csd_reg, so both must be set before the
// call.
bool parse_csd_cid() {
    const uint32_t* c = sd.csd_raw;
    sd.csd.csd_struct = uint8_t(bits(c, 127, 126));
    sd.csd.taac = uint8_t(bits(c, 119, 112));
    sd.csd.nsac = uint8_t(bits(c, 111, 104));
    sd.csd.max_bus_clk_freq = uint8_t(bits(c, 103, 96));
    sd.csd.card_comd_classes = uint16_t(bits(c, 95, 84));
    sd.csd.rd_block_len = uint8_t(bits(c, 83, 80));
    sd.csd.part_block_read = uint8_t(bits(c, 79, 79));
    sd.csd.wr_block_misalignment = uint8_t(bits(c, 78, 78));
    sd.csd.rd_block_misalignment = uint8_t(bits(c, 77, 77));
    sd.csd.dsr_impl = uint8_t(bits(c, 76, 76));
    sd.csd.max_wr_block_len = uint8_t(bits(c, 25, 22));
    sd.csd.perm_wr_protect = uint8_t(bits(c, 13, 13));
    sd.csd.temp_wr_protect = uint8_t(bits(c, 12, 12));

    uint64_t blocks = 0;
    // Each card type encodes capacity differently. An unknown type stops the system through
    // mivo_crash.
    switch (sd.info.type) {
    case MivoHalSdTypeSC:
    case MivoHalSdTypeMMCLowCapacity: {
        sd.csd.device_size = bits(c, 73, 62);
        sd.csd.device_size_mul = uint8_t(bits(c, 49, 47));
        // In 64 bits: a 4 GiB legacy card overflows 32.
        const uint64_t bytes = (uint64_t{sd.csd.device_size} + 1U) << (sd.csd.device_size_mul + 2U)
                                                                   << sd.csd.rd_block_len;
        // Example: device_size 4095, multiplier 7, block length 10 gives 4096 << 9 << 10 = 2 GiB,
        // which is 4,194,304 blocks.
        blocks = bytes / kBlockSize;
        break;
    }
    case MivoHalSdTypeHCXC:
        sd.csd.device_size = bits(c, 69, 48);
        // Capacity counts in 512 KiB units. device_size 15159 gives 15160 * 1024 = 15,523,840
        // blocks.
        blocks = (uint64_t{sd.csd.device_size} + 1U) * 1024U;
        break;
    // A high-capacity MMC takes its size from EXT_CSD SEC_COUNT, so mmc_read_ext_csd must already
    // have succeeded.
    case MivoHalSdTypeMMCHighCapacity:
        sd.csd.device_size = bits(c, 73, 62);
        // device_size is stored for reference only; SEC_COUNT is the capacity used.
        blocks = sd.ext_csd_reg.sec_count();
        break;
    default:
        mivo_crash("Unknown SD/MMC type");
    }
    // Clamped, because block addresses elsewhere are 32-bit. Bounds checks in blocks compare
    // against this value.
    sd.info.logical_block_count = blocks > UINT32_MAX ? UINT32_MAX : uint32_t(blocks);
    sd.info.logical_block_size = kBlockSize;

    const uint32_t* id = sd.cid;
    sd.info.manufacturer_id = uint8_t(bits(id, 127, 120));
    sd.info.oem_id[0] = char(bits(id, 119, 112));
    sd.info.oem_id[1] = char(bits(id, 111, 104));
    sd.info.oem_id[2] = 0;
    // Five name characters taken one byte at a time from bit 103 downward: character 0 is bits
    // 103..96 and character 4 is bits 71..64.
    for (unsigned i = 0; i < 5; i++) sd.info.product_name[i] = char(bits(id, 103 - 8 * i, 96 - 8 * i));
    sd.info.product_name[5] = 0;
    sd.info.product_revision_major = uint8_t(bits(id, 63, 60));
    sd.info.product_revision_minor = uint8_t(bits(id, 59, 56));
    sd.info.product_serial_number = bits(id, 55, 24);
    sd.info.manufacturing_month = uint8_t(bits(id, 11, 8));
    // The year field counts from 2000, so a raw 0x18 gives 2024.
    sd.info.manufacturing_year = uint16_t(2000U + bits(id, 19, 12));
    return true;
}

// RESP1 holds the top 32 bits of a long response. This order matches what bits() expects, with
// out[0] as bits 127..96.
void read_long_response(uint32_t out[4]) {
    out[0] = SDMMC1->RESP1;
    out[1] = SDMMC1->RESP2;
    out[2] = SDMMC1->RESP3;
    out[3] = SDMMC1->RESP4;
}

// Identification clock and power-up. With a 48 MHz kernel clock the divider is 60, giving 48 MHz /
// 120 = 400 kHz.
void low_speed_start() {
    // One-bit bus, no power save. The card clock must keep running through identification.
    configure(sd.clk / 800000U, 0, false);
    SDMMC1->POWER = SDMMC_POWER_PWRCTRL;
    // A divider of 0 means the clock is undivided, matching configure's convention.
    const uint32_t card_hz = sd.clock_div ? sd.clk / (2U * sd.clock_div) : sd.clk;
    // Waits at least 74 card clock cycles after power-on, converted to microseconds and rounded up
    // by one. At 400 kHz that is 185 + 1 µs. The guard against 0 Hz avoids a division by zero.
    mivo_hal_cortex_delay_us(uint32_t(74000000ULL / (card_hz ? card_hz : 1U)) + 1U);
}

// ---- eMMC ------------------------------------------------------------------------------

uint32_t mmc_switch(uint32_t arg) {
    // CMD6 with the argument built by the caller. Its R1 is checked before any polling.
    uint32_t error = send_command(6, arg, RespShort);
    if (error != MivoHalSdErrorNone) return error;
    // Polls CMD13 until the card is ready again, bounded by count rather than time.
    for (uint32_t polls = 0;; polls++) {
        if (polls >= kMaxPolls) return MivoHalSdErrorTimeout;
        uint32_t state = 0, status = 0;
        error = card_state(&state, &status);
        if (error != MivoHalSdErrorNone) return error;
        // The switch-error bit means the card refused the setting, so the waiting stops at once.
        if (status & kR1SwitchError) return MivoHalSdErrorGeneralUnknownErr;
        if (status & kR1ReadyForData) return MivoHalSdErrorNone;
    }
}

// CMD8 on an MMC returns the 512-byte EXT_CSD through the FIFO.
uint32_t mmc_read_ext_csd() { return read_fifo(8, 0, sd.ext_csd_reg.raw, sizeof(sd.ext_csd_reg.raw)); }

// Chooses the power-class value that EXT_CSD lists for the clock mode. Double-data-rate has
// priority over high speed, which has priority over the slow table.
uint32_t mmc_update_power_class(bool high_speed, bool ddr) {
    const uint8_t source = ddr ? sd.ext_csd_reg.pwr_cl_ddr52_195()
                               : high_speed ? sd.ext_csd_reg.pwr_cl_52_195() : sd.ext_csd_reg.pwr_cl_26_195();
    // The 8-bit width setting selects the high nibble of the table byte. Every other width uses
    // the low nibble.
    const bool eight = sd.bus_width_bits == SDMMC_CLKCR_WIDBUS_1;
    // For a table byte 0x53, an 8-bit bus wants 5 and other widths want 3.
    const uint8_t wanted = eight ? uint8_t(source >> 4) : uint8_t(source & 0x0FU);
    // No switch is issued when the device already uses the wanted class.
    if (wanted == (sd.ext_csd_reg.power_class() & 0x0FU)) return MivoHalSdErrorNone;
    // The wanted class goes into bits 15..8 of the argument: wanted 3 gives 0x03BB0300.
    uint32_t error = mmc_switch(0x03BB0000U + uint32_t{wanted} * 256U);
    // EXT_CSD is re-read after a successful switch, so the next comparison and later lookups see
    // the new value.
    if (error == MivoHalSdErrorNone) error = mmc_read_ext_csd();
    return error;
}

// Tries the card as an eMMC. Each step runs only if the previous ones succeeded, and any failure
// returns false with the controller powered and in whatever bus state it reached.
bool sdmmc_init_mmc() {
    low_speed_start();
    // CMD0 returns the card to idle before the operating-conditions loop.
    uint32_t error = send_command(0, 0, RespNone);
    uint32_t ocr = 0;
    if (error == MivoHalSdErrorNone) {
        // Repeats CMD1 until bit 31 of the reply is set, for at most kMaxPolls tries. An SD card
        // does not answer, which makes this function fail and lets the caller fall back to SD.
        for (uint32_t tries = 0;; tries++) {
            if (tries >= kMaxPolls) {
                error = MivoHalSdErrorInvalidVoltRange;
                break;
            }
            if (send_command(1, 0xC0FF8000U, RespShortNoCrc) != MivoHalSdErrorNone) {
                error = MivoHalSdErrorUnsupportedFeature;
                break;
            }
            ocr = SDMMC1->RESP1;
            // The last OCR is kept for the capacity test that follows.
            if (ocr & (1U << 31)) break;
        }
    }
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_power_on failed with error 0x%08lx", (unsigned long)error);
        MIVO_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    // The top byte 0xC0 marks high capacity, which makes block numbers the transfer address. Any
    // other value is treated as byte-addressed.
    if ((ocr >> 24) == 0xC0U) {
        sd.info.type = MivoHalSdTypeMMCHighCapacity;
        MIVO_LOG_D(TAG, "Found high capacity MMC");
    } else {
        sd.info.type = MivoHalSdTypeMMCLowCapacity;
        MIVO_LOG_D(TAG, "Found low capacity MMC");
    }
    sd.info.version = MivoHalSdVersion2;
    sd.info.speed = MivoHalSdSpeedNormal;

    // Identification: the host gives the device its address.
    sd.card_rca = 2;
    // Identification continues only if the controller is still powered on.
    error = (SDMMC1->POWER & SDMMC_POWER_PWRCTRL) == SDMMC_POWER_PWRCTRL ? MivoHalSdErrorNone
                                                                         : MivoHalSdErrorRequestNotApplicable;
    // CMD2 then CMD3: the CID is captured and the host-chosen address 2 is given to the device.
    if (error == MivoHalSdErrorNone) error = send_command(2, 0, RespLong);
    if (error == MivoHalSdErrorNone) {
        read_long_response(sd.cid);
        error = send_command(3, sd.card_rca << 16, RespShort);
    }
    // CMD9 reads the CSD at that address, and CMD7 selects the card for data transfers.
    if (error == MivoHalSdErrorNone) error = send_command(9, sd.card_rca << 16, RespLong);
    if (error == MivoHalSdErrorNone) {
        read_long_response(sd.csd_raw);
        error = send_command(7, sd.card_rca << 16, RespShort);
    }
    uint32_t state = 0;
    if (error == MivoHalSdErrorNone) error = card_state(&state);
    // EXT_CSD is read before parsing, because a high-capacity device's block count comes from it.
    if (error == MivoHalSdErrorNone) error = mmc_read_ext_csd();
    if (error == MivoHalSdErrorNone) {
        // The parse result is not checked; it has no failure return apart from the crash for an
        // unknown type.
        parse_csd_cid();
        error = card_state(&state);
    }
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_init_card failed with error 0x%08lx", (unsigned long)error);
        MIVO_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }
    // Fixes the block length at 512 bytes for byte-addressed devices.
    error = send_command(16, kBlockSize, RespShort);
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "SDMMC_CmdBlockLength failed with error 0x%08lx", (unsigned long)error);
        MIVO_LOG_E(TAG, "sdmmc_init_mmc failed");
        return false;
    }

    // Four-bit bus.
    error = mmc_update_power_class(false, false);
    // The bus-width switch follows the power-class update, so the device runs in the class chosen
    // for the new mode.
    if (error == MivoHalSdErrorNone) error = mmc_switch(0x03B70100U);
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_wide_bus_mode failed");
        return false;
    }
    // The host goes to the 4-bit width only after the device has switched. The identification
    // divider is kept.
    configure(sd.clock_div, SDMMC_CLKCR_WIDBUS_0, false);

    // Speed: high speed at 52 MHz where the device offers it. Dual data rate
    // is not used: the card clock stays within the single-rate timing.
    if (sd.ext_csd_reg.device_type() & 0x02U) {
        // The same order applies for high speed: the power class first, then the timing switch,
        // then the faster host clock with power save.
        error = mmc_update_power_class(true, false);
        if (error == MivoHalSdErrorNone) error = mmc_switch(0x03B90100U);
        if (error == MivoHalSdErrorNone) {
            // The host clock is raised only after the switch succeeds. A failed switch leaves
            // error set, and start-up fails below.
            configure(divider_for(kMmcHighSpeedHz), sd.bus_width_bits, true);
            sd.high_speed = true;
            sd.info.speed = MivoHalSdSpeedHigh;
        }
    }
    // Ends start-up only when the device is back in transfer state and ready.
    if (error == MivoHalSdErrorNone) error = wait_for_transfer_state(kRegisterReadMs);
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_mmc_config_speed_bus_mode failed");
        return false;
    }
    return true;
}

// ---- SD ----------------------------------------------------------------------------------

uint32_t sd_read_status() {
    // Reads the 64-byte SD status. The block length has to match the register's size for this read
    // and is set back to 512 afterwards.
    uint8_t raw[64];
    // CMD16 sets the block length to 64. CMD55 then marks the next command as
    // application-specific, so index 13 becomes the status read.
    uint32_t error = send_command(16, 64, RespShort);
    if (error == MivoHalSdErrorNone) error = send_command(55, sd.card_rca << 16, RespShort);
    if (error == MivoHalSdErrorNone) error = read_fifo(13, 0, raw, sizeof(raw));
    // The lock test reads RESP1, which at this point holds the R1 answer to the status-read
    // command.
    if (error == MivoHalSdErrorNone && (SDMMC1->RESP1 & kR1CardLocked)) error = MivoHalSdErrorLockUnlockFailed;
    if (error == MivoHalSdErrorNone) {
        // The register arrives most significant byte first; the FIFO words are
        // little-endian, so word n holds bytes 4n..4n+3.
        sd.status.data_bus_width = uint8_t(raw[0] >> 6);
        sd.status.secured_mode = uint8_t((raw[0] >> 5) & 1U);
        sd.status.card_type = uint16_t((raw[2] << 8) | raw[3]);
        sd.status.protected_area_size =
            (uint32_t{raw[4]} << 24) | (uint32_t{raw[5]} << 16) | (uint32_t{raw[6]} << 8) | raw[7];
        sd.status.speed_class = raw[8];
        sd.status.performance_move = raw[9];
        sd.status.allocation_unit_size = uint8_t(raw[10] >> 4);
        sd.status.erase_size = uint16_t((raw[11] << 8) | raw[12]);
        sd.status.erase_timeout = uint8_t(raw[13] >> 2);
        sd.status.erase_offset = uint8_t(raw[13] & 3U);
        sd.status.uhs_speed_grade = uint8_t((raw[14] >> 4) & 0x0FU);
        sd.status.uhs_allocation_unit_size = uint8_t(raw[14] & 0x0FU);
        sd.status.video_speed_class = raw[15];
    }
    // Runs even after a failure, so the card is not left with a 64-byte block length. The first
    // error still takes precedence.
    const uint32_t restore = send_command(16, kBlockSize, RespShort);
    if (error == MivoHalSdErrorNone) error = restore;
    return error;
}

// Reads the 8-byte SCR, checks that 4-bit width is offered, then sends the bus-width application
// command. The block length stays 8 on return; the caller sets it back.
uint32_t sd_wide_bus_enable() {
    uint8_t scr[8];
    // The block length must equal the SCR size for the FIFO read to work.
    uint32_t error = send_command(16, 8, RespShort);
    if (error == MivoHalSdErrorNone) error = send_command(55, sd.card_rca << 16, RespShort);
    if (error == MivoHalSdErrorNone) {
        error = read_fifo(51, 0, scr, sizeof(scr));
        if (error == MivoHalSdErrorDataTimeout) MIVO_LOG_E(TAG, "SDTIMEOUT");
        else if (error == MivoHalSdErrorDataCrcFail) MIVO_LOG_E(TAG, "SDCRCFAIL");
        else if (error == MivoHalSdErrorRxOverrun) MIVO_LOG_E(TAG, "SDRXOVERR");
        else if (error == MivoHalSdErrorTimeout) MIVO_LOG_E(TAG, "SDMMC_ReadFIFO failed with timeout");
    }
    // SD_BUS_WIDTHS is bits 51..48 of the SCR (second byte, low nibble); bit 2
    // of it is the four-bit width.
    if (error == MivoHalSdErrorNone && !(scr[1] & 0x04U)) error = MivoHalSdErrorRequestNotApplicable;
    // Each application command needs its own CMD55 first, so the width change is preceded by
    // another one.
    if (error == MivoHalSdErrorNone) error = send_command(55, sd.card_rca << 16, RespShort);
    if (error == MivoHalSdErrorNone) error = send_command(6, 2, RespShort);
    return error;
}

// Starts the card as SD, reached only after the MMC attempt has failed. This fallback redoes the
// low-speed power-up and CMD0 from scratch.
bool sdmmc_init_sdcard() {
    low_speed_start();
    uint32_t error = send_command(0, 0, RespNone);
    if (error == MivoHalSdErrorNone) {
        // CMD8's reply is checked separately from the R1 rules, because a first-generation card
        // does not answer it at all.
        const uint32_t cmd8 = send_command(8, 0x1AAU, RespShort, 0, false);
        // A timeout identifies a first-generation card. CMD0 is sent again to put it back in idle
        // after the unanswered command.
        if (cmd8 == MivoHalSdErrorTimeout) {
            MIVO_LOG_D(TAG, "No response to CMD8, assume SD card v1.x");
            sd.info.version = MivoHalSdVersion1;
            // From here a v1 card continues straight into the ACMD41 loop.
            error = send_command(0, 0, RespNone);
        } else {
            MIVO_LOG_D(TAG, "Response to CMD8, assume SD card v2.x");
            sd.info.version = MivoHalSdVersion2;
            // A v2 card must answer CMD8 without error and accept CMD55. Anything else ends
            // start-up as unsupported.
            if (cmd8 != MivoHalSdErrorNone || send_command(55, 0, RespShort) != MivoHalSdErrorNone) {
                error = MivoHalSdErrorUnsupportedFeature;
            }
        }
    }
    uint32_t ocr = 0;
    if (error == MivoHalSdErrorNone) {
        for (uint32_t tries = 0;; tries++) {
            if (tries >= kMaxPolls) {
                error = MivoHalSdErrorInvalidVoltRange;
                break;
            }
            // Each ACMD41 try is a CMD55/ACMD41 pair. The loop ends when bit 31 of the OCR is set
            // or after kMaxPolls pairs.
            error = send_command(55, 0, RespShort);
            if (error == MivoHalSdErrorNone) error = send_command(41, 0xC1100000U, RespShortNoCrc);
            if (error != MivoHalSdErrorNone) {
                error = MivoHalSdErrorUnsupportedFeature;
                break;
            }
            ocr = SDMMC1->RESP1;
            // The final OCR is kept for the capacity test below.
            if (ocr & (1U << 31)) break;
        }
    }
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_power_on failed with error 0x%08lx", (unsigned long)error);
        return false;
    }
    // Bit 30 of the final OCR selects block addressing (HCXC); without it the card is
    // byte-addressed.
    sd.info.type = (ocr & (1U << 30)) ? MivoHalSdTypeHCXC : MivoHalSdTypeSC;

    // After CMD2 captures the CID, the loop repeats CMD3 until the card publishes a nonzero
    // address.
    error = send_command(2, 0, RespLong);
    if (error == MivoHalSdErrorNone) {
        read_long_response(sd.cid);
        Deadline deadline(kRegisterReadMs);
        sd.card_rca = 0;
        // A zero address would be unusable, so the loop keeps asking within kRegisterReadMs.
        while (error == MivoHalSdErrorNone && sd.card_rca == 0) {
            // R6: the published address in the upper half, status bits below.
            error = send_command(3, 0, RespShort, 0, false);
            if (error == MivoHalSdErrorNone) sd.card_rca = SDMMC1->RESP1 >> 16;
            // The deadline is checked only while no address has arrived, so a good reply on the
            // last try still counts.
            if (sd.card_rca == 0 && deadline.expired()) error = MivoHalSdErrorTimeout;
        }
    }
    // CMD9 reads the CSD. It can be parsed at once because SD capacity needs no EXT_CSD. CMD7 then
    // selects the card.
    if (error == MivoHalSdErrorNone) error = send_command(9, sd.card_rca << 16, RespLong);
    if (error == MivoHalSdErrorNone) {
        read_long_response(sd.csd_raw);
        // parse_csd_cid runs before the card is selected; the decoding uses only the stored CSD
        // and CID.
        parse_csd_cid();
        error = send_command(7, sd.card_rca << 16, RespShort);
    }
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_init_card failed with error 0x%08lx", (unsigned long)error);
    }
    // CMD16 is skipped when an earlier step failed. Either way the same failure path below returns
    // false.
    if (error == MivoHalSdErrorNone) error = send_command(16, kBlockSize, RespShort);
    if (error != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_init_card failed");
        return false;
    }

    // Reads the SD status, whose UHS fields decide the speed label.
    if (sd_read_status() != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sd_mmc_get_card_status failed");
        return false;
    }
    if (sd.info.type == MivoHalSdTypeHCXC) {
        // The label is informational only: an HCXC card with either UHS field nonzero is reported
        // as ultra high, yet it is clocked at default speed below.
        sd.info.speed = (sd.status.uhs_speed_grade || sd.status.uhs_allocation_unit_size) ? MivoHalSdSpeedUltraHigh
                                                                                          : MivoHalSdSpeedHigh;
    } else {
        sd.info.speed = MivoHalSdSpeedNormal;
    }

    // Four-bit bus, and the clock of default speed: the card is never switched
    // to high speed, so whatever its class it runs at 25 MHz at most.
    uint32_t state = 0, status = 0;
    // A locked card cannot take data commands, so it is rejected before the bus is widened.
    error = card_state(&state, &status);
    if (error == MivoHalSdErrorNone && (status & kR1CardLocked)) {
        MIVO_LOG_E(TAG, "SD Card unlock failed");
        error = MivoHalSdErrorLockUnlockFailed;
    }
    if (error == MivoHalSdErrorNone) error = sd_wide_bus_enable();
    // Failure to widen is recorded, not returned at once: the clock is still configured before
    // start-up is failed.
    const bool wide = error == MivoHalSdErrorNone;
    if (!wide) MIVO_LOG_E(TAG, "sdmmc_wide_bus_enable failed with error 0x%08lx", (unsigned long)error);
    // The card clock is set to at most 25 MHz with power save on. The width is 4-bit only if the
    // card accepted it, otherwise 1-bit.
    configure(divider_for(kSdNormalHz), wide ? SDMMC_CLKCR_WIDBUS_0 : 0U, true);
    // Restores the 512-byte block length that sd_wide_bus_enable left at 8.
    const uint32_t block_len = send_command(16, kBlockSize, RespShort);
    if (!wide || block_len != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_config_wide_bus_operation failed");
        return false;
    }

    // Start-up counts as done only when the card reports transfer state and ready for data.
    if (wait_for_transfer_state(kRegisterReadMs) != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_get_card_state failed");
        MIVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed");
        return false;
    }
    return true;
}

// ---- transfers -------------------------------------------------------------------------

void stop_data_path() {
    // Masks the data interrupts first, so a late flag does not run the handler while the path is
    // torn down.
    CLEAR_BIT(SDMMC1->MASK, kDataInterrupts);
    SDMMC1->IDMACTRL = 0;
    SDMMC1->DLEN = 0;
    // Pulsing FIFORST and then clearing DCTRL empties the FIFO and disarms the data path.
    SDMMC1->DCTRL = SDMMC_DCTRL_FIFORST;
    SDMMC1->DCTRL = 0;
}

// Interrupt handler for SDMMC1, installed only while blocks() runs. Completion is checked before
// errors, and either path ends by raising exactly one event, except that an error without an
// active DMA transfer raises none.
void sdmmc_isr(void* context) {
    (void)context;
    // One status snapshot decides which path runs.
    const uint32_t sta = SDMMC1->STA;
    if (sta & SDMMC_STA_DATAEND) {
        SDMMC1->ICR = SDMMC_ICR_DATAENDC;
        CLEAR_BIT(SDMMC1->MASK, kDataInterrupts);
            uint32_t raise = MIVO_HAL_SDMMC_EVENT_TRANSFER_COMPLETE;
        // Data registers are cleared only when this driver started a DMA transfer.
        if (dma.state & kStateDma) {
            SDMMC1->DLEN = 0;
            SDMMC1->DCTRL = 0;
            SDMMC1->IDMACTRL = 0;
            // A multi-block transfer must be ended with CMD12. The handler sends CMD12 and waits
            // for its reply in interrupt context.
            if (dma.state & kStateMulti) {
                uint32_t error = send_command(12, 0, RespShort, SDMMC_CMD_CMDSTOP);
                // A card reading ahead past its last block flags the stop of
                // a read that ended exactly there; the data itself is whole.
                if (error == MivoHalSdErrorAddrOutOfRange && dma.ends_at_last_block) error = MivoHalSdErrorNone;
                // Any other CMD12 failure is added to dma.error and turns the event into a
                // transfer error.
                if (error != MivoHalSdErrorNone) {
                    dma.error = dma.error | error;
                    raise = MIVO_HAL_SDMMC_EVENT_TRANSFER_ERROR;
                }
            }
            // Clearing state here tells an error arriving later that no transfer is active.
            dma.state = 0;
        }
        // Clears flags before raising the event, so the waiter sees a clean controller.
        clear_static_flags();
        mivo_hal_sdmmc_event_set(raise);
        return;
    }
    // Each error bit adds its code to those already in dma.error.
    if (sta & kDataErrorFlags) {
        uint32_t error = dma.error;
        if (sta & SDMMC_STA_DCRCFAIL) error |= MivoHalSdErrorDataCrcFail;
        if (sta & SDMMC_STA_DTIMEOUT) error |= MivoHalSdErrorDataTimeout;
        if (sta & SDMMC_STA_TXUNDERR) error |= MivoHalSdErrorTxUnderrun;
        if (sta & SDMMC_STA_RXOVERR) error |= MivoHalSdErrorRxOverrun;
        clear_static_flags();
        CLEAR_BIT(SDMMC1->MASK, kDataInterrupts);
        SET_BIT(SDMMC1->DCTRL, SDMMC_DCTRL_FIFORST);
        // CMD12 stops the card whatever the transfer kind. Its failure code is added to the others
        // without an R1 check.
        error |= send_command(12, 0, RespShort, SDMMC_CMD_CMDSTOP, false);
        dma.error = error;
        // The stop command can abort the data path. The abort flag is cleared so it does not
        // linger into the next transfer.
        SDMMC1->ICR = SDMMC_ICR_DABORTC;
        // The path is torn down and the error event raised only for an active DMA transfer that
        // has a nonzero error.
        if ((dma.state & kStateDma) && dma.error != MivoHalSdErrorNone) {
            stop_data_path();
            dma.state = 0;
            mivo_hal_sdmmc_event_set(MIVO_HAL_SDMMC_EVENT_TRANSFER_ERROR);
        }
    }
}

// Starts one DMA transfer of `count` blocks at card block `address`.
uint32_t start_dma(bool write, uint8_t* buffer, uint32_t address, uint32_t count) {
    // The internal DMA needs a word-aligned base address. blocks() routes unaligned buffers
    // through a bounce buffer, so this check only catches direct misuse.
    if (reinterpret_cast<uintptr_t>(buffer) % 4U != 0) {
        mivo_crash(write ? "sdmmc_write_blocks_dma: data pointer is not aligned"
                         : "sdmmc_read_blocks_dma: data pointer is not aligned");
    }
    // Old events are cleared before anything starts, so an event from an earlier transfer cannot
    // end this wait.
    mivo_hal_sdmmc_event_clear(MIVO_HAL_SDMMC_EVENT_TRANSFER_COMPLETE | MIVO_HAL_SDMMC_EVENT_TRANSFER_ERROR);
    dma.error = MivoHalSdErrorNone;
    if (write) {
        dma.tx_buffer = buffer;
        dma.tx_size = count * kBlockSize;
    } else {
        dma.rx_buffer = buffer;
        dma.rx_size = count * kBlockSize;
    }
    const bool high_capacity =
        sd.info.type == MivoHalSdTypeHCXC || sd.info.type == MivoHalSdTypeMMCHighCapacity;
    // High-capacity cards take block numbers and others take byte offsets. Block 10 is argument 10
    // or 5120.
    const uint32_t arg = high_capacity ? address : address * kBlockSize;
    clear_static_flags();
    SDMMC1->DTIMER = kDataTimeoutClocks;
    SDMMC1->DLEN = count * kBlockSize;
    // The block size field 9 means 2^9 = 512 bytes. DTEN is left clear; the command carries
    // CMDTRANS, which starts the data path together with the command.
    SDMMC1->DCTRL = (write ? 0U : SDMMC_DCTRL_DTDIR) | (9U << SDMMC_DCTRL_DBLOCKSIZE_Pos);
    SDMMC1->IDMABASER = reinterpret_cast<uintptr_t>(buffer);
    SDMMC1->IDMACTRL = SDMMC_IDMA_IDMAEN;
    // State is set before the command is sent, because the handler may run as soon as data flows.
    dma.state = count > 1 ? (kStateDma | kStateMulti) : (kStateDma | kStateSingle);
    // Computed in 64 bits: address 4,194,303 with count 1 on a 4,194,304-block card sets it.
    dma.ends_at_last_block = uint64_t{address} + count == sd.info.logical_block_count;
    // Multi-block write 25, single-block write 24, multi-block read 18, single-block read 17.
    const uint8_t index = write ? (count > 1 ? 25 : 24) : (count > 1 ? 18 : 17);
    // The transfer command's own R1 is checked. On refusal the path is taken down and the error
    // returned, with no event raised.
    const uint32_t error = send_command(index, arg, RespShort, SDMMC_CMD_CMDTRANS);
    if (error != MivoHalSdErrorNone) {
        stop_data_path();
        dma.state = 0;
        clear_static_flags();
        return error;
    }
    // Data interrupts are unmasked only once the card has accepted the command.
    SET_BIT(SDMMC1->MASK, kDataInterrupts);
    return MivoHalSdErrorNone;
}

// Takes the data path down after a transfer that did not end: no DMA into a
// buffer that is about to go out of scope, the card stopped, the FIFO empty.
void abort_transfer() {
    // The DMA is stopped first, then CMD12 is sent ignoring its result, and the flags are cleared
    // last, so nothing is left pending for the next transfer.
    stop_data_path();
    dma.state = 0;
    send_command(12, 0, RespShort, SDMMC_CMD_CMDSTOP, false);
    clear_static_flags();
}

// Runs one DMA transfer and waits for it. The same wait_ms applies to the event wait and again to
// the programming wait, so a call can take up to about twice the timeout.
bool transfer(bool write, uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    const char* what = write ? "sdmmc_write_blocks_dma" : "sdmmc_read_blocks_dma";
    // A size_t timeout larger than 32 bits is clamped to UINT32_MAX milliseconds.
    const uint32_t wait_ms = timeout_ms > UINT32_MAX ? UINT32_MAX : uint32_t(timeout_ms);
    const uint32_t error = start_dma(write, buffer, address, count);
    if (error != MivoHalSdErrorNone) {
        if (write) {
            MIVO_LOG_E(TAG, "sdmmc_write_blocks_dma failed with error 0x%08lx", (unsigned long)error);
        } else {
            MIVO_LOG_E(TAG, "SDMMC_CmdReadSingle/MultiBlock failed with error 0x%08lx", (unsigned long)error);
        }
        MIVO_LOG_E(TAG, "%s call failed for %lu blocks at 0x%08lx", what, (unsigned long)count,
                   (unsigned long)address);
        return false;
    }
    // Waits for either event. With an RTOS the thread blocks on the flag; without one, the call
    // polls.
    const uint32_t flags = mivo_hal_sdmmc_event_wait(
        MIVO_HAL_SDMMC_EVENT_TRANSFER_COMPLETE | MIVO_HAL_SDMMC_EVENT_TRANSFER_ERROR, wait_ms);
    // On timeout the transfer is still live, so it is aborted before returning: the DMA could
    // otherwise keep writing into the caller's buffer.
    if (flags == (uint32_t)MivoFlagErrorTimeout) {
        abort_transfer();
        MIVO_LOG_E(TAG, "DMA operation timeout for %lu blocks at 0x%08lx", (unsigned long)count,
                   (unsigned long)address);
        return false;
    }
    // On error the path is aborted again, even though the handler may already have stopped it.
    if (flags & MIVO_HAL_SDMMC_EVENT_TRANSFER_ERROR) {
        abort_transfer();
        MIVO_LOG_E(TAG, "DMA operation error 0x%08lx for %lu blocks at 0x%08lx", (unsigned long)dma.error,
                   (unsigned long)count, (unsigned long)address);
        return false;
    }
    // A write is done only when the card has programmed it.
    if (wait_for_transfer_state(wait_ms) != MivoHalSdErrorNone) {
        MIVO_LOG_E(TAG, "sdmmc_wait_for_transfer_state failed after DMA for %lu blocks at 0x%08lx",
                   (unsigned long)count, (unsigned long)address);
        return false;
    }
    return true;
}

// Checks the range, then installs the handler for the duration of the call, runs the transfers and
// removes the handler. Any failure marks the card not alive.
bool blocks(bool write, uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    // An empty request succeeds without touching the hardware or the alive flag.
    if (count == 0) return true;
    // In 64 bits, so that a huge address cannot wrap past the check. A refused
    // request says nothing about the card: it stays alive.
    if (uint64_t{address} + count > sd.info.logical_block_count) {
        MIVO_LOG_E(TAG, "Address out of range");
        return false;
    }
    // Masks interrupts and clears flags before installing the handler, so a stale status cannot
    // fire it.
    CLEAR_BIT(SDMMC1->MASK, kDataInterrupts);
    clear_static_flags();
    mivo_hal_interrupt_set_isr(MivoHalInterruptIdSdMmc1, sdmmc_isr, nullptr);
    bool ok = true;
    while (ok && count > 0) {
        // An aligned buffer goes to the card in one transfer of every block.
        if (reinterpret_cast<uintptr_t>(buffer) % 4U == 0) {
            ok = transfer(write, buffer, address, count, timeout_ms);
            if (ok) count = 0;
        } else {
            // An unaligned buffer is moved one block at a time through a word-aligned stack block.
            // Adding 512 keeps the same misalignment, so every remaining block takes this path.
            alignas(4) uint8_t bounce[kBlockSize];
            if (write) memcpy(bounce, buffer, kBlockSize);
            ok = transfer(write, bounce, address, 1, timeout_ms);
            if (ok && !write) memcpy(buffer, bounce, kBlockSize);
            // The cursor advances even on failure, but the loop ends then, so nothing reads it
            // again.
            buffer += kBlockSize;
            address++;
            count--;
        }
    }
    // A failed transfer leaves the card not alive until mivo_hal_sdmmc_init_card succeeds again.
    if (!ok) {
        CLEAR_BIT(SDMMC1->MASK, kDataInterrupts);
        clear_static_flags();
        sd.card_alive = false;
    }
    // Removing the handler keeps stray SDMMC1 interrupts from reaching sdmmc_isr between requests.
    mivo_hal_interrupt_set_isr(MivoHalInterruptIdSdMmc1, nullptr, nullptr);
    // The buffer pointers are dropped, because they may point at caller or stack memory that is
    // about to go away.
    dma.rx_buffer = nullptr;
    dma.tx_buffer = nullptr;
    return ok;
}

// The GPIOC and GPIOD clocks are enabled before their pins are set to alternate function 12.
void configure_pins() {
    const GpioPin* pins[] = {&gpio_sd_card_d0, &gpio_sd_card_d1, &gpio_sd_card_d2,
                             &gpio_sd_card_d3, &gpio_sd_card_ck, &gpio_sd_card_cmd};
    // Both port clocks are needed, since the command line is on port D.
    SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_GPIOCEN | RCC_AHB2ENR1_GPIODEN);
    for (const GpioPin* pin : pins) {
        mivo_hal_gpio_init_ex(pin, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn12);
    }
}

}  // namespace

extern "C" {

// Prepares the event mechanism. It does not touch the card or the hardware.
void mivo_hal_sdmmc_init(bool have_rtos) {
    // The RTOS flag is allocated only once; repeated calls reuse it. Without an RTOS, event_flags
    // is polled instead.
    if (have_rtos && dma.event == nullptr) dma.event = mivo_event_flag_alloc();
    dma.event_flags = 0;
    sd.card_alive = false;
    MIVO_LOG_I(TAG, "Init OK");
}

// Brings up the pins, kernel clock and peripheral clock, then identifies the card. The kernel
// clock source is chosen before sd.clk is read, so every divider is derived from the clock
// actually in use.
bool mivo_hal_sdmmc_init_card(void) {
    sd.card_alive = false;
    configure_pins();
    SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
    SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_SDMMC1EN);
    // Card power settling: the card's supply has no switch.
    mivo_hal_cortex_delay_us(135000);
    // Every divider calculation during this start-up uses this frequency.
    sd.clk = mivo_hal_clock_get_freq(MivoHalClockHwSdMmc12);
    sd.high_speed = false;
    // An eMMC is tried first. If that fails, the SD sequence restarts power-up from scratch.
    if (!sdmmc_init_mmc()) {
        MIVO_LOG_E(TAG, "MMC init failed, trying SD card");
        if (!sdmmc_init_sdcard()) {
            MIVO_LOG_E(TAG, "SD card init failed");
            return false;
        }
    }
    // Reached only when one of the two start-ups completed fully.
    sd.card_alive = true;
    return true;
}

// Reads `count` blocks starting at block `address` into `buffer`, with a timeout for each
// transfer.
bool mivo_hal_sdmmc_read_blocks(uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    return blocks(false, buffer, address, count, timeout_ms);
}

bool mivo_hal_sdmmc_write_blocks(const uint8_t* buffer, uint32_t address, uint32_t count, size_t timeout_ms) {
    // The DMA only reads from a write's buffer.
    return blocks(true, const_cast<uint8_t*>(buffer), address, count, timeout_ms);
}

// Copies sd.info from the last start-up attempt and always returns true. A failed attempt may have
// left it partly filled.
bool mivo_hal_sdmmc_get_card_info(MivoHalSdInfo* info) {
    mivo_check(info);
    *info = sd.info;
    return true;
}

// Reports the flag that init_card sets and a failed transfer clears.
bool mivo_hal_sd_alive(void) { return sd.card_alive; }

// Called from the interrupt handler to signal completion or error.
void mivo_hal_sdmmc_event_set(uint32_t mask) {
    if (dma.event) {
        mivo_event_flag_set(dma.event, mask);
    } else {
        // Without an RTOS the bits are OR'ed into a volatile word that event_wait polls.
        dma.event_flags = dma.event_flags | mask;
    }
}

// start_dma uses this to drop old events before a new transfer.
void mivo_hal_sdmmc_event_clear(uint32_t mask) {
    if (dma.event) {
        mivo_event_flag_clear(dma.event, mask);
    } else {
        dma.event_flags = dma.event_flags & ~mask;
    }
}

// With an RTOS this waits for any bit in `mask`. Without one, it polls event_flags until a bit
// appears or `timeout_ms` elapses.
uint32_t mivo_hal_sdmmc_event_wait(uint32_t mask, uint32_t timeout_ms) {
    if (dma.event) return mivo_event_flag_wait(dma.event, mask, MivoFlagWaitAny, timeout_ms);
    Deadline deadline(timeout_ms);
    for (;;) {
        // Only the requested bits are looked at; other pending bits stay set.
        const uint32_t flags = dma.event_flags & mask;
        if (flags) {
            // The bits returned are consumed, so the same event is not reported twice.
            dma.event_flags = dma.event_flags & ~flags;
            return flags;
        }
        // Returns MivoFlagErrorTimeout, the value transfer() compares with, on expiry.
        if (deadline.expired()) return (uint32_t)MivoFlagErrorTimeout;
    }
}

}  // extern "C"
