# The virtual sound card (sim/sound/soundcard), started once under the build directory for every
# test marked SOUND and stopped after the last one. PARLEN_SOUND_ENVIRONMENT holds what a test
# needs to reach it, taken from the card's own "env" command.
#
# PARLEN_SOUND_SERVER is the server that plays that card: pulseaudio, or pipewire (PipeWire with
# WirePlumber and PipeWire's own ALSA plugin, as on robot images that route ALSA "default" there).
# PARLEN_PIPEWIRE_SOUND_TESTS adds, beside the SOUND tests on a PulseAudio card, the audio module
# tests and one whole dialog once more on a second card played by PipeWire: the same programs
# named NAME_pipewire, labelled "pipewire", so that `ctest -L pipewire` runs just those.
if(DEFINED ENV{PARLEN_SOUND_SERVER} AND NOT "$ENV{PARLEN_SOUND_SERVER}" STREQUAL "")
  set(sound_server_default "$ENV{PARLEN_SOUND_SERVER}")
else()
  set(sound_server_default pulseaudio)
endif()
set(PARLEN_SOUND_SERVER "${sound_server_default}" CACHE STRING
    "Sound server of the virtual sound card the SOUND tests run on: pulseaudio or pipewire")
set_property(CACHE PARLEN_SOUND_SERVER PROPERTY STRINGS pulseaudio pipewire)
if(NOT PARLEN_SOUND_SERVER MATCHES "^(pulseaudio|pipewire)$")
  message(FATAL_ERROR "PARLEN_SOUND_SERVER is '${PARLEN_SOUND_SERVER}'; it must be pulseaudio or pipewire")
endif()
option(PARLEN_PIPEWIRE_SOUND_TESTS
       "Also run the audio module tests and one whole dialog on a PipeWire card (label pipewire)" OFF)

set(PARLEN_SOUNDCARD ${PROJECT_SOURCE_DIR}/sim/sound/soundcard)

# parlen_soundcard(FIXTURE DIR SERVER ENVIRONMENT_VARIABLE [LABELS...]): the start and stop tests of
# one card under DIR as the ctest fixture FIXTURE (tests of one card share it under the resource
# lock FIXTURE, since every one of them hears the card's speaker); sets ENVIRONMENT_VARIABLE to the
# card's environment as NAME=value entries.
function(parlen_soundcard fixture dir server environment_variable)
  add_test(NAME ${fixture}_start COMMAND ${PARLEN_SOUNDCARD} --server ${server} start ${dir})
  set_tests_properties(${fixture}_start PROPERTIES FIXTURES_SETUP ${fixture} RESOURCE_LOCK ${fixture} TIMEOUT 30
                       LABELS "${ARGN}")
  add_test(NAME ${fixture}_stop COMMAND ${PARLEN_SOUNDCARD} stop ${dir})
  set_tests_properties(${fixture}_stop PROPERTIES FIXTURES_CLEANUP ${fixture} RESOURCE_LOCK ${fixture} TIMEOUT 30
                       LABELS "${ARGN}")

  execute_process(COMMAND ${PARLEN_SOUNDCARD} --server ${server} env ${dir}
                  OUTPUT_VARIABLE exports RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "sim/sound/soundcard --server ${server} env failed")
  endif()
  set(environment "")
  string(REGEX MATCHALL "export [A-Z_]+='[^']*'" lines "${exports}")
  foreach(line ${lines})
    string(REGEX REPLACE "^export ([A-Z_]+)='([^']*)'$" "\\1=\\2" entry "${line}")
    list(APPEND environment "${entry}")
  endforeach()
  set(${environment_variable} "${environment}" PARENT_SCOPE)
endfunction()

parlen_soundcard(soundcard ${PROJECT_BINARY_DIR}/soundcard ${PARLEN_SOUND_SERVER} PARLEN_SOUND_ENVIRONMENT)

if(PARLEN_PIPEWIRE_SOUND_TESTS AND NOT PARLEN_SOUND_SERVER STREQUAL "pipewire")
  parlen_soundcard(soundcard_pipewire ${PROJECT_BINARY_DIR}/soundcard-pipewire pipewire
                   PARLEN_PIPEWIRE_SOUND_ENVIRONMENT pipewire)

  # The tests that run on the PipeWire card too, as TEST or TEST:GTEST_FILTER (whose patterns are
  # separated by colons too). Each keeps its own environment but the card's, and its time limit. The stalled-capture and stalled-speaker cases
  # stay on PulseAudio: they stall the card by suspending a sink, and PipeWire resumes a sink that
  # a stream records from at once.
  set(PARLEN_PIPEWIRE_TWINS
      "test_capture_module:-*AStalled*"
      "test_playback_module:-*AStalledSpeakerGivesTheTaskUp"
      test_capture_rate
      "test_dialog_end_to_end:DialogEndToEnd.OneWholeTurnThenSilenceEndsTheDialog:DialogEndToEnd.TheDialogSurvivesTheSoundServerRestartingWhileListeningAndAnswering")

  # Called once every test of this directory exists: a test missing from this build (a sanitizer
  # build leaves some out) has no twin either.
  function(parlen_add_pipewire_twins)
    set(card_variables PULSE_SERVER PULSE_COOKIE PULSE_CLIENTCONFIG ALSA_CONFIG_PATH PARLEN_SOUNDCARD_DIR
        PIPEWIRE_RUNTIME_DIR PIPEWIRE_CONFIG_DIR)
    foreach(twin IN LISTS PARLEN_PIPEWIRE_TWINS)
      # Split at the first colon only: the filter may hold several patterns.
      string(FIND "${twin}" ":" colon)
      set(filter "")
      if(colon EQUAL -1)
        set(name "${twin}")
      else()
        string(SUBSTRING "${twin}" 0 ${colon} name)
        math(EXPR filter_start "${colon} + 1")
        string(SUBSTRING "${twin}" ${filter_start} -1 filter)
      endif()
      if(NOT TEST ${name})
        continue()
      endif()
      get_test_property(${name} ENVIRONMENT original_environment)
      get_test_property(${name} TIMEOUT timeout)
      if(NOT timeout)
        set(timeout 300)
      endif()
      set(environment "")
      foreach(entry IN LISTS original_environment)
        string(REGEX REPLACE "=.*" "" variable "${entry}")
        if(NOT variable IN_LIST card_variables AND NOT (filter AND variable STREQUAL "GTEST_FILTER"))
          list(APPEND environment "${entry}")
        endif()
      endforeach()
      list(APPEND environment ${PARLEN_PIPEWIRE_SOUND_ENVIRONMENT})
      if(filter)
        list(APPEND environment "GTEST_FILTER=${filter}")
      endif()
      add_test(NAME ${name}_pipewire COMMAND ${name})
      set_tests_properties(${name}_pipewire PROPERTIES ENVIRONMENT "${environment}" TIMEOUT ${timeout}
                           LABELS pipewire FIXTURES_REQUIRED soundcard_pipewire RESOURCE_LOCK soundcard_pipewire)
    endforeach()
  endfunction()
  cmake_language(DEFER CALL parlen_add_pipewire_twins)
endif()
