# The motion controller against the stand-in robot SDK; against a real SDK it would move a real
# robot, so it exists only with the stand-in.
if(NOT PARLEN_ROBOT_SDK_DIR)
  add_executable(bench_light ${CMAKE_CURRENT_LIST_DIR}/bench_light.cpp)
  target_link_libraries(bench_light PRIVATE parlen_robot robot_sdk_journal parlen_sim_sound)
  target_include_directories(bench_light PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endif()
