# Runs the firmware seam check on each planted archive and on the clean
# fixture: each planted fault must be refused with its own reason, the fixture
# must pass.
set(expected_aligned_new "reference to _ZnwmSt11align_val_t escapes")
set(expected_thread_local "thread-local section .tdata")
set(expected_dynamic_init "dynamic initialiser _GLOBAL__sub_I_")
# Optimised glibc headers send getline to getdelim; a debug build keeps getline.
set(expected_heap_from_libc "(getline|getdelim) escapes")

set(failures "")
foreach(name aligned_new thread_local dynamic_init heap_from_libc)
  execute_process(COMMAND ${PYTHON} ${LAUNCHER} ${CONFIG} --image ${WORK}/planted_${name}.o ${${name}}
    RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
  string(REGEX MATCH "${expected_${name}}" hit "${errors}")
  if(status EQUAL 0 OR NOT hit)
    string(APPEND failures "${name}: status ${status}, expected \"${expected_${name}}\" in:\n${errors}\n")
  else()
    message(STATUS "${name}: refused as expected")
  endif()
endforeach()

execute_process(COMMAND ${PYTHON} ${LAUNCHER} ${CONFIG} --image ${WORK}/clean_fixture.o ${CLEAN}
  RESULT_VARIABLE status ERROR_VARIABLE errors OUTPUT_QUIET)
if(NOT status EQUAL 0)
  string(APPEND failures "clean fixture refused (status ${status}):\n${errors}\n")
endif()

if(failures)
  message(FATAL_ERROR "${failures}")
endif()
