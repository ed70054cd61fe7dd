# tests for the ICE half of src/webrtc: STUN codec, candidates, the agent, TURN
vantral_add_test(webrtc_ice_test
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/stun_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ice_candidate_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/ice_agent_test.cpp
  LIBS vantral_webrtc_ice)
