// SPI buses and their handles. Users reach the block only between acquire and
// release: the bus mutex serialises them, and the block is clocked (and
// configured from the handle's preset) only for that span.
#include <mivo_hal/mivo_hal_bus.h>
#include <mivo_hal/mivo_hal_spi.h>

#include "hal_common.h"

// Log tag for this file's messages.
#define TAG "MivoHalSpiConfig"

namespace {

// Exists only between the bus's Init and Deinit events, so Lock and Unlock are meaningful only
// after mivo_hal_spi_config_init_early has run.
MivoMutex* bus_1_mutex = nullptr;

// Bus callback for SPI1. Init also clears current_handle so that the first acquire's ownership
// check starts from an unowned bus. Activate and Deactivate gate the SPI1 bus clock, so SPI1
// registers are touched only between them.
void bus_1_event(MivoHalSpiBus* bus, MivoHalSpiBusEvent event) {
    switch (event) {
    case MivoHalSpiBusEventInit:
        bus_1_mutex = mivo_mutex_alloc(MivoMutexTypeNormal);
        bus->current_handle = nullptr;
        break;
    case MivoHalSpiBusEventDeinit:
        mivo_mutex_free(bus_1_mutex);
        bus_1_mutex = nullptr;
        break;
    case MivoHalSpiBusEventLock:
        // Waits without limit for the bus; a status other than Ok fails the check instead of
        // continuing unlocked.
        mivo_check(mivo_mutex_acquire(bus_1_mutex, MivoWaitForever) == MivoStatusOk);
        break;
    case MivoHalSpiBusEventUnlock:
        mivo_check(mivo_mutex_release(bus_1_mutex) == MivoStatusOk);
        break;
    case MivoHalSpiBusEventActivate: mivo_hal_bus_enable(MivoHalBusSPI1); break;
    case MivoHalSpiBusEventDeactivate: mivo_hal_bus_disable(MivoHalBusSPI1); break;
    }
}

// Handle callback for the back display. The preset is applied here on each activation, so another
// handle sharing SPI1 with a different preset would get its own configuration.
void back_display_handle_event(const MivoHalSpiBusHandle* handle, MivoHalSpiBusHandleEvent event) {
    SPI_TypeDef* spi = handle->bus->spi;
    switch (event) {
    case MivoHalSpiBusHandleEventInit:
        // Chip select is driven high before the pin becomes an output, so the display is never
        // selected while the pins change mode.
        mivo_hal_gpio_write(handle->cs, true);
        mivo_hal_gpio_init(handle->cs, GpioModeOutputPushPull, GpioPullUp, GpioSpeedMedium);
        mivo_hal_gpio_init_ex(handle->mosi, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5);
        mivo_hal_gpio_init_ex(handle->sck, GpioModeAltFunctionPushPull, GpioPullNo, GpioSpeedMedium, GpioAltFn5);
        break;
    case MivoHalSpiBusHandleEventDeinit:
        mivo_hal_gpio_init_simple(handle->cs, GpioModeAnalog);
        mivo_hal_gpio_init_simple(handle->mosi, GpioModeAnalog);
        mivo_hal_gpio_init_simple(handle->sck, GpioModeAnalog);
        break;
    case MivoHalSpiBusHandleEventActivate:
        // The preset is applied only while SPE is clear, the same condition
        // mivo_hal_spi_bus_apply_preset requires. Then SPE is set, CSTART starts the master, and
        // CS goes low last.
        if (!READ_BIT(spi->CR1, SPI_CR1_SPE)) mivo_hal_spi_bus_apply_preset(spi, &mivo_hal_spi_preset_back_display);
        SET_BIT(spi->CR1, SPI_CR1_SPE);
        SET_BIT(spi->CR1, SPI_CR1_CSTART);
        mivo_hal_gpio_write(handle->cs, false);
        break;
    case MivoHalSpiBusHandleEventDeactivate:
        // Deselect before disabling, so the device never sees the block stop mid-selection.
        mivo_hal_gpio_write(handle->cs, true);
        CLEAR_BIT(spi->CR1, SPI_CR1_SPE);
        break;
    }
}

}  // namespace

