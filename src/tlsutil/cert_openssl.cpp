/*
 * Reports whether OpenSSL can decode the DER bytes as an X.509 certificate; the decoded object is
 * freed right away.
 */
#include <openssl/x509.h>

#include "tlsutil/tlsutil.h"

namespace vantral::tlsutil {

bool parsableCertificate(std::string_view der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (cert == nullptr) return false;
    X509_free(cert);
    return true;
}

}  // namespace vantral::tlsutil
