# Shared build rules. Firmware code: C++20, no exceptions, no RTTI, warnings are
# errors. Host-side code (models, tools, tests) may use exceptions.

if(NOT VANTREL_CHIP)
  find_package(GTest REQUIRED)
  find_package(Threads REQUIRED)
  find_package(benchmark QUIET)
endif()

set(VANTREL_WARNINGS -Wall -Wextra -Werror)

# Every sanitizer finding ends the process with a failure: a report that only
# prints would let a fuzz campaign or a test run pass over it.
if(VANTREL_FUZZ)
  # Instrument every library the fuzz targets link, not only the targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(VANTREL_SANITIZE)
  # -O1: the board simulations run several times faster than at -O0 under
  # ASan, and the reports keep their line numbers. GCC's maybe-uninitialized
  # analysis misfires on instrumented optimised code (libstdc++'s regex); the
  # normal build keeps the warning.
  set(VANTREL_SANITIZE_OPTIMIZE -O1 CACHE STRING "Optimisation level of the sanitizer build (-O0 to step through it)")
  add_compile_options(${VANTREL_SANITIZE_OPTIMIZE} -fsanitize=address,undefined -fno-sanitize-recover=all
    -fno-omit-frame-pointer)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()

# Firmware and host in one process. Firmware libraries are static archives
# marked with vantrel_firmware(). When an executable links any of them, its link
# goes through cmake/firmware_link.py, which pre-links all of them into one
# object, gathers their writable data into the firmware RAM sections
# (vantrel_fw_data, vantrel_fw_bss: restored at every power-on by the host reset
# entry, so one process can boot many times), renames their allocator, abort,
# assert and main references to the firmware's own (firmware_symbols.syms) and
# fails the link when anything escapes (firmware_escapes.txt). Firmware code
# therefore has no dynamic initialisers and no thread-local data.
#
# A new firmware library joins both builds by calling vantrel_firmware() on its
# static library and linking vantrel_device / vantrel_kernel_api (never the
# host's vantrel_chip / vantrel_kernel) for registers and the kernel API.
set_property(GLOBAL PROPERTY VANTREL_FIRMWARE_LIBRARIES "")
set(VANTREL_FIRMWARE_LINK_CONFIG ${CMAKE_BINARY_DIR}/firmware_link.cfg)
find_package(Python3 REQUIRED COMPONENTS Interpreter)

if(NOT VANTREL_CHIP)
  find_program(VANTREL_GNU_LD NAMES ld.bfd ld REQUIRED)
  find_program(VANTREL_READELF NAMES readelf REQUIRED)
  foreach(lang C CXX)
    set(CMAKE_${lang}_LINKER_LAUNCHER ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/firmware_link.py
      ${VANTREL_FIRMWARE_LINK_CONFIG} --)
  endforeach()
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
    ${PROJECT_SOURCE_DIR}/cmake/firmware_link.py ${PROJECT_SOURCE_DIR}/cmake/firmware_symbols.syms
    ${PROJECT_SOURCE_DIR}/cmake/firmware_escapes.txt ${PROJECT_SOURCE_DIR}/cmake/firmware_sections.ld)
endif()

