# Whole dialogs in the simulation against the parlen built here.
if(TARGET simulation_harness)
  foreach(bench bench_dialog bench_turn_taking bench_stop)
    add_executable(${bench} ${CMAKE_CURRENT_LIST_DIR}/${bench}.cpp)
    target_link_libraries(${bench} PRIVATE simulation_harness)
    add_dependencies(${bench} parlen)
    target_compile_definitions(${bench} PRIVATE PARLEN_EXECUTABLE="$<TARGET_FILE:parlen>")
  endforeach()
endif()
