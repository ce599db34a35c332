// The port table: which peripheral, pins, interrupt and DMA requests belong
// to each serial id.
#pragma once

#include <mivo_hal/mivo_hal_gpio.h>
#include <mivo_hal/mivo_hal_interrupt.h>
#include <mivo_hal/mivo_hal_serial.h>

#include "hal_common.h"

struct MivoHalSerialResources {
    MivoHalSerialId id;
    GpioAltFn alt_fn;
    const GpioPin* tx;
    const GpioPin* rx;
    const GpioPin* rts;
    const GpioPin* cts;
    MivoHalInterruptId interrupt_id;
    uint8_t dma_tx_request;
    uint8_t dma_rx_request;

    // The register block, resolved at the call rather than stored, so the
    // table stays a constant image without initialisers to run.
    USART_TypeDef* periph() const {
        switch (id) {
        case MivoHalSerialIdUsart1: return USART1;
        case MivoHalSerialIdUsart2: return USART2;
        case MivoHalSerialIdUsart3: return USART3;
        case MivoHalSerialIdUart4: return UART4;
        case MivoHalSerialIdUart5: return UART5;
        case MivoHalSerialIdUsart6: return USART6;
        default: return nullptr;
        }
    }
};

inline constexpr MivoHalSerialResources mivo_hal_serial_resources[MivoHalSerialIdMax] = {
    {MivoHalSerialIdUsart1, GpioAltFn7, &gpio_usart1_tx, &gpio_usart1_rx, &gpio_usart1_rts, &gpio_usart1_cts,
     MivoHalInterruptIdUsart1, 25, 24},
    {MivoHalSerialIdUsart2, GpioAltFn7, &gpio_usart2_tx, &gpio_usart2_rx, nullptr, nullptr,
     MivoHalInterruptIdUsart2, 27, 26},
    {MivoHalSerialIdUsart3, GpioAltFn7, nullptr, nullptr, nullptr, nullptr, MivoHalInterruptIdUsart3, 29, 28},
    {MivoHalSerialIdUart4, GpioAltFn8, nullptr, nullptr, nullptr, nullptr, MivoHalInterruptIdUart4, 31, 30},
    {MivoHalSerialIdUart5, GpioAltFn8, nullptr, nullptr, nullptr, nullptr, MivoHalInterruptIdUart5, 33, 32},
    {MivoHalSerialIdUsart6, GpioAltFn7, &gpio_log_usart_tx, &gpio_log_usart_rx, nullptr, nullptr,
     MivoHalInterruptIdUsart6, 122, 121},
};
