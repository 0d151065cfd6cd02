# The wake-word detector (over the board emulator). It loads
# libombrix, which writes logs/ombrix-log.txt in the working directory.
set(WAKEWORD_TEST_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/wakeword-work)
file(MAKE_DIRECTORY ${WAKEWORD_TEST_DIRECTORY})

parlen_add_test(NAME test_wakeword_detector THREADED TIMEOUT 240
  SOURCES unit/test_wakeword_detector.cpp
  LIBS parlen_wakeword board_emulator)

if(TEST test_wakeword_detector)
  set_tests_properties(test_wakeword_detector PROPERTIES WORKING_DIRECTORY ${WAKEWORD_TEST_DIRECTORY})
endif()
