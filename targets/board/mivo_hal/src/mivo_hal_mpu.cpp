/*
 * Programs Armv8-M MPU regions: init loads the memory attributes into MAIR0 and guards the low
 * null region. Each protect call disables the MPU, selects one region, writes its base and limit,
 * and re-enables it. Privileged code keeps the default map outside the programmed regions. The
 * stack guard region is rewritten on each task switch-in through vPortTaskSwitchedIn, so it moves
 * to the running task's stack.
 */
#include <mivo/core/check.h>
#include <mivo/core/log.h>
#include <mivo_hal/mivo_hal_mpu.h>
#include <stm32u5xx.h>

namespace {

// Armv8-M MPU register fields.
constexpr uint32_t kRbarXn = 1U << 0;
constexpr uint32_t kRbarApShift = 1;
constexpr uint32_t kApReadOnlyPrivileged = 2U;
constexpr uint32_t kApReadOnlyAny = 3U;
constexpr uint32_t kRlarEnable = 1U << 0;
constexpr uint32_t kRlarAttrShift = 1;
constexpr uint32_t kAddressMask = ~0x1FU;
constexpr uint32_t kCtrlEnable = 1U << 0;
constexpr uint32_t kCtrlPrivDefEna = 1U << 2;

// The limit written to RLAR is inclusive: address 0 with size 0x100 gives a limit field of 0xE0,
// covering bytes up to 0xFF. The MPU ends up enabled even if it was off before the call.
void protect(MivoHalMpuRegion region, uint32_t address, uint32_t size, uint32_t access) {
    mivo_assert(address % 32U == 0U);
    mivo_assert(size % 32U == 0U);
    mivo_assert(size != 0U);
    // Keeps a half-written region from being live while RNR, RBAR and RLAR change.
    mivo_hal_mpu_disable();
    MPU->RNR = (uint32_t)region;
    MPU->RBAR = (address & kAddressMask) | access;
    MPU->RLAR = ((address + size - 1U) & kAddressMask) | ((uint32_t)MivoHalMpuAttributesIndexNull << kRlarAttrShift) |
                kRlarEnable;
    mivo_hal_mpu_enable();
}

}  // namespace

extern "C" {

void mivo_hal_mpu_init(void) {
    mivo_hal_mpu_disable();
    // Attribute 0: device, nGnRnE; attribute 1: device, nGnRE.
    MPU->MAIR0 = (0x00U << (8U * MivoHalMpuAttributesIndexNull)) | (0x02U << (8U * MivoHalMpuAttributesIndexStack));
    mivo_hal_mpu_protect_no_access(MivoHalMpuRegionNull, 0U, MIVO_HAL_MPU_NULL_REGION_SIZE);
    mivo_log_print_format(MivoLogLevelInfo, "MPU", "Initialization successful");
}

void mivo_hal_mpu_enable(void) {
    // PRIVDEFENA lets privileged accesses outside every region use the default map. The barriers
    // make the new setting apply before the next instruction.
    MPU->CTRL = kCtrlEnable | kCtrlPrivDefEna;
    __DSB();
    __ISB();
}

void mivo_hal_mpu_disable(void) {
    // Lets earlier memory accesses finish under the old regions before protection drops.
    __DMB();
    MPU->CTRL = 0U;
}

void mivo_hal_mpu_protect_no_access(MivoHalMpuRegion region, uint32_t address, uint32_t size) {
    protect(region, address, size, (kApReadOnlyPrivileged << kRbarApShift) | kRbarXn);
}

void mivo_hal_mpu_protect_read_only(MivoHalMpuRegion region, uint32_t address, uint32_t size) {
    protect(region, address, size, kApReadOnlyAny << kRbarApShift);
}

// The MPU sees 32-bit addresses; on the virtual board the host address of the
// stack is cut to its low 32 bits.
void mivo_hal_mpu_set_stack_protection(uint32_t* stack) {
    // Rounds up to the next 32-byte boundary: 0x20001004 becomes 0x20001020, so the guard lies
    // inside the stack.
    const uint32_t address = ((uint32_t)(uintptr_t)stack + 31U) & kAddressMask;
    mivo_hal_mpu_protect_read_only(MivoHalMpuRegionStack, address, MIVO_HAL_MPU_STACK_GUARD_SIZE);
}

// The kernel port's switched-in hook: the guard follows the running task.
void vPortTaskSwitchedIn(void* stack_start) {
    mivo_hal_mpu_set_stack_protection(static_cast<uint32_t*>(stack_start));
}

}  // extern "C"
