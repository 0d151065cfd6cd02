# The wake-word detector (over the board emulator) and the silence monitor. The detector loads
# libombrix, which writes logs/ombrix-log.txt in the working directory.
set(WAKEWORD_TEST_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/wakeword-work)
file(MAKE_DIRECTORY ${WAKEWORD_TEST_DIRECTORY})

parlen_add_test(NAME test_wakeword_detector THREADED TIMEOUT 240
  SOURCES unit/test_wakeword_detector.cpp
  LIBS parlen_wakeword board_emulator)

parlen_add_test(NAME test_vad_module THREADED TIMEOUT 240
  SOURCES unit/test_vad_module.cpp
  LIBS parlen_wakeword)

foreach(test_name test_wakeword_detector test_vad_module)
  if(TEST ${test_name})
    set_tests_properties(${test_name} PROPERTIES WORKING_DIRECTORY ${WAKEWORD_TEST_DIRECTORY})
  endif()
endforeach()