# vantrel_firmware(target): code that runs on the chip. Compiled with the
# firmware flags; a static library also joins the firmware image of every
# executable that links it (and, in the chip build, the chip image).
function(vantrel_firmware target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  get_target_property(kind ${target} TYPE)
  if(kind STREQUAL "STATIC_LIBRARY")
    set_property(GLOBAL APPEND PROPERTY VANTREL_FIRMWARE_LIBRARIES ${target})
  endif()
endfunction()

# Written once every module has been read: the tools and the archives the
# link launcher treats as firmware.
function(_vantrel_write_firmware_link_config)
  get_property(libs GLOBAL PROPERTY VANTREL_FIRMWARE_LIBRARIES)
  set(content "ld=${VANTREL_GNU_LD}\nobjcopy=${CMAKE_OBJCOPY}\nnm=${CMAKE_NM}\nreadelf=${VANTREL_READELF}\n")
  string(APPEND content "symbols=${PROJECT_SOURCE_DIR}/cmake/firmware_symbols.syms\n")
  string(APPEND content "escapes=${PROJECT_SOURCE_DIR}/cmake/firmware_escapes.txt\n")
  string(APPEND content "sections=${PROJECT_SOURCE_DIR}/cmake/firmware_sections.ld\n")
  foreach(lib IN LISTS libs)
    string(APPEND content "archive=$<TARGET_FILE:${lib}>\n")
  endforeach()
  file(GENERATE OUTPUT ${VANTREL_FIRMWARE_LINK_CONFIG} CONTENT "${content}")
endfunction()
if(NOT VANTREL_CHIP)
  cmake_language(DEFER DIRECTORY ${PROJECT_SOURCE_DIR} CALL _vantrel_write_firmware_link_config)
endif()

# vantrel_chip_image(): the chip build's image. Every firmware library, whole,
# and the chip's startup go through one relocatable link with the rename pass
# (main keeps its name: the reset entry calls it), then everything the vector
# table does not reach is dropped, as in the final link. The link fails when
# the image still needs anything but the FreeRTOS kernel and the C library
# (the allow-list in targets/board/chip) or when any firmware object refers to
# the virtual board. It prints the image's text, data and bss and the heap the
# RAM layout leaves.
function(vantrel_chip_image)
  get_property(libs GLOBAL PROPERTY VANTREL_FIRMWARE_LIBRARIES)
  set(archives)
  foreach(lib IN LISTS libs)
    list(APPEND archives $<TARGET_FILE:${lib}>)
  endforeach()
  string(JOIN " " cpu ${VANTREL_CHIP_CPU_FLAGS})
  set(image ${CMAKE_BINARY_DIR}/vantrel_image.o)
  add_custom_command(OUTPUT ${image} ${CMAKE_BINARY_DIR}/vantrel_image.elf
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/cmake/chip_image.py
      --cc ${CMAKE_C_COMPILER} --ld ${CMAKE_LINKER} --objcopy ${CMAKE_OBJCOPY} --nm ${CMAKE_NM}
      "--cpu=${cpu}"
      --symbols ${PROJECT_SOURCE_DIR}/cmake/firmware_symbols.syms
      --allowed ${VANTREL_CHIP_UNDEFINED_ALLOWED}
      --script ${VANTREL_CHIP_LINKER_SCRIPT}
      --out ${image} ${archives}
    DEPENDS ${libs} ${PROJECT_SOURCE_DIR}/cmake/chip_image.py ${PROJECT_SOURCE_DIR}/cmake/firmware_symbols.syms
      ${VANTREL_CHIP_UNDEFINED_ALLOWED} ${VANTREL_CHIP_LINKER_SCRIPT}
    COMMENT "Linking the chip image"
    VERBATIM)
  add_custom_target(vantrel_chip_image ALL DEPENDS ${image})
endfunction()

# vantrel_host(target): flags for our host-side code.
function(vantrel_host target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS})
endfunction()

# vantrel_test(NAME name LABELS l1 [l2] SOURCES ... LIBS ...)
# One GoogleTest binary registered with ctest under the given labels.
function(vantrel_test)
  cmake_parse_arguments(T "" "NAME" "LABELS;SOURCES;LIBS" ${ARGN})
  if(VANTREL_FUZZ)
    return()  # the fuzz build only builds and runs fuzz targets
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_compile_options(${T_NAME} PRIVATE ${VANTREL_WARNINGS})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}" TIMEOUT 600)
endfunction()

# vantrel_fuzz(NAME fuzz_<what> SOURCES ... LIBS ... CORPUS dir)
# Every fuzz target is named fuzz_*, so tools and people find them all.
# The source defines LLVMFuzzerTestOneInput. With VANTREL_FUZZ (clang) this is a
# libFuzzer binary that ctest runs for a short while; otherwise it is a replay
# binary that feeds the seed corpus through the same entry point.
set(VANTREL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")
function(vantrel_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
  if(NOT F_NAME MATCHES "^fuzz_")
    message(FATAL_ERROR "fuzz target ${F_NAME}: fuzz targets are named fuzz_<what>")
  endif()
  if(VANTREL_FUZZ)
    add_executable(${F_NAME} ${F_SOURCES})
    target_link_options(${F_NAME} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    set(work ${CMAKE_BINARY_DIR}/fuzz-corpus/${F_NAME})
    add_test(NAME ${F_NAME}
      COMMAND ${CMAKE_COMMAND} -E env ASAN_OPTIONS=detect_leaks=1
        sh -c "mkdir -p ${work} && exec $<TARGET_FILE:${F_NAME}> -max_total_time=${VANTREL_FUZZ_SECONDS} -rss_limit_mb=2048 -timeout=10 ${work} ${F_CORPUS}")
  else()
    add_executable(${F_NAME} ${F_SOURCES} ${PROJECT_SOURCE_DIR}/tests/fuzz_replay_main.cpp)
    target_link_libraries(${F_NAME} PRIVATE ${F_LIBS})
    add_test(NAME ${F_NAME} COMMAND ${F_NAME} ${F_CORPUS})
  endif()
  set_tests_properties(${F_NAME} PROPERTIES LABELS "fuzz" TIMEOUT 900)
  set_property(GLOBAL APPEND PROPERTY VANTREL_FUZZ_TARGETS ${F_NAME})
endfunction()

# vantrel_benchmark(NAME name SOURCES ... LIBS ...): Google Benchmark binary,
# built but not run by ctest (figures go into notes, not into pass/fail).
function(vantrel_benchmark)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(benchmark_FOUND AND NOT VANTREL_FUZZ)
    add_executable(${B_NAME} ${B_SOURCES})
    target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark Threads::Threads)
  endif()
endfunction()
