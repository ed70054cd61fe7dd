# The upper half of the WebRTC stack: SDP, DTLS, SCTP and data channels over
# the datagram seam (datagram.h), and the peer connection that puts them on
# the ICE agent.
add_library(vantral_webrtc_dtls_sctp STATIC
  sdp.cpp certificate.cpp dtls_transport.cpp sctp_association.cpp data_channel.cpp)
target_link_libraries(vantral_webrtc_dtls_sctp PUBLIC vantral_base vantral_openssl vantral_usrsctp)
# The answering peer connection over the ICE agent.
add_library(vantral_webrtc STATIC peer_connection.cpp)
target_link_libraries(vantral_webrtc PUBLIC vantral_webrtc_dtls_sctp vantral_webrtc_ice)
# vantral-rtc-answer: the stack as an answerer over standard input and output,
# for the benchmarks beside other stacks and the tests against real offerers.
add_executable(vantral_rtc_answer ${PROJECT_SOURCE_DIR}/bench/rtc_answer.cpp)
set_target_properties(vantral_rtc_answer PROPERTIES OUTPUT_NAME vantral-rtc-answer)
target_link_libraries(vantral_rtc_answer PRIVATE vantral_webrtc vantral_protocol)
if(WIN32)
  target_link_libraries(vantral_rtc_answer PRIVATE psapi)
endif()
# vantral-rtc-offer: the stack as the offerer, to measure the answerer
# against our own stack (its ceiling without a browser); benchmarks only.
if(VANTRAL_BENCH)
  add_executable(vantral_rtc_offer ${PROJECT_SOURCE_DIR}/bench/rtc_offer.cpp)
  set_target_properties(vantral_rtc_offer PROPERTIES OUTPUT_NAME vantral-rtc-offer)
  target_link_libraries(vantral_rtc_offer PRIVATE vantral_webrtc vantral_protocol)
endif()
