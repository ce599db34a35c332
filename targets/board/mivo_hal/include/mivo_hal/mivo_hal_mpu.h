// Memory protection: a no-access region over the first MiB (null and small
// pointers) and a read-only guard at the bottom of the running task's stack.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    MivoHalMpuRegionNull = 0,
    MivoHalMpuRegionStack = 1,
} MivoHalMpuRegion;

typedef enum {
    MivoHalMpuAttributesIndexNull = 0,
    MivoHalMpuAttributesIndexStack = 1,
} MivoHalMpuAttributesIndex;

#define MIVO_HAL_MPU_NULL_REGION_SIZE 0x100000U
#define MIVO_HAL_MPU_STACK_GUARD_SIZE 32U

void mivo_hal_mpu_init(void);
void mivo_hal_mpu_enable(void);
void mivo_hal_mpu_disable(void);
void mivo_hal_mpu_protect_no_access(MivoHalMpuRegion region, uint32_t address, uint32_t size);
void mivo_hal_mpu_protect_read_only(MivoHalMpuRegion region, uint32_t address, uint32_t size);
void mivo_hal_mpu_set_stack_protection(uint32_t* stack);

#ifdef __cplusplus
}
#endif
