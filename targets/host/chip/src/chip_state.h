// The chip: every model instance, the memories and the glue between them.
#pragma once

#include <string>
#include <vector>

#include "nvic.h"
#include "scb.h"
#include "systick.h"
#include "dwt.h"
#include "dcb.h"
#include "mpu.h"
#include "rcc.h"
#include "pwr.h"
#include "rtc.h"
#include "sai.h"
#include "tamp.h"
#include "usart.h"
#include "usb_phy.h"
#include "rng.h"
#include "flash_controller.h"
#include "gpio.h"
#include "icache.h"
#include "sdmmc.h"
#include "i2c.h"
#include "ucpd.h"
#include "exti.h"
#include "spi.h"
#include "gpdma.h"
#include "octospi.h"
#include "tim.h"

namespace vantrel_chip {

struct Chip {
    ChipConfig config;
    Nvic nvic;
    Scb scb;
    SysTickModel systick;
    Dwt dwt;
    Dcb dcb;
    Mpu mpu;
    Rcc rcc;
    Pwr pwr;
    Rtc rtc;
    Tamp tamp;
    FlashController flash;
    std::vector<Usart> usarts;
    std::array<Gpio, 10> gpio;
    Rng rng;
    PlainBlock syscfg, dbgmcu;
    Exti exti;
    ICache icache;
    Sai sai1;
    Sdmmc sdmmc;
    I2c i2c1;
    Ucpd ucpd1;
    Spi spi1{1}, spi2{2};
    Gpdma gpdma1;
    Octospi octospi1;
    PlainBlock octospim;
    Tim tim5{5}, tim8{8};
    LogSink log_sink;
    ChipMemory mem{};
    int mem_fd_flash = -1, mem_fd_system = -1;
    // Set by any register access during a run: virtual time since the last
    // reset belongs to a run that really happened.
    bool run_seen = false;
    // Register accesses by the firmware since power-on: a model can tell that
    // two of its reads came back to back, with no other access between.
    uint64_t cpu_accesses = 0;
    int unexpected = -1;
    std::string violation;  // the first broken hardware rule of this run
    Chip();
};

Chip& chip();  // the open chip (checked)
Chip* chip_or_null();
void notify_core_clock_change();  // rebase counters before HCLK changes
void report(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void set_block(int slot, Peripheral* model);
// For bus masters (DMA): whether an address lies in the register block space,
// and the model and offset behind it (null when no model sits there). Such
// accesses cost the CPU nothing.
bool in_block_space(uint64_t address);
Peripheral* model_at(uint64_t address, uint32_t* offset);
bool backup_writable();
// Firmware broke a rule of the hardware (one the chip would answer with
// undefined behaviour): report it, remember it and halt the machine.
void violation(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// After an RCC reset register changed: every block whose reset is now held
// returns to its reset state.
void reset_held_blocks();
// RTC and TAMP share one APB clock enable (RTCAPBEN).
bool rtc_clocked();

}  // namespace vantrel_chip
