# Audio benchmarks. bench_audio_playback_gap needs the virtual sound card's environment;
# scripts/bench starts the card and runs them with the other benchmarks.
foreach(bench audio_opus_encode audio_mp3_decode audio_playback_gap audio_answer_steps audio_resampler)
  add_executable(bench_${bench} ${bench}.cpp)
  target_link_libraries(bench_${bench} PRIVATE parlen_audio parlen_sim_sound)
  target_include_directories(bench_${bench} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
endforeach()
