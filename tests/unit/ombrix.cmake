# libombrix: framing, the serial link over a pseudo-terminal with the board emulator, the logger.
# The library writes logs/ombrix-log.txt relative to the working directory, so these tests run
# in a directory of their own under the build tree.
set(OMBRIX_TEST_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/ombrix-work)
file(MAKE_DIRECTORY ${OMBRIX_TEST_DIRECTORY})

parlen_add_test(NAME test_ombrix_frame
  SOURCES unit/test_ombrix_frame.cpp
  LIBS ombrix_internal board_emulator)

parlen_add_test(NAME test_ombrix_link THREADED TIMEOUT 240
  SOURCES unit/test_ombrix_link.cpp
  LIBS ombrix board_emulator)

parlen_add_test(NAME test_ombrix_logger THREADED TIMEOUT 120
  SOURCES unit/test_ombrix_logger.cpp
  LIBS ombrix spdlog::spdlog)

# Loads and unloads the library itself, so it does not link it.
parlen_add_test(NAME test_ombrix_unload THREADED
  SOURCES unit/test_ombrix_unload.cpp
  LIBS spdlog::spdlog ${CMAKE_DL_LIBS})
if(TARGET test_ombrix_unload)
  target_compile_definitions(test_ombrix_unload PRIVATE OMBRIX_LIBRARY_PATH="$<TARGET_FILE:ombrix>")
  add_dependencies(test_ombrix_unload ombrix)
endif()

foreach(test_name test_ombrix_frame test_ombrix_link test_ombrix_logger test_ombrix_unload)
  if(TEST ${test_name})
    set_tests_properties(${test_name} PROPERTIES WORKING_DIRECTORY ${OMBRIX_TEST_DIRECTORY})
  endif()
endforeach()

# The exported interface of the shared library: its soname and exactly three entry points.
add_test(NAME test_ombrix_exports
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:ombrix> -P ${PROJECT_SOURCE_DIR}/ombrix/check_exports.cmake)

if(PARLEN_BUILD_FUZZ)
  add_subdirectory(fuzz)
endif()
