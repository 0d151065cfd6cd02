# The controller's executor, and the dialog controller on fakes of its modules: tables in virtual
# time, then the executor thread with inputs from several threads (also under the sanitizers).
parlen_add_test(NAME test_executor SOURCES unit/test_executor.cpp LIBS parlen_service THREADED TIMEOUT 60)
parlen_add_test(NAME test_dialog_controller SOURCES unit/test_dialog_controller.cpp LIBS parlen_service nlohmann_json::nlohmann_json TIMEOUT 60)
parlen_add_test(NAME test_dialog_controller_threads SOURCES unit/test_dialog_controller_threads.cpp
                LIBS parlen_service nlohmann_json::nlohmann_json THREADED TIMEOUT 60)
