# The version record's remote URL carries no user name or password, and odd
# characters in it still make a valid C string. For each case a scratch git
# repository gets the remote, version_info.cmake writes its header, and the
# origin line is compared.
#   cmake -DSCRIPT=<version_info.cmake> -DWORK=<scratch folder> -P version_origin_test.cmake

# remote URL | what the record must say
set(cases
  "https://user:secret@git.example.com/org/repo.git|https://git.example.com/org/repo.git"
  "https://token@git.example.com/org/repo.git|https://git.example.com/org/repo.git"
  "https://user:p@ss@git.example.com:8443/repo|https://git.example.com:8443/repo"
  "ssh://git@git.example.com/org/repo.git|ssh://git.example.com/org/repo.git"
  "git@git.example.com:org/repo.git|git.example.com:org/repo.git"
  "https://git.example.com/org/mail@home.git|https://git.example.com/org/mail@home.git"
  "git.example.com:org/user@repo.git|git.example.com:org/user@repo.git"
  "/srv/git/a@b/repo.git|/srv/git/a@b/repo.git"
  "https://git.example.com/say\"hi\"\\repo|https://git.example.com/say\\\"hi\\\"\\\\repo"
)

set(repo ${WORK}/repo)
file(REMOVE_RECURSE ${repo})
file(MAKE_DIRECTORY ${repo})
execute_process(COMMAND git init -q WORKING_DIRECTORY ${repo} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "git init failed in ${repo}")
endif()

set(failures 0)
foreach(case IN LISTS cases)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} url)
  math(EXPR rest "${bar} + 1")
  string(SUBSTRING "${case}" ${rest} -1 expected)

  execute_process(COMMAND git config remote.origin.url "${url}" WORKING_DIRECTORY ${repo} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "git config failed for ${url}")
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${repo} -DOUTPUT=${repo}/version_info.h -P ${SCRIPT}
    RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "version_info.cmake failed for ${url}")
  endif()
  file(STRINGS ${repo}/version_info.h line REGEX "^#define VERSION_GIT_ORIGIN ")
  set(want "#define VERSION_GIT_ORIGIN \"${expected}\"")
  if(NOT line STREQUAL want)
    message(SEND_ERROR "remote ${url}\n  got:  ${line}\n  want: ${want}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${WORK})

list(LENGTH cases total)
math(EXPR passed "${total} - ${failures}")
message("${passed} passed, ${failures} failed")
