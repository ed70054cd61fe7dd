# The ICE half: STUN codec, candidates, UDP sockets and interface addresses,
# the TURN client and the ICE agent.
add_library(vantral_webrtc_ice STATIC
  ${CMAKE_CURRENT_LIST_DIR}/address.cpp
  ${CMAKE_CURRENT_LIST_DIR}/candidate.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ice_agent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sockaddr.cpp
  ${CMAKE_CURRENT_LIST_DIR}/stun.cpp
  ${CMAKE_CURRENT_LIST_DIR}/turn_client.cpp)
if(WIN32)
  target_sources(vantral_webrtc_ice PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/interfaces_win.cpp
    ${CMAKE_CURRENT_LIST_DIR}/udp_socket_win.cpp)
  target_link_libraries(vantral_webrtc_ice PUBLIC ws2_32 iphlpapi)
else()
  target_sources(vantral_webrtc_ice PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/interfaces_posix.cpp
    ${CMAKE_CURRENT_LIST_DIR}/udp_socket_posix.cpp)
endif()
target_link_libraries(vantral_webrtc_ice PUBLIC vantral_base vantral_net vantral_openssl)
