# Regenerates the fonts into OUT and compares them with the committed files.
execute_process(COMMAND ${PYTHON} ${REPO}/tools/fontgen/fontgen.py
                  --builtin-dir ${OUT}/builtin --card-dir ${OUT}/card
                RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "fontgen failed (${rc})")
endif()
file(GLOB generated RELATIVE ${OUT}/builtin ${OUT}/builtin/*.c)
file(GLOB cards RELATIVE ${OUT}/card ${OUT}/card/*.font)
if(NOT generated OR NOT cards)
  message(FATAL_ERROR "fontgen produced nothing")
endif()
set(stale)
foreach(f IN LISTS generated)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/builtin/${f}
                    ${REPO}/lib/lvgl_lite/src/font/builtin/${f} RESULT_VARIABLE d)
  if(NOT d EQUAL 0)
    list(APPEND stale lib/lvgl_lite/src/font/builtin/${f})
  endif()
endforeach()
foreach(f IN LISTS cards)
  execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT}/card/${f}
                    ${REPO}/assets/fonts/${f} RESULT_VARIABLE d)
  if(NOT d EQUAL 0)
    list(APPEND stale assets/fonts/${f})
  endif()
endforeach()
if(stale)
  message(FATAL_ERROR "generated fonts differ from the generator's output: ${stale}\n"
                      "regenerate with: python3 tools/fontgen/fontgen.py")
endif()
