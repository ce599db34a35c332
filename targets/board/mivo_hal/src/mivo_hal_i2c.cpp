// I2C1 as a bus controller: the bus mutex and the current handle, the
// peripheral's clock and pins around each acquire/release, and polled
// transactions in chunks of at most 255 bytes against a deadline.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_i2c.h>

#include "hal_common.h"
#include "mivo_hal_deadline.h"

#define TAG "MivoHalI2c"

namespace {

// Bits the shared register table does not name.
constexpr uint32_t kCr1NoStretch = 1U << 17;
constexpr uint32_t kCr1GeneralCall = 1U << 19;
constexpr uint32_t kOar1Enable = 1U << 15;
constexpr uint32_t kOar1TenBit = 1U << 10;
constexpr uint32_t kOar2Enable = 1U << 15;

// 400 kHz from PCLK1 at 160 MHz.
constexpr uint32_t kTiming = 0x10F02A89U;
// NBYTES holds at most 255, so longer transfers go out as reloaded chunks.
constexpr uint32_t kMaxChunk = 255;

// Created on the bus Init event and freed on Deinit. The Lock event checks that it exists, so
// mivo_hal_i2c_init_early must run before the first acquire.
MivoMutex* bus_1_mutex;

void bus_1_event(MivoHalI2cBus* bus, MivoHalI2cBusEvent event) {
    switch (event) {
    case MivoHalI2cBusEventInit:
        bus_1_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case MivoHalI2cBusEventDeinit:
        mivo_mutex_free(bus_1_mutex);
        bus_1_mutex = nullptr;
        break;
    case MivoHalI2cBusEventLock:
        mivo_check(bus_1_mutex);
        // Waits without limit for the bus; a failed acquire is fatal.
        mivo_check(mivo_mutex_acquire(bus_1_mutex, MivoWaitForever) == MivoStatusOk);
        break;
    case MivoHalI2cBusEventUnlock:
        mivo_check(mivo_mutex_release(bus_1_mutex) == MivoStatusOk);
        break;
    case MivoHalI2cBusEventActivate: {
        mivo::CriticalSection critical;
        mivo_hal_bus_enable(MivoHalBusI2C1);
        MODIFY_REG(RCC->CCIPR1, RCC_CCIPR1_I2C1SEL, 0U);  // kernel clock = PCLK1
        break;
    }
    case MivoHalI2cBusEventDeactivate: {
        mivo::CriticalSection critical;
        mivo_hal_bus_disable(MivoHalBusI2C1);
        break;
    }
    }
}

void handle_1_event(MivoHalI2cBusHandle* handle, MivoHalI2cBusHandleEvent event) {
    I2C_TypeDef* i2c = handle->bus->i2c;
    if (event == MivoHalI2cBusHandleEventActivate) {
        // Both lines become open-drain alternate function 4 with no internal pull.
        mivo_hal_gpio_init_ex(&gpio_i2c_sda, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4);
        mivo_hal_gpio_init_ex(&gpio_i2c_scl, GpioModeAltFunctionOpenDrain, GpioPullNo, GpioSpeedLow, GpioAltFn4);
        // The filter and timing settings are written while PE is clear and take hold when PE is
        // set again.
        CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
        // Analog filter on, digital filter off.
        CLEAR_BIT(i2c->CR1, I2C_CR1_ANFOFF | I2C_CR1_DNF_Msk);
        WRITE_REG(i2c->TIMINGR, kTiming);
        SET_BIT(i2c->CR1, I2C_CR1_PE);
        // Own address 0, 7-bit, not answered.
        CLEAR_BIT(i2c->OAR1, kOar1Enable);
        WRITE_REG(i2c->OAR1, 0U);
        CLEAR_BIT(i2c->OAR1, kOar1TenBit);
        // transaction rewrites the AUTOEND set here for every chunk.
        SET_BIT(i2c->CR2, I2C_CR2_AUTOEND);
        CLEAR_BIT(i2c->OAR2, kOar2Enable);
        WRITE_REG(i2c->OAR2, 0U);
        CLEAR_BIT(i2c->CR1, kCr1GeneralCall | kCr1NoStretch);
    } else {
        CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
        mivo_hal_gpio_write(&gpio_i2c_sda, true);
        mivo_hal_gpio_write(&gpio_i2c_scl, true);
        mivo_hal_gpio_init_simple(&gpio_i2c_sda, GpioModeAnalog);
        mivo_hal_gpio_init_simple(&gpio_i2c_scl, GpioModeAnalog);
    }
}

void check_current(const MivoHalI2cBusHandle* handle) {
    // Only the handle that acquired the bus may run transfers on it or release it.
    mivo_check(handle && handle->bus && handle->bus->current_handle == handle);
}

// How a chunk ends. Stop has the hardware send STOP after the count (AUTOEND). Reload stretches
// the clock with TCR set until the next count comes (RELOAD). Software stops with TC set and keeps
// the bus for a restart.
enum class ChunkEnd { Stop, Software, Reload };

// Waits for any of `flags` in ISR; false at the deadline.
bool wait_flags(I2C_TypeDef* i2c, uint32_t flags, Deadline& deadline) {
    while ((READ_REG(i2c->ISR) & flags) == 0) {
        // The caller's single deadline is used up across every wait of the transaction.
        if (deadline.is_expired()) return false;
    }
    return true;
}

// The peripheral's own state is dropped after a failure (NACK, abort,
// time-out), so that the next transaction starts from idle.
void recover(I2C_TypeDef* i2c) {
    // Pending flags are cleared, then toggling PE resets the peripheral's internal state.
    WRITE_REG(i2c->ICR, I2C_ICR_NACKCF | I2C_ICR_STOPCF | I2C_ICR_BERRCF | I2C_ICR_ARLOCF | I2C_ICR_OVRCF);
    CLEAR_BIT(i2c->CR1, I2C_CR1_PE);
    SET_BIT(i2c->CR1, I2C_CR1_PE);
}

bool transaction(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, bool read, uint8_t* rx,
                 const uint8_t* tx, size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout_ms) {
    check_current(handle);
    // size 0 is allowed: one chunk of zero bytes sends only START, the address and the chosen end.
    mivo_check(timeout_ms > 0);
    mivo_check(size == 0 || (read ? rx != nullptr : tx != nullptr));
    mivo_check(begin <= MivoHalI2cBeginResume && end <= MivoHalI2cEndPause);
    I2C_TypeDef* i2c = handle->bus->i2c;
    // One deadline covers the whole transaction, every chunk included.
    Deadline deadline(timeout_ms);

    uint32_t start = 0;
    // Resume sends no START; the transfer continues a chunk left open by an earlier
    // MivoHalI2cEndPause call.
    if (begin == MivoHalI2cBeginStart) {
        start = I2C_CR2_START | (read ? I2C_CR2_RD_WRN : 0U);
    } else if (begin == MivoHalI2cBeginRestart) {
        // A 10-bit restart read adds HEAD10R, so after the restart the hardware sends only the
        // 10-bit header with the read direction.
        start = I2C_CR2_START | (read ? I2C_CR2_RD_WRN : 0U) | (read && ten_bit ? I2C_CR2_HEAD10R : 0U);
    }
    // Only a fresh start waits for the bus to go idle; restart and resume follow a transfer of
    // ours that kept the bus.
    if (begin == MivoHalI2cBeginStart) {
        while (READ_REG(i2c->ISR) & I2C_ISR_BUSY) {
            if (deadline.is_expired()) return false;
        }
    }

    // In 7-bit mode the address is taken in its shifted form with bit 0 dropped, so 0x6A addresses
    // device 0x35. Ten-bit addresses use all ten bits.
    const uint32_t address_bits = ten_bit ? (static_cast<uint32_t>(address) & 0x3FFU) | I2C_CR2_ADD10
                                          : static_cast<uint32_t>(address) & 0xFEU;
    size_t done = 0;
    bool first = true;
    // 600 bytes with MivoHalI2cEndStop go out as 255 (Reload), 255 (Reload) and 90 (Stop); only
    // the first chunk carries START.
    do {
        const size_t remaining = size - done;
        const bool reload = remaining > kMaxChunk;
        const uint32_t chunk = reload ? kMaxChunk : static_cast<uint32_t>(remaining);
        // A final chunk with MivoHalI2cEndPause also ends in Reload, so a later Resume can load
        // the next count.
        const ChunkEnd chunk_end = reload                          ? ChunkEnd::Reload
                                   : end == MivoHalI2cEndStop        ? ChunkEnd::Stop
                                   : end == MivoHalI2cEndAwaitRestart ? ChunkEnd::Software
                                                                      : ChunkEnd::Reload;
        const uint32_t mode = chunk_end == ChunkEnd::Stop ? I2C_CR2_AUTOEND
                              : chunk_end == ChunkEnd::Reload ? I2C_CR2_RELOAD
                                                              : 0U;
        const uint32_t keep = ~static_cast<uint32_t>(I2C_CR2_SADD_Msk | I2C_CR2_ADD10 | I2C_CR2_HEAD10R | I2C_CR2_RD_WRN |
                                I2C_CR2_NBYTES_Msk | I2C_CR2_RELOAD | I2C_CR2_AUTOEND | I2C_CR2_START |
                                I2C_CR2_STOP);
        // CR2 bits outside the listed fields keep their value; address, direction, count, end mode
        // and START are rewritten for each chunk.
        WRITE_REG(i2c->CR2, (READ_REG(i2c->CR2) & keep) | address_bits | (read ? I2C_CR2_RD_WRN : 0U) |
                                (chunk << I2C_CR2_NBYTES_Pos) | mode | (first ? start : 0U));
        first = false;

        uint32_t moved = 0;
        bool ok = true;
        // Moves one byte per ready flag and leaves early only on an abort or at the deadline.
        while (moved < chunk) {
            const uint32_t isr = READ_REG(i2c->ISR);
            if (read && (isr & I2C_ISR_RXNE)) {
                rx[done + moved++] = static_cast<uint8_t>(READ_REG(i2c->RXDR));
                continue;
            }
            if (!read && (isr & I2C_ISR_TXIS)) {
                WRITE_REG(i2c->TXDR, tx[done + moved++]);
                continue;
            }
            // A STOP without transfer complete is an abort (a NACK ends
            // with one).
            if ((isr & I2C_ISR_STOPF) && !(isr & (I2C_ISR_TC | I2C_ISR_TCR))) {
                ok = false;
                break;
            }
            if (deadline.is_expired()) {
                ok = false;
                break;
            }
        }
        if (ok) {
            // A Stop chunk succeeds only if STOPF comes without NACKF; other chunks wait for TC or
            // TCR, which show the transfer paused at the count.
            ok = chunk_end == ChunkEnd::Stop ? wait_flags(i2c, I2C_ISR_STOPF | I2C_ISR_NACKF, deadline) &&
                                                   !(READ_REG(i2c->ISR) & I2C_ISR_NACKF)
                                             : wait_flags(i2c, I2C_ISR_TC | I2C_ISR_TCR, deadline);
        }
        // STOPF is cleared after every chunk, good or bad, so the next chunk does not mistake an
        // old STOP for an abort.
        WRITE_REG(i2c->ICR, I2C_ICR_STOPCF);
        if (!ok) {
            // A failure resets the peripheral and returns false; the unfinished transfer is not
            // resumed.
            recover(i2c);
            return false;
        }
        done += chunk;
    } while (done < size);
    return true;
}

}  // namespace

