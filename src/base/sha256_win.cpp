/*
 * Hashes with BCrypt: it opens the SHA-256 provider, creates a hash object, feeds the data and
 * finishes into a 32-byte digest. Each object is freed by a ScopeExit guard declared right after
 * it is made, so any early return releases the hash before the provider.
 */
#include <windows.h>
#include <bcrypt.h>

#include <algorithm>

#include "base/format.h"
#include "base/scope_exit.h"
#include "base/sha256.h"

namespace vantral::base {
namespace {

// Formats a failed call with its NTSTATUS in hex.
Error statusError(const char* call, NTSTATUS st) {
    return Errorf("sha256: %s failed with status %#x", call, static_cast<std::uint32_t>(st));
}

}  // namespace

Result<Sha256Digest> sha256(std::string_view data) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (NTSTATUS st = BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0); st < 0)
        return fail(statusError("BCryptOpenAlgorithmProvider", st));
    base::ScopeExit closeAlg([&] { BCryptCloseAlgorithmProvider(alg, 0); });
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (NTSTATUS st = BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0); st < 0)
        return fail(statusError("BCryptCreateHash", st));
    base::ScopeExit destroyHash([&] { BCryptDestroyHash(hash); });
    while (!data.empty()) {
        // BCryptHashData takes a ULONG length, so data is fed in pieces of at most 1 GiB.
        const ULONG n = static_cast<ULONG>(std::min<std::size_t>(data.size(), 0x40000000u));
        if (NTSTATUS st = BCryptHashData(hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0); st < 0)
            return fail(statusError("BCryptHashData", st));
        data.remove_prefix(n);
    }
    Sha256Digest out{};
    if (NTSTATUS st = BCryptFinishHash(hash, out.data(), static_cast<ULONG>(out.size()), 0); st < 0)
        return fail(statusError("BCryptFinishHash", st));
    return out;
}

}  // namespace vantral::base
