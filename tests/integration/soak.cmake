# A short soak (sim/soak) on a sound card of its own: randomised dialogs with every fault kind,
# checked after every turn. The release suite plays 50 turns; the AddressSanitizer suite a shorter
# run, as everything is slower there. Not under ThreadSanitizer, like the other tests that are not
# marked THREADED. The work folder stays in the build tree, and the records of the last three
# failed runs are kept in it (soak_short/failed-1 the newest), as the next run starts afresh. With its
# own card it runs beside the other sound tests instead of holding theirs for minutes. It runs
# beside builds and other tests, so a wake-up's uplink is held to a second (several times the
# slowest seen, 165 ms in a release build on a loaded machine) rather than the 200 ms a quiet
# machine keeps; bench_dialog prints the figure.
if(TARGET parlen-soak AND NOT PARLEN_ROBOT_SDK_DIR AND NOT PARLEN_SANITIZE STREQUAL "thread")
  set(soak_turns 50)
  if(PARLEN_SANITIZE MATCHES "address")
    set(soak_turns 15)
  endif()
  parlen_soundcard(soundcard_soak ${PROJECT_BINARY_DIR}/soundcard-soak ${PARLEN_SOUND_SERVER}
                   PARLEN_SOAK_SOUND_ENVIRONMENT)
  add_test(NAME soak_short COMMAND parlen-soak --turns ${soak_turns} --seed 1 --uplink-limit-ms 1000
    --work-dir ${PROJECT_BINARY_DIR}/soak_short)
  # The longest test of the suite: started first.
  set_tests_properties(soak_short PROPERTIES TIMEOUT 400 COST 1000 FIXTURES_REQUIRED soundcard_soak
    RESOURCE_LOCK soundcard_soak ENVIRONMENT "${PARLEN_SOAK_SOUND_ENVIRONMENT}")
  set_property(GLOBAL APPEND PROPERTY PARLEN_TEST_TARGETS parlen-soak)
endif()

# The soak's own checks, on made-up journals, dialog events and client states.
if(TARGET soak_checks)
  parlen_add_test(NAME test_soak_checks SOURCES ${PROJECT_SOURCE_DIR}/sim/soak/test_soak_checks.cpp LIBS soak_checks
    TIMEOUT 60)
endif()
