# The cloud link: protocol and session bookkeeping, then the WebSocket transport and client
# against the local dialog backend (sim/cloud) on loopback.
parlen_add_test(NAME test_protocol_handler SOURCES unit/test_protocol_handler.cpp
                LIBS parlen_network nlohmann_json::nlohmann_json)
parlen_add_test(NAME test_retry_backoff SOURCES unit/test_retry_backoff.cpp LIBS parlen_network)
parlen_add_test(NAME test_session_manager SOURCES unit/test_session_manager.cpp LIBS parlen_network THREADED)
parlen_add_test(NAME test_websocket_transport SOURCES unit/test_websocket_transport.cpp
                LIBS parlen_network cloud_backend THREADED TIMEOUT 60)
parlen_add_test(NAME test_websocket_client SOURCES unit/test_websocket_client.cpp
                LIBS parlen_network cloud_backend THREADED TIMEOUT 60)
parlen_add_test(NAME test_websocket_reconnect SOURCES unit/test_websocket_reconnect.cpp
                LIBS parlen_network cloud_backend THREADED TIMEOUT 60)
