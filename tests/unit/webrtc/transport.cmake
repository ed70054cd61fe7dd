# The upper half of the stack: SDP, DTLS, SCTP and data channels.
vantral_add_test(webrtc_transport_test
  SOURCES
    sdp_test.cpp
    dtls_test.cpp
    sctp_test.cpp
    datachannel_test.cpp
  LIBS vantral_webrtc_dtls_sctp)
