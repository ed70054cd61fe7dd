# The upper half of the WebRTC stack: SDP, DTLS, SCTP and data channels over
# the datagram seam (datagram.h), and the peer connection that puts them on
# the ICE agent.
add_library(vantral_webrtc_dtls_sctp STATIC
  sdp.cpp certificate.cpp dtls_transport.cpp sctp_association.cpp data_channel.cpp)
target_link_libraries(vantral_webrtc_dtls_sctp PUBLIC vantral_base vantral_openssl vantral_usrsctp)
