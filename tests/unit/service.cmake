# The controller's executor, and the dialog controller on fakes of its modules: tables in virtual
# time, then the executor thread with inputs from several threads (also under the sanitizers).
parlen_add_test(NAME test_executor SOURCES unit/test_executor.cpp LIBS parlen_service THREADED TIMEOUT 60)
parlen_add_test(NAME test_dialog_controller SOURCES unit/test_dialog_controller.cpp LIBS parlen_service nlohmann_json::nlohmann_json TIMEOUT 60)
parlen_add_test(NAME test_dialog_controller_threads SOURCES unit/test_dialog_controller_threads.cpp
                LIBS parlen_service nlohmann_json::nlohmann_json THREADED TIMEOUT 60)
# Answers paced as a streaming backend sends them, through the service's own MP3 decoder.
parlen_add_test(NAME test_answer_streaming SOURCES unit/test_answer_streaming.cpp
                ${PROJECT_SOURCE_DIR}/sim/cloud/mp3_chunker.cpp
                LIBS parlen_service parlen_sim_sound nlohmann_json::nlohmann_json TIMEOUT 120)
if(TARGET test_answer_streaming)
  target_include_directories(test_answer_streaming PRIVATE ${PROJECT_SOURCE_DIR}/sim/cloud)
endif()
# The fleet metrics: the registry and its file in Prometheus' text format (checked by Debian's
# python3-prometheus-client), and what the dialog counts into them.
parlen_add_test(NAME test_metrics SOURCES unit/test_metrics.cpp LIBS parlen_service THREADED TIMEOUT 120)
parlen_add_test(NAME test_fleet_metrics SOURCES unit/test_fleet_metrics.cpp
                LIBS parlen_service nlohmann_json::nlohmann_json TIMEOUT 60)
# The dialog's events file (events.file): its JSON lines and how they are written.
parlen_add_test(NAME test_event_file SOURCES unit/test_event_file.cpp
                LIBS parlen_service nlohmann_json::nlohmann_json TIMEOUT 30)
# The per-turn journal record's fields, which `journalctl PARLEN_TURN_END=...` selects by.
pkg_check_modules(SYSTEMD_FOR_TESTS IMPORTED_TARGET libsystemd)
if(TARGET PkgConfig::SYSTEMD_FOR_TESTS)
  parlen_add_test(NAME test_turn_journal SOURCES unit/test_turn_journal.cpp ${PROJECT_SOURCE_DIR}/src/main/turn_journal.cpp
                  LIBS parlen_service PkgConfig::SYSTEMD_FOR_TESTS TIMEOUT 30)
endif()
