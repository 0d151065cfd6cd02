# The audio modules. Those marked SOUND run on the virtual sound card (tests/soundcard.cmake).
parlen_add_test(NAME test_packet_cache SOURCES unit/test_packet_cache.cpp LIBS parlen_audio THREADED)
parlen_add_test(NAME test_device_watch SOURCES unit/test_device_watch.cpp LIBS parlen_audio TIMEOUT 30)
parlen_add_test(NAME test_audio_conversion SOURCES unit/test_audio_conversion.cpp unit/test_playback_wav.cpp
                unit/test_recording_match.cpp
                LIBS parlen_audio parlen_sim_sound)
parlen_add_test(NAME test_processor_module SOURCES unit/test_processor_module.cpp
                LIBS parlen_audio parlen_sim_sound TIMEOUT 120)
# Streamed answers are cut by the local backend's own cutter, built in here rather than linking
# the whole backend.
parlen_add_test(NAME test_mp3_stream SOURCES unit/test_mp3_stream.cpp ${PROJECT_SOURCE_DIR}/sim/cloud/mp3_chunker.cpp
                LIBS parlen_audio parlen_sim_sound TIMEOUT 120)
if(TARGET test_mp3_stream)
  target_include_directories(test_mp3_stream PRIVATE ${PROJECT_SOURCE_DIR}/sim/cloud)
endif()
parlen_add_test(NAME test_capture_module SOURCES unit/test_capture_module.cpp
                LIBS parlen_audio parlen_sim_sound SOUND THREADED TIMEOUT 120)
# Needs a device that offers 48 kHz only, which only the PipeWire card has: on PulseAudio it is
# skipped, and ctest says so; its PipeWire twin runs it.
parlen_add_test(NAME test_capture_rate SOURCES unit/test_capture_rate.cpp
                LIBS parlen_audio parlen_sim_sound SOUND THREADED TIMEOUT 60)
if(TEST test_capture_rate)
  set_tests_properties(test_capture_rate PROPERTIES SKIP_REGULAR_EXPRESSION "\\[  SKIPPED \\]")
endif()
parlen_add_test(NAME test_playback_module SOURCES unit/test_playback_module.cpp
                LIBS parlen_audio parlen_sim_sound SOUND THREADED TIMEOUT 180)
