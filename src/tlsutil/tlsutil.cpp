/*
 * Pulls DER certificates out of PEM text and builds a root CA pool from a file. Each BEGIN/END
 * block is stripped of whitespace, base64-decoded, and kept only if parsableCertificate accepts
 * it.
 */
#include "tlsutil/tlsutil.h"

#include "base/base64.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/strings.h"

namespace vantral::tlsutil {

std::vector<std::string> parsePEMCertificates(std::string_view pem) {
    static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    std::vector<std::string> out;
    std::size_t pos = 0;
    while ((pos = pem.find(kBegin, pos)) != std::string_view::npos) {
        const std::size_t body = pos + kBegin.size();
        const std::size_t end = pem.find(kEnd, body);
        // A BEGIN with no END after it ends the scan, but blocks found before it are still
        // returned.
        if (end == std::string_view::npos) break;
        std::string b64;
        for (char c : pem.substr(body, end - body)) {
            if (!base::isSpaceByte(static_cast<unsigned char>(c))) b64.push_back(c);
        }
        // The scan resumes past this END whether or not the block decodes, so a bad block is
        // skipped rather than fatal.
        pos = end + kEnd.size();
        auto der = base::decodeBase64(b64);
        if (der && parsableCertificate(*der)) out.push_back(std::move(*der));
    }
    return out;
}

base::Result<std::shared_ptr<const CertPool>> LoadRootCAs(std::string_view rawPath) {
    const std::string path(base::trimSpace(rawPath));
    // An empty or all-whitespace path gives a null pool and no error.
    if (path.empty()) return std::shared_ptr<const CertPool>();
    auto pem = base::readFile(path);
    if (!pem) return base::fail(base::Errorf("read CA file: %w", pem.error()));
    auto pool = std::make_shared<CertPool>();
    pool->extra = parsePEMCertificates(*pem);
    if (pool->extra.empty()) return base::fail(base::Error::New("CA file contains no certificates"));
    return std::shared_ptr<const CertPool>(std::move(pool));
}

}  // namespace vantral::tlsutil
