#include <windows.h>
#include <wincrypt.h>

#include "tlsutil/tlsutil.h"

namespace vantral::tlsutil {

bool parsableCertificate(std::string_view der) {
    // True when CryptoAPI builds a certificate context from the DER bytes; the context serves only
    // as a check and is freed at once.
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                       reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    if (cert == nullptr) return false;
    CertFreeCertificateContext(cert);
    return true;
}

}  // namespace vantral::tlsutil
