parlen_add_test(NAME test_parlen_process SOURCES integration/test_parlen_process.cpp
  ENVIRONMENT "PARLEN_EXECUTABLE=$<TARGET_FILE:parlen>" TIMEOUT 180)
if(TARGET test_parlen_process)
  add_dependencies(test_parlen_process parlen)
endif()
