# A backend that floods the service with oversized and malformed messages: the real parlen process
# in the whole simulation, its log and its memory measured.
if(TARGET simulation_harness AND TARGET parlen)
  parlen_add_test(NAME test_hostile_backend SOURCES integration/test_hostile_backend.cpp
    LIBS simulation_harness SOUND RUNS_PARLEN TIMEOUT 240)
endif()
