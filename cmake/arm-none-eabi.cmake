# The chip build: every firmware library compiled for the STM32U5's
# Cortex-M33 with Debian's gcc-arm-none-eabi and linked into one relocatable
# image (see vantrel_chip_image in vantrel.cmake).
#   cmake -S . -B build-chip -G Ninja --toolchain cmake/arm-none-eabi.cmake
#   cmake --build build-chip
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m33)
set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(VANTREL_CHIP ON CACHE BOOL "Build the firmware for the chip" FORCE)
set(VANTREL_CHIP_CPU_FLAGS -mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16)
string(JOIN " " cpu ${VANTREL_CHIP_CPU_FLAGS})
# Each function and object in a section of its own, so the image keeps only
# what its vector table reaches, as the final link on the chip does.
set(CMAKE_C_FLAGS_INIT "${cpu} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${cpu} -ffunction-sections -fdata-sections -fno-exceptions -fno-rtti -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${cpu}")
