# The service under systemd: its notifications to a stand-in notification socket, and the unit.
if(TARGET cloud_backend)
  parlen_add_test(NAME test_service_notify SOURCES integration/test_service_notify.cpp
    LIBS cloud_backend THREADED RUNS_PARLEN TIMEOUT 180)
endif()
if(NOT PARLEN_SANITIZE)
  parlen_add_test(NAME test_service_unit SOURCES integration/test_service_unit.cpp RUNS_PARLEN
    ENVIRONMENT "PARLEN_UNIT=${PROJECT_BINARY_DIR}/packaging/parlen.service"
                "PARLEN_INSTALL_PREFIX=${CMAKE_INSTALL_PREFIX}"
    TIMEOUT 60)
endif()