MivoHalI2cBus mivo_hal_i2c_bus_1 = {I2C1, nullptr, bus_1_event};
MivoHalI2cBusHandle mivo_hal_i2c_handle_1 = {&mivo_hal_i2c_bus_1, handle_1_event};

extern "C" {

void mivo_hal_i2c_init_early(void) { mivo_hal_i2c_bus_1.callback(&mivo_hal_i2c_bus_1, MivoHalI2cBusEventInit); }

void mivo_hal_i2c_deinit_early(void) {
    mivo_hal_i2c_bus_1.callback(&mivo_hal_i2c_bus_1, MivoHalI2cBusEventDeinit);
}

void mivo_hal_i2c_init(void) { mivo_log_print_format(MivoLogLevelInfo, TAG, "Init OK"); }

// Order: bus lock, claim, bus clock, then the handle's pins and registers. Release undoes these
// steps in reverse.
void mivo_hal_i2c_acquire(MivoHalI2cBusHandle* handle) {
    mivo_check(handle && handle->bus);
    MivoHalI2cBus* bus = handle->bus;
    bus->callback(bus, MivoHalI2cBusEventLock);
    // Once the lock is held the bus must have no current handle; anything else is fatal.
    mivo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    bus->callback(bus, MivoHalI2cBusEventActivate);
    handle->callback(handle, MivoHalI2cBusHandleEventActivate);
}

void mivo_hal_i2c_release(MivoHalI2cBusHandle* handle) {
    check_current(handle);
    MivoHalI2cBus* bus = handle->bus;
    handle->callback(handle, MivoHalI2cBusHandleEventDeactivate);
    bus->callback(bus, MivoHalI2cBusEventDeactivate);
    // The handle is cleared before the unlock, so the next acquirer finds a free bus.
    bus->current_handle = nullptr;
    bus->callback(bus, MivoHalI2cBusEventUnlock);
}

bool mivo_hal_i2c_tx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout_ms) {
    return transaction(handle, address, ten_bit, false, nullptr, data, size, begin, end, timeout_ms);
}

