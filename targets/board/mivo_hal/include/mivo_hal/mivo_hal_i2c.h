// The I2C bus and its handles. A driver takes the bus with
// mivo_hal_i2c_acquire (the bus mutex, the peripheral's clock and pins),
// runs its transactions and gives it back with mivo_hal_i2c_release.
// Addresses are in the 8-bit form (7-bit address shifted left by one; the
// BQ25798 at 0x6B is 0xD6); 10-bit addresses are given as they are.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <stm32u5xx.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalI2cBusEventInit = 0,
    MivoHalI2cBusEventDeinit = 1,
    MivoHalI2cBusEventLock = 2,
    MivoHalI2cBusEventUnlock = 3,
    MivoHalI2cBusEventActivate = 4,
    MivoHalI2cBusEventDeactivate = 5,
} MivoHalI2cBusEvent;

typedef enum {
    MivoHalI2cBusHandleEventActivate = 0,
    MivoHalI2cBusHandleEventDeactivate = 1,
} MivoHalI2cBusHandleEvent;

// How a transaction begins: a START, a repeated START after a transaction
// that ended with AwaitRestart, or no condition at all (continuing one that
// ended with Pause).
typedef enum {
    MivoHalI2cBeginStart = 0,
    MivoHalI2cBeginRestart = 1,
    MivoHalI2cBeginResume = 2,
} MivoHalI2cBegin;

// How it ends: STOP, holding the bus for a repeated START, or holding it
// for more bytes in the same direction.
typedef enum {
    MivoHalI2cEndStop = 0,
    MivoHalI2cEndAwaitRestart = 1,
    MivoHalI2cEndPause = 2,
} MivoHalI2cEnd;

typedef struct MivoHalI2cBus MivoHalI2cBus;
typedef struct MivoHalI2cBusHandle MivoHalI2cBusHandle;

typedef void (*MivoHalI2cBusEventCallback)(MivoHalI2cBus* bus, MivoHalI2cBusEvent event);
typedef void (*MivoHalI2cBusHandleEventCallback)(MivoHalI2cBusHandle* handle, MivoHalI2cBusHandleEvent event);

struct MivoHalI2cBus {
    I2C_TypeDef* i2c;
    MivoHalI2cBusHandle* current_handle;
    MivoHalI2cBusEventCallback callback;
};

struct MivoHalI2cBusHandle {
    MivoHalI2cBus* bus;
    MivoHalI2cBusHandleEventCallback callback;
};

// I2C1 on PB8 (SCL) / PB9 (SDA), and the handle its devices share.
extern MivoHalI2cBus mivo_hal_i2c_bus_1;
extern MivoHalI2cBusHandle mivo_hal_i2c_handle_1;

// Bus Init (mutex, no current handle) / Deinit (mutex freed).
void mivo_hal_i2c_init_early(void);
void mivo_hal_i2c_deinit_early(void);
// Logs "Init OK".
void mivo_hal_i2c_init(void);

// Waits for the bus without limit; the handle becomes current. A bus that
// already has a current handle is a failed check.
void mivo_hal_i2c_acquire(MivoHalI2cBusHandle* handle);
// The handle must be current (failed check otherwise).
void mivo_hal_i2c_release(MivoHalI2cBusHandle* handle);

// One transaction each; false on NACK, an abort, or the deadline of
// timeout_ms milliseconds (0 is a failed check). The handle must be current.
bool mivo_hal_i2c_tx(MivoHalI2cBusHandle* handle, uint16_t address, const uint8_t* data, size_t size,
                     uint32_t timeout_ms);
bool mivo_hal_i2c_rx(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t* data, size_t size,
                     uint32_t timeout_ms);
bool mivo_hal_i2c_tx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, const uint8_t* data,
                         size_t size, MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout_ms);
bool mivo_hal_i2c_rx_ext(MivoHalI2cBusHandle* handle, uint16_t address, bool ten_bit, uint8_t* data, size_t size,
                         MivoHalI2cBegin begin, MivoHalI2cEnd end, uint32_t timeout_ms);
// A write transaction, then (if it succeeded) a read transaction.
bool mivo_hal_i2c_trx(MivoHalI2cBusHandle* handle, uint16_t address, const uint8_t* tx_data, size_t tx_size,
                      uint8_t* rx_data, size_t rx_size, uint32_t timeout_ms);

// Register helpers: the one-byte register address, then the data.
bool mivo_hal_i2c_read_reg_8(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t reg, uint8_t* data,
                             uint32_t timeout_ms);
bool mivo_hal_i2c_read_mem(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t mem_address, uint8_t* data,
                           size_t len, uint32_t timeout_ms);
bool mivo_hal_i2c_write_reg_8(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t reg, uint8_t value,
                              uint32_t timeout_ms);
// Most significant byte first.
bool mivo_hal_i2c_write_reg_16(MivoHalI2cBusHandle* handle, uint16_t address, uint8_t reg, uint16_t value,
                               uint32_t timeout_ms);

#ifdef __cplusplus
}
#endif
