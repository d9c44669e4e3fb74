# Configures the fixture tree once per case: the clean tree passes, and each fault stops the
# configuration with its own message.
#   cmake -DTALLOWFEN_SOURCE_DIR=<repo> -DWORK_DIR=<dir> -P run.cmake
set(cases
  "clean|"
  "link_up|framework_http \\(framework\\) links sys_notes of the higher layer system"
  "include_up|framework/http/reach_up.cc \\(framework_http, framework\\) includes \"sys/notes/notes.h\" of sys_notes of the higher layer system"
  "transitive|sys/chat/transitive.cc includes \"framework/http/server.h\" of framework_http, which sys_chat does not link directly"
  "orphan|sys/chat/orphan.cc includes \"orphan/lonely.h\", which belongs to no package"
  "cycle|packages in a cycle of links, or linking one: sys_agent, sys_chat")
set(failures 0)
foreach(entry IN LISTS cases)
  string(FIND "${entry}" "|" bar)
  string(SUBSTRING "${entry}" 0 ${bar} case)
  math(EXPR start "${bar} + 1")
  string(SUBSTRING "${entry}" ${start} -1 expected)
  set(build "${WORK_DIR}/${case}")
  file(REMOVE_RECURSE "${build}")
  execute_process(
    COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/fixture" -B "${build}"
            "-DTALLOWFEN_SOURCE_DIR=${TALLOWFEN_SOURCE_DIR}" "-DCASE=${case}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  # Messages are wrapped at spaces; compare them unwrapped.
  string(REGEX REPLACE "[ \t\r\n]+" " " text "${out} ${err}")
  if(expected STREQUAL "")
    if(NOT rc EQUAL 0)
      message(SEND_ERROR "case ${case}: the clean tree was refused:\n${err}")
      math(EXPR failures "${failures} + 1")
    endif()
  elseif(rc EQUAL 0)
    message(SEND_ERROR "case ${case}: configured although it is broken")
    math(EXPR failures "${failures} + 1")
  elseif(NOT text MATCHES "${expected}")
    message(SEND_ERROR "case ${case}: expected \"${expected}\" in:\n${err}")
    math(EXPR failures "${failures} + 1")
  elseif(text MATCHES "\\(([2-9]|[1-9][0-9]+) problems\\)")
    message(SEND_ERROR "case ${case}: more than its one fault reported:\n${err}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
if(failures GREATER 0)
  message(FATAL_ERROR "${failures} case(s) of the layer check failed")
endif()
