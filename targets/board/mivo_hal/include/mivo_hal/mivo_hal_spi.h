// SPI buses: a bus (the SPI block, its mutex, the handle using it) and the
// handles of the devices on it (pins, preset). A user acquires its handle,
// transmits and releases; acquire/release serialise users of one bus and
// switch the block's clock on only while it is in use.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <mivo_hal/mivo_hal_gpio.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalSpiModeSlave = 0,
    MivoHalSpiModeMaster = 1,
} MivoHalSpiMode;

typedef enum {
    MivoHalSpiTransferDirFullDuplex = 0,
    MivoHalSpiTransferDirTxOnly = 1,
    MivoHalSpiTransferDirRxOnly = 2,
    MivoHalSpiTransferDirHalfDuplexRx = 3,
    MivoHalSpiTransferDirHalfDuplexTx = 4,
} MivoHalSpiTransferDir;

typedef enum {
    MivoHalSpiClkPolarityLow = 0,
    MivoHalSpiClkPolarityHigh = 1,
} MivoHalSpiClkPolarity;

typedef enum {
    MivoHalSpiClkPhase1Edge = 0,
    MivoHalSpiClkPhase2Edge = 1,
} MivoHalSpiClkPhase;

typedef enum {
    MivoHalSpiNssSoft = 0,
    MivoHalSpiNssHardInput = 1,
    MivoHalSpiNssHardOutput = 2,
} MivoHalSpiNssMode;

// Kernel clock divided by 2^(n+1).
typedef enum {
    MivoHalSpiBaudPrescaler2 = 0,
    MivoHalSpiBaudPrescaler4 = 1,
    MivoHalSpiBaudPrescaler8 = 2,
    MivoHalSpiBaudPrescaler16 = 3,
    MivoHalSpiBaudPrescaler32 = 4,
    MivoHalSpiBaudPrescaler64 = 5,
    MivoHalSpiBaudPrescaler128 = 6,
    MivoHalSpiBaudPrescaler256 = 7,
} MivoHalSpiBaudPrescaler;

typedef enum {
    MivoHalSpiBitOrderMsbFirst = 0,
    MivoHalSpiBitOrderLsbFirst = 1,
} MivoHalSpiBitOrder;

typedef enum {
    MivoHalSpiCrcDisable = 0,
    MivoHalSpiCrcEnable = 1,
} MivoHalSpiCrcMode;

// A preset: how the block is set up for one device.
typedef struct {
    MivoHalSpiMode mode;
    MivoHalSpiTransferDir transfer_dir;
    uint8_t data_width;  // bits a frame, 4..32
    MivoHalSpiClkPolarity clk_polarity;
    MivoHalSpiClkPhase clk_phase;
    MivoHalSpiNssMode nss_mode;
    MivoHalSpiBaudPrescaler baud_prescaller;
    MivoHalSpiBitOrder bit_order;
    MivoHalSpiCrcMode crc_mode;
    uint32_t crc_poly;
} MivoHalSpiBusCfg;

typedef enum {
    MivoHalSpiBusEventInit = 0,
    MivoHalSpiBusEventDeinit = 1,
    MivoHalSpiBusEventLock = 2,
    MivoHalSpiBusEventUnlock = 3,
    MivoHalSpiBusEventActivate = 4,
    MivoHalSpiBusEventDeactivate = 5,
} MivoHalSpiBusEvent;

typedef enum {
    MivoHalSpiBusHandleEventInit = 0,
    MivoHalSpiBusHandleEventDeinit = 1,
    MivoHalSpiBusHandleEventActivate = 2,
    MivoHalSpiBusHandleEventDeactivate = 3,
} MivoHalSpiBusHandleEvent;

typedef struct MivoHalSpiBus MivoHalSpiBus;
typedef struct MivoHalSpiBusHandle MivoHalSpiBusHandle;

typedef void (*MivoHalSpiBusEventCallback)(MivoHalSpiBus* bus, MivoHalSpiBusEvent event);
typedef void (*MivoHalSpiBusHandleEventCallback)(const MivoHalSpiBusHandle* handle, MivoHalSpiBusHandleEvent event);

struct MivoHalSpiBus {
    SPI_TypeDef* spi;
    MivoHalSpiBusEventCallback callback;
    const MivoHalSpiBusHandle* current_handle;
};

struct MivoHalSpiBusHandle {
    MivoHalSpiBus* bus;
    MivoHalSpiBusHandleEventCallback callback;
    const GpioPin* miso;  // null: not connected
    const GpioPin* mosi;
    const GpioPin* sck;
    const GpioPin* cs;
};

extern MivoHalSpiBus mivo_hal_spi_bus_1;
extern const MivoHalSpiBusHandle mivo_hal_spi_bus_handle_back_display;
extern const MivoHalSpiBusCfg mivo_hal_spi_preset_back_display;

// Early boot: bus 1 Init (mutex, no current handle), back-display handle Init
// (CS high as a push-pull output with pull-up, MOSI and SCK as alternate
// function 5).
void mivo_hal_spi_config_init_early(void);
// Logs "Init OK".
void mivo_hal_spi_config_init(void);

// Takes the bus (waits for it), clocks the block, applies the handle's
// preset, starts the master and selects the device (CS low).
void mivo_hal_spi_acquire(const MivoHalSpiBusHandle* handle);
// Deselects (CS high), disables the block, stops its clock, frees the bus.
void mivo_hal_spi_release(const MivoHalSpiBusHandle* handle);
// Sends `size` bytes and returns once the last one has left the wire. The
// handle must be acquired. `timeout` is not enforced: the call returns when
// the block has sent everything.
bool mivo_hal_spi_bus_tx(const MivoHalSpiBusHandle* handle, const uint8_t* buffer, size_t size, uint32_t timeout);

// Applies a preset to a disabled block (a no-op while it is enabled).
void mivo_hal_spi_bus_apply_preset(SPI_TypeDef* spi, const MivoHalSpiBusCfg* cfg);

#ifdef __cplusplus
}
#endif
