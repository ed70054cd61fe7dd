// Extra root certificates from a PEM file, trusted in addition to the
// system's roots.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vantral::tlsutil {

// The system roots plus `extra` (DER certificates).
struct CertPool {
    std::vector<std::string> extra;
};

// Every certificate of a PEM text that parses, as DER (other blocks skipped).
std::vector<std::string> parsePEMCertificates(std::string_view pem);

// True when `der` is a certificate the platform's TLS stack can use.
bool parsableCertificate(std::string_view der);

// Nothing (system roots only) for an empty path, or the pool with the file's
// certificates.
base::Result<std::shared_ptr<const CertPool>> LoadRootCAs(std::string_view path);

}  // namespace vantral::tlsutil
