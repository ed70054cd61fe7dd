// The DTLS identity of one peer: a fresh ECDSA P-256 key with a self-signed
// certificate, made per peer connection. The remote side trusts it through
// its SHA-256 fingerprint, carried in the SDP.
#pragma once

#include <memory>

#include "base/error.h"
#include "webrtc/sdp.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct x509_st X509;

namespace vantral::webrtc {

class certificate {
public:
    // A new key and certificate (valid from a day ago for 30 days).
    static base::Result<std::shared_ptr<const certificate>> generate();
    ~certificate();
    certificate(const certificate&) = delete;
    certificate& operator=(const certificate&) = delete;

    EVP_PKEY* key() const { return key_; }
    X509* cert() const { return cert_; }
    const webrtc::fingerprint& fingerprint() const { return fingerprint_; }

private:
    certificate() = default;
    EVP_PKEY* key_ = nullptr;
    X509* cert_ = nullptr;
    webrtc::fingerprint fingerprint_{};
};

// The SHA-256 fingerprint of a DER certificate; false when it cannot be computed.
bool certificateFingerprint(const X509* cert, fingerprint& out);

}  // namespace vantral::webrtc
