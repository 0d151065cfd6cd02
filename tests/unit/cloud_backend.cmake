# The local dialog backend (sim/cloud), driven by a real WebSocket client on loopback.
parlen_add_test(NAME test_cloud_backend SOURCES unit/test_cloud_backend.cpp
  LIBS cloud_backend parlen_network parlen_sim_sound parlen_audio Boost::boost OpenSSL::SSL OpenSSL::Crypto
       nlohmann_json::nlohmann_json
  THREADED TIMEOUT 120)
if(TARGET test_cloud_backend)
  # Its WebSocket client is all templates: line tables are enough, and Beast's HTTP parser draws
  # GCC's false maybe-uninitialized warning (see sim/cloud/CMakeLists.txt).
  set_source_files_properties(unit/test_cloud_backend.cpp PROPERTIES COMPILE_OPTIONS "-g1;$<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>")
  add_dependencies(test_cloud_backend parlen-cloud cloud_audio_assets)
endif()