bool mivo_hal_i2c_rx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout_ms) {
    return transaction(handle, address, ten_bit, true, data, nullptr, size, begin, end, timeout_ms);
}

bool mivo_hal_i2c_tx(MivoHalI2cBusHandle* handle, uint16_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    return mivo_hal_i2c_tx_ext(handle, address, false, data, size, MivoHalI2cBeginStart, MivoHalI2cEndStop,
                               timeout_ms);
}

bool mivo_hal_i2c_rx(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t* data, size_t size,
                     uint32_t timeout_ms) {
    return mivo_hal_i2c_rx_ext(handle, address, false, data, size, MivoHalI2cBeginStart, MivoHalI2cEndStop,
                               timeout_ms);
}

bool mivo_hal_i2c_trx(MivoHalI2cBusHandle* handle, uint16_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms) {
    // Two separate transactions, each ended by a STOP and each given the full timeout_ms, with a
    // STOP between them rather than a repeated start. The read is skipped if the write fails.
    return mivo_hal_i2c_tx(handle, address, tx_data, tx_size, timeout_ms) &&
           mivo_hal_i2c_rx(handle, address, rx_data, rx_size, timeout_ms);
}

bool mivo_hal_i2c_read_reg_8(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout_ms) {
    return mivo_hal_i2c_trx(handle, address, &reg, 1, data, 1, timeout_ms);
}

bool mivo_hal_i2c_read_mem(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t mem_address, uint8_t* data,
                           size_t len, uint32_t timeout_ms) {
    return mivo_hal_i2c_trx(handle, address, &mem_address, 1, data, len, timeout_ms);
}

bool mivo_hal_i2c_write_reg_8(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t reg, uint8_t value,
                              uint32_t timeout_ms) {
    const uint8_t bytes[2] = {reg, value};
    return mivo_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout_ms);
}

bool mivo_hal_i2c_write_reg_16(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout_ms) {
    // The value goes out high byte first: reg 0x10 with value 0x1234 sends 10 12 34.
    const uint8_t bytes[3] = {reg, static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xFFU)};
    return mivo_hal_i2c_tx(handle, address, bytes, sizeof bytes, timeout_ms);
}

}  // extern "C"
