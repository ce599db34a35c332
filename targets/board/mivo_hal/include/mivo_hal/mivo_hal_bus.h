// Peripheral clocks and resets. Each id names one bit of a clock-enable
// register (and the same bit of the matching reset register); the group ids
// mark where each register's peripherals begin and have no bit.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalBusAHB1_GRP1 = 0,
    MivoHalBusGPDMA1,
    MivoHalBusCORDIC,
    MivoHalBusFMAC,
    MivoHalBusMDF1,
    MivoHalBusCRC,
    MivoHalBusJPEG,
    MivoHalBusTSC,
    MivoHalBusRAMCFG,
    MivoHalBusDMA2D,
    MivoHalBusGFXMMU,
    MivoHalBusGPU2D,
    MivoHalBusBKPSRAM,

    MivoHalBusAHB2_GRP1,
    MivoHalBusGPIOA,
    MivoHalBusGPIOB,
    MivoHalBusGPIOC,
    MivoHalBusGPIOD,
    MivoHalBusGPIOE,
    MivoHalBusGPIOF,
    MivoHalBusGPIOG,
    MivoHalBusGPIOH,
    MivoHalBusGPIOI,
    MivoHalBusGPIOJ,
    MivoHalBusADC12,
    MivoHalBusDCMI_PSSI,
    MivoHalBusOTG,
    MivoHalBusOTGHSPHY,
    MivoHalBusAES,
    MivoHalBusHASH,
    MivoHalBusRNG,
    MivoHalBusPKA,
    MivoHalBusSAES,
    MivoHalBusOCTOSPIM,
    MivoHalBusOTFDEC1,
    MivoHalBusOTFDEC2,
    MivoHalBusSDMMC1,
    MivoHalBusSDMMC2,

    MivoHalBusAHB2_GRP2,
    MivoHalBusFSMC,
    MivoHalBusOCTOSPI1,
    MivoHalBusOCTOSPI2,
    MivoHalBusHSPI1,

    MivoHalBusAHB3_GRP1,
    MivoHalBusLPGPIO1,
    MivoHalBusPWR,
    MivoHalBusADC4,
    MivoHalBusDAC1,
    MivoHalBusLPDMA1,
    MivoHalBusADF1,

    MivoHalBusAPB1_GRP1,
    MivoHalBusTIM2,
    MivoHalBusTIM3,
    MivoHalBusTIM4,
    MivoHalBusTIM5,
    MivoHalBusTIM6,
    MivoHalBusTIM7,
    MivoHalBusWWDG,
    MivoHalBusSPI2,
    MivoHalBusUSART2,
    MivoHalBusUSART3,
    MivoHalBusUART4,
    MivoHalBusUART5,
    MivoHalBusI2C1,
    MivoHalBusI2C2,
    MivoHalBusCRS,
    MivoHalBusUSART6,

    MivoHalBusAPB1_GRP2,
    MivoHalBusI2C4,
    MivoHalBusLPTIM2,
    MivoHalBusI2C5,
    MivoHalBusI2C6,
    MivoHalBusFDCAN1,
    MivoHalBusUCPD1,

    MivoHalBusAPB2_GRP1,
    MivoHalBusTIM1,
    MivoHalBusSPI1,
    MivoHalBusTIM8,
    MivoHalBusUSART1,
    MivoHalBusTIM15,
    MivoHalBusTIM16,
    MivoHalBusTIM17,
    MivoHalBusSAI1,
    MivoHalBusSAI2,
    MivoHalBusUSB,
    MivoHalBusGFXTIM,
    MivoHalBusLTDC,
    MivoHalBusDSI,

    MivoHalBusAPB3_GRP1,
    MivoHalBusSYSCFG,
    MivoHalBusSPI3,
    MivoHalBusLPUART1,
    MivoHalBusI2C3,
    MivoHalBusLPTIM1,
    MivoHalBusLPTIM3,
    MivoHalBusLPTIM4,
    MivoHalBusOPAMP,
    MivoHalBusCOMP,
    MivoHalBusVREF,
    MivoHalBusRTCAPB,

    MivoHalBusMAX,
} MivoHalBus;

// Clock on, then reset released. An APB peripheral must be off and in reset.
void mivo_hal_bus_enable(MivoHalBus bus);
// Reset held, then clock off. An APB peripheral must be on and out of reset.
void mivo_hal_bus_disable(MivoHalBus bus);
// One reset pulse; the clock stays as it is.
void mivo_hal_bus_reset(MivoHalBus bus);
// Whether the peripheral's clock is on and its reset released.
bool mivo_hal_bus_is_enabled(MivoHalBus bus);

// Every APB peripheral held in reset with its clock off.
void mivo_hal_bus_init_early(void);
// Every APB peripheral clocked and out of reset: the counterpart used before
// a reboot.
void mivo_hal_bus_deinit_early(void);

#ifdef __cplusplus
}
#endif
