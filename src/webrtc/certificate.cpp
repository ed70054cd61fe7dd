/*
 * Creates the per-connection DTLS key and self-signed certificate and computes its SHA-256
 * fingerprint. generate fills a certificate object step by step; on any failure the object is
 * dropped and its destructor frees whatever was already allocated.
 */
#include "webrtc/certificate.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "base/format.h"
#include "net/openssl_errors.h"

namespace vantral::webrtc {
namespace {

using net::openSSLErrors;

}  // namespace

// Both pointers may still be null after a failed generate; the OpenSSL free functions accept null.
certificate::~certificate() {
    X509_free(cert_);
    EVP_PKEY_free(key_);
}

bool certificateFingerprint(const X509* cert, fingerprint& out) {
    unsigned int len = 0;
    // The digest must be exactly as long as fingerprint, the 32 bytes of SHA-256, or the result is
    // false.
    return cert && X509_digest(cert, EVP_sha256(), out.data(), &len) == 1 && len == out.size();
}

base::Result<std::shared_ptr<const certificate>> certificate::generate() {
    std::shared_ptr<certificate> c(new certificate());
    c->key_ = EVP_EC_gen("P-256");
    if (!c->key_) return base::fail(base::Errorf("certificate: key generation failed: %s", openSSLErrors()));
    c->cert_ = X509_new();
    if (!c->cert_) return base::fail(base::Errorf("certificate: %s", openSSLErrors()));
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return base::fail(base::Errorf("certificate: %s", openSSLErrors()));
    serial[0] &= 0x7f;  // a positive serial number
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    // The BIGNUM is freed just below whether or not the copy into the certificate worked.
    const bool serialSet = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->cert_)) != nullptr;
    BN_free(bn);
    X509_NAME* name = X509_get_subject_name(c->cert_);
    // Version value 2 means X.509 v3; issuer equals subject because the certificate is signed with
    // its own key.
    const bool ok = serialSet && X509_set_version(c->cert_, 2) == 1 &&
                    X509_gmtime_adj(X509_getm_notBefore(c->cert_), -24L * 3600) != nullptr &&
                    X509_gmtime_adj(X509_getm_notAfter(c->cert_), 30L * 24 * 3600) != nullptr &&
                    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                               reinterpret_cast<const unsigned char*>("vantral"), -1, -1, 0) == 1 &&
                    X509_set_issuer_name(c->cert_, name) == 1 && X509_set_pubkey(c->cert_, c->key_) == 1 &&
                    X509_sign(c->cert_, c->key_, EVP_sha256()) > 0;
    if (!ok) return base::fail(base::Errorf("certificate: signing failed: %s", openSSLErrors()));
    if (!certificateFingerprint(c->cert_, c->fingerprint_))
        return base::fail(base::Errorf("certificate: fingerprint: %s", openSSLErrors()));
    return std::shared_ptr<const certificate>(std::move(c));
}

}  // namespace vantral::webrtc
