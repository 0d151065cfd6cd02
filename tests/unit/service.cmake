# The dialog controller with its real modules against the stand-ins.
parlen_add_test(NAME test_dialog_controller SOURCES unit/test_dialog_controller.cpp
                LIBS parlen_service cloud_backend robot_sdk_journal parlen_sim_sound SOUND TIMEOUT 300)
# Its lifetime under the sanitizers: stopped and destroyed while its own threads sleep.
parlen_add_test(NAME test_dialog_controller_threads SOURCES unit/test_dialog_controller_threads.cpp
                LIBS parlen_service cloud_backend robot_sdk_journal parlen_sim_sound THREADED TIMEOUT 300)
foreach(test test_dialog_controller test_dialog_controller_threads)
  if(TARGET ${test})
    add_dependencies(${test} cloud_audio_assets)
  endif()
endforeach()
