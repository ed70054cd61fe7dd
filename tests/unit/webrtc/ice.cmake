# tests for the ICE half of src/webrtc: STUN codec, candidates, the agent, TURN, UDP sockets
vantral_add_test(webrtc_ice_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ice_candidate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ice_agent_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/turn_client_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/udp_socket_test.cpp
  LIBS vantral_webrtc_ice)
# Our agent over standard input and output, for tests/integration/webrtc_ice
# (aioice as the controlling peer, coturn as the relay).
add_executable(webrtc_ice_peer ${CMAKE_CURRENT_LIST_DIR}/ice_peer.cpp)
target_link_libraries(webrtc_ice_peer PRIVATE vantral_webrtc_ice)
