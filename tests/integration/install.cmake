# The install layout and the Debian package, checked on the release build only.
if(NOT PARLEN_SANITIZE)
  add_test(NAME test_install COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/test_install.sh ${PROJECT_BINARY_DIR})
  set_tests_properties(test_install PROPERTIES TIMEOUT 300 RESOURCE_LOCK install)
endif()
