# Shared build rules. Firmware code: C++20, no exceptions, no RTTI, warnings are
# errors. Host-side code (models, tools, tests) may use exceptions.

find_package(GTest REQUIRED)
find_package(Threads REQUIRED)
find_package(benchmark QUIET)

set(VANTREL_WARNINGS -Wall -Wextra -Werror)

if(VANTREL_FUZZ)
  # Instrument every library the fuzz targets link, not only the targets.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
elseif(VANTREL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# Firmware RAM: the writable data of firmware libraries is gathered into two
# sections of their own, so a machine reset can restore initialised data and
# zero the rest the way the chip's reset handler does, and many power-ons can
# run in one process. Firmware code therefore has no dynamic initialisers
# (constructors of globals run once per process, not once per boot).
set(VANTREL_FIRMWARE_RAM_SECTIONS
  --rename-section .data=vantrel_fw_data
  --rename-section .data.rel=vantrel_fw_data
  --rename-section .data.rel.local=vantrel_fw_data
  --rename-section .bss=vantrel_fw_bss)

# vantrel_firmware(target): flags for code that would run on the chip.
# Firmware lives in static libraries. After each build the archive's references
# to the C and C++ allocation functions are renamed to the firmware heap
# (cmake/firmware_symbols.syms), so firmware memory comes from the device's own
# allocator while host code in the same process keeps the host's.
function(vantrel_firmware target)
  target_compile_options(${target} PRIVATE ${VANTREL_WARNINGS}
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
  get_target_property(kind ${target} TYPE)
  if(NOT kind STREQUAL "STATIC_LIBRARY")
    return()
  endif()
  # objcopy refuses a list that sends several names to one target (strdup and
  # __strdup, new and new[]), so the list is split into passes in which every
  # target appears once.
  set(list ${PROJECT_SOURCE_DIR}/cmake/firmware_symbols.syms)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list})
  file(STRINGS ${list} lines)
  set(passes 0)
  foreach(line IN LISTS lines)
    string(REGEX MATCH "^([^ \t]+)[ \t]+([^ \t]+)" ok "${line}")
    if(NOT ok)
      continue()
    endif()
    set(to ${CMAKE_MATCH_2})
    set(pass 0)
    while(TRUE)
      list(FIND used_${pass} ${to} seen)
      if(seen EQUAL -1)
        break()
      endif()
      math(EXPR pass "${pass} + 1")
    endwhile()
    list(APPEND used_${pass} ${to})
    string(APPEND content_${pass} "${line}\n")
    if(pass GREATER_EQUAL passes)
      math(EXPR passes "${pass} + 1")
    endif()
  endforeach()
  set(commands)
  math(EXPR last "${passes} - 1")
  foreach(pass RANGE ${last})
    set(file ${CMAKE_CURRENT_BINARY_DIR}/${target}_symbols_${pass}.syms)
    file(WRITE ${file} "${content_${pass}}")
    set(extra)
    if(pass EQUAL 0)
      set(extra ${VANTREL_FIRMWARE_RAM_SECTIONS})
    endif()
    list(APPEND commands COMMAND ${CMAKE_OBJCOPY} --redefine-syms=${file} ${extra} $<TARGET_FILE:${target}>)
  endforeach()
  add_custom_command(TARGET ${target} POST_BUILD ${commands} VERBATIM)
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

# vantrel_fuzz(NAME name SOURCES ... LIBS ... CORPUS dir)
# The source defines LLVMFuzzerTestOneInput. With VANTREL_FUZZ (clang) this is a
# libFuzzer binary that ctest runs for a short while; otherwise it is a replay
# binary that feeds the seed corpus through the same entry point.
set(VANTREL_FUZZ_SECONDS 20 CACHE STRING "Seconds each fuzz target runs under ctest")
function(vantrel_fuzz)
  cmake_parse_arguments(F "" "NAME;CORPUS" "SOURCES;LIBS" ${ARGN})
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
