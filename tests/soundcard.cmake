# The virtual sound card (sim/sound/soundcard), started once under the build directory for every
# test marked SOUND and stopped after the last one. PARLEN_SOUND_ENVIRONMENT holds what a test
# needs to reach it, taken from the card's own "env" command.
set(PARLEN_SOUNDCARD_DIR ${PROJECT_BINARY_DIR}/soundcard)
set(PARLEN_SOUNDCARD ${PROJECT_SOURCE_DIR}/sim/sound/soundcard)

add_test(NAME soundcard_start COMMAND ${PARLEN_SOUNDCARD} start ${PARLEN_SOUNDCARD_DIR})
set_tests_properties(soundcard_start PROPERTIES FIXTURES_SETUP soundcard RESOURCE_LOCK soundcard TIMEOUT 30)
add_test(NAME soundcard_stop COMMAND ${PARLEN_SOUNDCARD} stop ${PARLEN_SOUNDCARD_DIR})
set_tests_properties(soundcard_stop PROPERTIES FIXTURES_CLEANUP soundcard RESOURCE_LOCK soundcard TIMEOUT 30)

execute_process(COMMAND ${PARLEN_SOUNDCARD} env ${PARLEN_SOUNDCARD_DIR}
                OUTPUT_VARIABLE soundcard_exports RESULT_VARIABLE soundcard_result)
if(NOT soundcard_result EQUAL 0)
  message(FATAL_ERROR "sim/sound/soundcard env failed")
endif()
set(PARLEN_SOUND_ENVIRONMENT "")
string(REGEX MATCHALL "export [A-Z_]+='[^']*'" soundcard_lines "${soundcard_exports}")
foreach(line ${soundcard_lines})
  string(REGEX REPLACE "^export ([A-Z_]+)='([^']*)'$" "\\1=\\2" entry "${line}")
  list(APPEND PARLEN_SOUND_ENVIRONMENT "${entry}")
endforeach()
