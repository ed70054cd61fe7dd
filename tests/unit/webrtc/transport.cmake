# The upper half of the stack: SDP, DTLS, SCTP, data channels and the peer
# connection.
vantral_add_test(webrtc_transport_test
  SOURCES
    sdp_test.cpp
    dtls_test.cpp
    sctp_test.cpp
    datachannel_test.cpp
    peer_connection_test.cpp
  LIBS vantral_webrtc)
