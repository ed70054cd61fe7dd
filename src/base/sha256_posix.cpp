/*
 * Hashes in one EVP_Digest call, failing if the call fails or the digest is not 32 bytes long.
 */
#include <openssl/evp.h>

#include "base/sha256.h"

namespace vantral::base {

Result<Sha256Digest> sha256(std::string_view data) {
    Sha256Digest out{};
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size())
        return fail(Error::New("sha256: EVP_Digest failed"));
    return out;
}

}  // namespace vantral::base
