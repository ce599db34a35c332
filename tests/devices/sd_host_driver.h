// A small SD/MMC host driver written against the SDMMC1 registers, as the
// firmware's would be: command with flag polling, FIFO reads of registers,
// block transfers through the internal DMA.
#pragma once

#include <stdint.h>
#include <string.h>

#include "chip_test.h"

namespace sdtest {

constexpr uint32_t kCmdDone = SDMMC_STA_CMDREND | SDMMC_STA_CCRCFAIL | SDMMC_STA_CTIMEOUT | SDMMC_STA_CMDSENT;
constexpr uint32_t kDataDone =
    SDMMC_STA_DATAEND | SDMMC_STA_DCRCFAIL | SDMMC_STA_DTIMEOUT | SDMMC_STA_RXOVERR | SDMMC_STA_IDMATE;
enum Wait : uint32_t { NoResp = 0, Short = 1, ShortNoCrc = 2, Long = 3 };

// Kernel clock PLL1 P = 80 MHz (the fixture's 160 MHz set-up), then the
// peripheral on at 400 kHz, one data line, flow control on.
inline void host_on() {
    chiptest::clock_to_160mhz();
    SET_BIT(RCC->CCIPR2, RCC_CCIPR2_SDMMCSEL);
    SET_BIT(RCC->AHB2ENR1, RCC_AHB2ENR1_SDMMC1EN);
    SDMMC1->CLKCR = 100U | SDMMC_CLKCR_HWFC_EN;
    SDMMC1->POWER = SDMMC_POWER_PWRCTRL;
}

inline void set_clock(uint32_t div, uint32_t width_bits) {
    MODIFY_REG(SDMMC1->CLKCR, SDMMC_CLKCR_CLKDIV | SDMMC_CLKCR_WIDBUS,
               div | (width_bits == 4 ? SDMMC_CLKCR_WIDBUS_0 : 0U));
}

// Sends a command and waits for its end; returns the flag that ended it.
inline uint32_t cmd(uint8_t index, uint32_t arg, Wait wait, uint32_t extra = 0) {
    SDMMC1->ICR = SDMMC_ICR_CCRCFAILC | SDMMC_ICR_CTIMEOUTC | SDMMC_ICR_CMDRENDC | SDMMC_ICR_CMDSENTC;
    SDMMC1->ARG = arg;
    SDMMC1->CMD = index | (static_cast<uint32_t>(wait) << SDMMC_CMD_WAITRESP_Pos) | SDMMC_CMD_CPSMEN | extra;
    uint32_t s;
    while (!((s = SDMMC1->STA) & kCmdDone)) {
    }
    return s & kCmdDone;
}

inline uint32_t resp1() { return SDMMC1->RESP1; }

// Reads `n` bytes of a register through the FIFO (data path armed first).
inline uint32_t read_register(uint8_t index, uint32_t arg, uint8_t* out, uint32_t n, bool app_rca = false,
                              uint16_t rca = 0) {
    if (app_rca && cmd(55, uint32_t{rca} << 16, Short) != SDMMC_STA_CMDREND) return SDMMC_STA_CTIMEOUT;
    SDMMC1->ICR = 0x1FE00FFFU;
    SDMMC1->DTIMER = 0x00FFFFFFU;
    SDMMC1->DLEN = n;
    SDMMC1->DCTRL = SDMMC_DCTRL_DTDIR | (static_cast<uint32_t>(__builtin_ctz(n)) << SDMMC_DCTRL_DBLOCKSIZE_Pos) |
                    SDMMC_DCTRL_DTEN;
    uint32_t r = cmd(index, arg, Short);
    if (r != SDMMC_STA_CMDREND) return r;
    uint32_t got = 0;
    for (;;) {
        uint32_t s = SDMMC1->STA;
        if (!(s & SDMMC_STA_RXFIFOE)) {
            uint32_t w = SDMMC1->FIFO;
            if (got + 4 <= n) memcpy(out + got, &w, 4);
            got += 4;
            continue;
        }
        if (s & kDataDone) return s & kDataDone;
    }
}

// Moves `count` blocks with the internal DMA (CMD17/18 or CMD24/25, CMD12
// after a multiple); returns the data flag that ended the transfer.
inline uint32_t transfer(bool write, uint32_t arg, void* buf, uint32_t count) {
    SDMMC1->ICR = 0x1FE00FFFU;
    SDMMC1->DTIMER = 5000000U;
    SDMMC1->DLEN = count * 512U;
    SDMMC1->DCTRL = (write ? 0U : SDMMC_DCTRL_DTDIR) | (9U << SDMMC_DCTRL_DBLOCKSIZE_Pos);
    SDMMC1->IDMABASER = reinterpret_cast<uintptr_t>(buf);
    SDMMC1->IDMACTRL = SDMMC_IDMA_IDMAEN;
    uint8_t index = write ? (count > 1 ? 25 : 24) : (count > 1 ? 18 : 17);
    uint32_t r = cmd(index, arg, Short, SDMMC_CMD_CMDTRANS);
    uint32_t s = 0;
    if (r == SDMMC_STA_CMDREND) {
        while (!((s = SDMMC1->STA) & kDataDone)) {
        }
    }
    SDMMC1->IDMACTRL = 0;
    if (count > 1 || !(s & SDMMC_STA_DATAEND)) cmd(12, 0, Short, SDMMC_CMD_CMDSTOP);
    SDMMC1->DCTRL = SDMMC_DCTRL_FIFORST;
    return r == SDMMC_STA_CMDREND ? (s & kDataDone) : r;
}

// CMD13 until the card is back in transfer state (or the deadline passes).
inline uint32_t wait_transfer_state(uint16_t rca, uint64_t deadline_ns) {
    uint32_t st = 0;
    while (vcpu_time_ns() < deadline_ns) {
        if (cmd(13, uint32_t{rca} << 16, Short) != SDMMC_STA_CMDREND) return 0;
        st = resp1();
        if (((st >> 9) & 15U) == 4 && (st & (1U << 8))) break;
    }
    return st;
}

}  // namespace sdtest
