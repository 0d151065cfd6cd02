# The audio modules. Those marked SOUND run on the virtual sound card (tests/soundcard.cmake).
parlen_add_test(NAME test_packet_cache SOURCES unit/test_packet_cache.cpp LIBS parlen_audio THREADED)
parlen_add_test(NAME test_audio_conversion SOURCES unit/test_audio_conversion.cpp unit/test_playback_wav.cpp
                LIBS parlen_audio)
parlen_add_test(NAME test_processor_module SOURCES unit/test_processor_module.cpp
                LIBS parlen_audio parlen_sim_sound TIMEOUT 120)
parlen_add_test(NAME test_capture_module SOURCES unit/test_capture_module.cpp
                LIBS parlen_audio parlen_sim_sound SOUND THREADED TIMEOUT 120)
parlen_add_test(NAME test_playback_module SOURCES unit/test_playback_module.cpp
                LIBS parlen_audio parlen_sim_sound SOUND THREADED TIMEOUT 180)