extern "C" {

// Positional initialiser: the register block, the event callback, and no current owner.
MivoHalSpiBus mivo_hal_spi_bus_1 = {SPI1, bus_1_event, nullptr};

const MivoHalSpiBusHandle mivo_hal_spi_bus_handle_back_display = {
    &mivo_hal_spi_bus_1,         back_display_handle_event, nullptr, &gpio_back_display_spi_sdin,
    &gpio_back_display_spi_sclk, &gpio_back_display_cs,
};

// Master, transmit only, 8-bit frames, clock idle high with sampling on the second edge (SPI mode
// 3), software NSS, prescaler 2, MSB first. The CRC polynomial 7 is never written because CRC is
// disabled.
const MivoHalSpiBusCfg mivo_hal_spi_preset_back_display = {
    MivoHalSpiModeMaster,
    MivoHalSpiTransferDirTxOnly,
    8,
    MivoHalSpiClkPolarityHigh,
    MivoHalSpiClkPhase2Edge,
    MivoHalSpiNssSoft,
    MivoHalSpiBaudPrescaler2,
    MivoHalSpiBitOrderMsbFirst,
    MivoHalSpiCrcDisable,
    7,
};

// Returns silently without writing anything if the block is enabled, so callers must configure
// before setting SPE.
void mivo_hal_spi_bus_apply_preset(SPI_TypeDef* spi, const MivoHalSpiBusCfg* cfg) {
    mivo_check(spi && cfg);
    // The block takes its configuration only while it is disabled.
    if (READ_BIT(spi->CR1, SPI_CR1_SPE)) return;
    // DSIZE stores width minus one; for example, a data_width of 8 writes 7, and widths outside
    // 4..32 fail the check.
    mivo_check(cfg->data_width >= 4 && cfg->data_width <= 32);

    // The prescaler enum's numeric value goes straight into MBR, so the enum order must match the
    // register encoding.
    uint32_t cfg1 = (static_cast<uint32_t>(cfg->baud_prescaller) << SPI_CFG1_MBR_Pos) |
                    (static_cast<uint32_t>(cfg->data_width - 1U) << SPI_CFG1_DSIZE_Pos);
    if (cfg->crc_mode == MivoHalSpiCrcEnable)
        cfg1 |= SPI_CFG1_CRCEN | (static_cast<uint32_t>(cfg->data_width - 1U) << SPI_CFG1_CRCSIZE_Pos);
    WRITE_REG(spi->CFG1, cfg1);

    const bool master = cfg->mode == MivoHalSpiModeMaster;
    if (cfg->nss_mode == MivoHalSpiNssSoft) {
        // With software select the internal select input must be inactive for
        // a master (else it takes itself for a slave: mode fault).
        if (master) {
            SET_BIT(spi->CR1, SPI_CR1_SSI);
        } else {
            CLEAR_BIT(spi->CR1, SPI_CR1_SSI);
        }
    }

    // Maps the direction to COMM: full duplex 0, transmit only 1, receive only 2, and any other
    // value, the half-duplex cases, 3.
    uint32_t comm = 0;
    switch (cfg->transfer_dir) {
    case MivoHalSpiTransferDirFullDuplex: comm = 0; break;
    case MivoHalSpiTransferDirTxOnly: comm = 1; break;
    case MivoHalSpiTransferDirRxOnly: comm = 2; break;
    default: comm = 3; break;
    }
    uint32_t cfg2 = comm << SPI_CFG2_COMM_Pos;
    if (cfg->nss_mode == MivoHalSpiNssSoft) cfg2 |= SPI_CFG2_SSM;
    if (cfg->nss_mode == MivoHalSpiNssHardOutput) cfg2 |= SPI_CFG2_SSOE;
    if (cfg->clk_polarity == MivoHalSpiClkPolarityHigh) cfg2 |= SPI_CFG2_CPOL;
    if (cfg->clk_phase == MivoHalSpiClkPhase2Edge) cfg2 |= SPI_CFG2_CPHA;
    if (cfg->bit_order == MivoHalSpiBitOrderLsbFirst) cfg2 |= SPI_CFG2_LSBFRST;
    if (master) cfg2 |= SPI_CFG2_MASTER;
    WRITE_REG(spi->CFG2, cfg2);

    // HDDIR selects the half-duplex direction; it is set only for half-duplex transmit and cleared
    // for every other direction.
    if (cfg->transfer_dir == MivoHalSpiTransferDirHalfDuplexTx) {
        SET_BIT(spi->CR1, SPI_CR1_HDDIR);
    } else {
        CLEAR_BIT(spi->CR1, SPI_CR1_HDDIR);
    }
    if (cfg->crc_mode == MivoHalSpiCrcEnable) WRITE_REG(spi->CRCPOLY, cfg->crc_poly);
}

// Bus Init runs first so the mutex exists and current_handle is cleared. The handle Init then
// parks CS high and claims its pins. Both must precede any acquire.
void mivo_hal_spi_config_init_early(void) {
    mivo_hal_spi_bus_1.callback(&mivo_hal_spi_bus_1, MivoHalSpiBusEventInit);
    mivo_hal_spi_bus_handle_back_display.callback(&mivo_hal_spi_bus_handle_back_display,
                                                  MivoHalSpiBusHandleEventInit);
}

void mivo_hal_spi_config_init(void) { MIVO_LOG_I(TAG, "Init OK"); }

// Lock, clock on, claim, then handle activation. The check catches a bus whose previous owner
// never released it.
void mivo_hal_spi_acquire(const MivoHalSpiBusHandle* handle) {
    mivo_check(handle);
    MivoHalSpiBus* bus = handle->bus;
    bus->callback(bus, MivoHalSpiBusEventLock);
    bus->callback(bus, MivoHalSpiBusEventActivate);
    mivo_check(bus->current_handle == nullptr);
    bus->current_handle = handle;
    handle->callback(handle, MivoHalSpiBusHandleEventActivate);
}

// Exact reverse of acquire: the handle deselects and disables the block while the clock still
// runs, and unlock comes last so the next waiter finds an idle, unclocked bus.
void mivo_hal_spi_release(const MivoHalSpiBusHandle* handle) {
    mivo_check(handle);
    MivoHalSpiBus* bus = handle->bus;
    mivo_check(bus->current_handle == handle);
    handle->callback(handle, MivoHalSpiBusHandleEventDeactivate);
    bus->current_handle = nullptr;
    bus->callback(bus, MivoHalSpiBusEventDeactivate);
    bus->callback(bus, MivoHalSpiBusEventUnlock);
}

// Busy-polls without a timeout and always returns true. For example, size 3 does three waits for
// TXP, each followed by one byte write, then one wait for TXC, which marks the end of the whole
// transfer.
bool mivo_hal_spi_bus_tx(const MivoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout) {
    (void)timeout;
    mivo_check(handle);
    mivo_check(handle->bus->current_handle == handle);
    mivo_check(buffer);
    mivo_check(size > 0);
    SPI_TypeDef* spi = handle->bus->spi;
    for (size_t i = 0; i < size; i++) {
        while (!READ_BIT(spi->SR, SPI_SR_TXP)) {
        }
        spi->TXDR8 = buffer[i];
    }
    while (!READ_BIT(spi->SR, SPI_SR_TXC)) {
    }
    // Clears any overrun flag the transfer left so it does not carry into the next user's session.
    SET_BIT(spi->IFCR, SPI_IFCR_OVRC);
    return true;
}

}  // extern "C"
