# The dialog's events file: what one event costs the executor.
add_executable(bench_event_file ${CMAKE_CURRENT_LIST_DIR}/bench_event_file.cpp)
target_link_libraries(bench_event_file PRIVATE parlen_service)
