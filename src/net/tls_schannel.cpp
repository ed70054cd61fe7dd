// The TLS engine on SChannel: TLS 1.2 or newer, the server's certificate
// checked by us after the handshake with CryptoAPI (chain + SSL policy with
// the host name), system roots first, then the extra roots of the CA file.
#define SECURITY_WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <wincrypt.h>
#include <schannel.h>
#include <security.h>
#include <sspi.h>

#include <cstring>
#include <vector>

#include <utility>

#include "base/format.h"
#include "base/sys_error.h"
#include "base/utf.h"
#include "net/tls.h"

namespace vantral::net {
namespace {

#ifndef SECURITY_FLAG_IGNORE_UNKNOWN_CA
// Fallback for headers that lack this policy flag; sslPolicy's retry passes it.
#define SECURITY_FLAG_IGNORE_UNKNOWN_CA 0x00000100
#endif
#ifndef SECURITY_FLAG_IGNORE_CERT_CN_INVALID
// Fallback for headers that lack this policy flag; verifyServer passes it once an address literal
// has already been matched.
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000
#endif

// Texts for the verdicts of certificate checks (the system may have none).
std::string certErrorText(DWORD err) {
    // Two codes share one text because both mean no trusted root was reached; any other code gets
    // the system text followed by the code in hexadecimal.
    switch (err) {
    case static_cast<DWORD>(CERT_E_UNTRUSTEDROOT): return "certificate signed by unknown authority";
    case static_cast<DWORD>(CERT_E_CHAINING): return "certificate signed by unknown authority";
    case static_cast<DWORD>(CERT_E_CN_NO_MATCH): return "certificate is not valid for the requested host name";
    case static_cast<DWORD>(CERT_E_EXPIRED): return "certificate has expired or is not yet valid";
    case static_cast<DWORD>(CERT_E_WRONG_USAGE): return "certificate is not valid for server authentication";
    case static_cast<DWORD>(CERT_E_REVOKED): return "certificate has been revoked";
    default: return base::format("%s (%#x)", base::winErrorText(err), static_cast<std::uint32_t>(err));
    }
}

// The bytes of an IPv4 or IPv6 literal (empty for a host name).
std::string ipBytes(const std::string& host) {
    // Tries IPv4 first, then IPv6; the 4 or 16 bytes match the form of a certificate's IP entries,
    // so certHasIPAddress can compare bytes directly. A name such as example.com gives an empty
    // string.
    unsigned char buf[16];
    if (InetPtonA(AF_INET, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
    if (InetPtonA(AF_INET6, host.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
    return {};
}

// True when the certificate names the address in its subjectAltName.
bool certHasIPAddress(PCCERT_CONTEXT cert, const std::string& ip) {
    // No subjectAltName extension means no IP entry and so no match; a failed decode below also
    // counts as no match.
    PCERT_EXTENSION ext = CertFindExtension(szOID_SUBJECT_ALT_NAME2, cert->pCertInfo->cExtension,
                                            cert->pCertInfo->rgExtension);
    if (!ext) return false;
    CERT_ALT_NAME_INFO* info = nullptr;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &size))
        return false;
    bool found = false;
    // Stops at the first IP entry with the same length and bytes; an IPv4 address never matches a
    // 16-byte entry.
    for (DWORD i = 0; i < info->cAltEntry && !found; ++i) {
        const CERT_ALT_NAME_ENTRY& e = info->rgAltEntry[i];
        found = e.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS && e.IPAddress.cbData == ip.size() &&
                std::memcmp(e.IPAddress.pbData, ip.data(), ip.size()) == 0;
    }
    // The alloc flag made CryptDecodeObjectEx allocate the structure, which LocalFree releases.
    LocalFree(info);
    return found;
}

// Manual validation keeps SChannel from judging the server certificate, leaving that to
// verifyServer; allocate-memory makes the system allocate output tokens, which handshake frees;
// stream mode suits the header, data and trailer layout used by encrypt and decrypt.
constexpr DWORD kContextFlags = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM | ISC_REQ_EXTENDED_ERROR |
                                ISC_REQ_MANUAL_CRED_VALIDATION;

// Formats a security status as its system text plus the code in hexadecimal.
base::Error statusError(const char* what, SECURITY_STATUS st) {
    return base::Errorf("tls: %s: %s (%#x)", what, base::winErrorText(static_cast<std::uint32_t>(st)),
                        static_cast<std::uint32_t>(st));
}

// Owners of one CryptoAPI object each: move-only, so that a vector of them
// that grows moves its contexts instead of freeing them twice.
template <class T, auto Free>
struct CryptGuard {
    T c = nullptr;
    CryptGuard() = default;
    CryptGuard(const CryptGuard&) = delete;
    CryptGuard& operator=(const CryptGuard&) = delete;
    // A move leaves the source empty, so only one owner ever frees the object; move assignment
    // frees any object it already holds first.
    CryptGuard(CryptGuard&& o) noexcept : c(std::exchange(o.c, nullptr)) {}
    CryptGuard& operator=(CryptGuard&& o) noexcept {
        if (this != &o) {
            if (c) Free(c);
            c = std::exchange(o.c, nullptr);
        }
        return *this;
    }
    ~CryptGuard() {
        if (c) Free(c);
    }
};
// CertCloseStore takes a flags argument, so it is wrapped to fit the one-argument Free.
inline void closeStore(HCERTSTORE h) { CertCloseStore(h, 0); }
using StoreGuard = CryptGuard<HCERTSTORE, closeStore>;
using CertGuard = CryptGuard<PCCERT_CONTEXT, CertFreeCertificateContext>;
using ChainGuard = CryptGuard<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>;

class SChannelEngine : public TlsEngine {
public:
    // Releases only what init and handshake created, as tracked by the two flags.
    ~SChannelEngine() override {
        if (haveContext_) DeleteSecurityContext(&ctx_);
        if (haveCred_) FreeCredentialsHandle(&cred_);
    }

    // Asks first for TLS 1.2 and 1.3, and if that set is refused, for 1.2 alone; if both fail, the
    // last status is returned.
    base::Error init(const TlsConfig& config) {
        config_ = config;
        SCHANNEL_CRED cred{};
        cred.dwVersion = SCHANNEL_CRED_VERSION;
        // No default creds keeps the system from picking a client certificate on its own.
        cred.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
        SECURITY_STATUS st = SEC_E_INTERNAL_ERROR;
        for (DWORD protocols : {DWORD(SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT), DWORD(SP_PROT_TLS1_2_CLIENT)}) {
            cred.grbitEnabledProtocols = protocols;
            TimeStamp expiry;
            st = AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr,
                                           &cred, nullptr, nullptr, &cred_, &expiry);
            if (st == SEC_E_OK) break;
        }
        if (st != SEC_E_OK) return statusError("AcquireCredentialsHandle", st);
        haveCred_ = true;
        // The wide name is both the handshake's target name, used for SNI, and the name the SSL
        // policy check compares.
        target_ = base::widen(config.serverName);
        return {};
    }

    // Each round passes the buffered server bytes as a token plus an empty buffer that SChannel
    // can turn into a note of leftover bytes. The first call has no context and no input and
    // produces the client's opening message. Tokens go to out; continue-needed loops while
    // leftover bytes remain; success verifies the server, reads the stream sizes and sets done_.
    base::Result<bool> handshake(std::string& in, std::string& out) override {
        if (done_) return true;
        for (;;) {
            SecBuffer inBufs[2] = {{static_cast<unsigned long>(in.size()), SECBUFFER_TOKEN, in.data()},
                                   {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc inDesc{SECBUFFER_VERSION, 2, inBufs};
            SecBuffer outBuf{0, SECBUFFER_TOKEN, nullptr};
            SecBufferDesc outDesc{SECBUFFER_VERSION, 1, &outBuf};
            unsigned long attrs = 0;
            TimeStamp expiry;
            if (haveContext_ && in.empty()) return false;  // nothing new to work on
            const SECURITY_STATUS st = InitializeSecurityContextW(
                &cred_, haveContext_ ? &ctx_ : nullptr, target_.data(), kContextFlags, 0, 0,
                haveContext_ ? &inDesc : nullptr, 0, &ctx_, &outDesc, &attrs, &expiry);
            // From here on, each call passes the existing context and the input buffers.
            haveContext_ = true;
            if (outBuf.pvBuffer) {
                out.append(static_cast<const char*>(outBuf.pvBuffer), outBuf.cbBuffer);
                FreeContextBuffer(outBuf.pvBuffer);
            }
            // Incomplete: in is left whole, and the caller appends more bytes before the next
            // call.
            if (st == SEC_E_INCOMPLETE_MESSAGE) return false;
            if (st != SEC_E_OK && st != SEC_I_CONTINUE_NEEDED) return base::fail(statusError("handshake", st));
            // Only the bytes SChannel marked as extra stay in in; with none, in is emptied.
            keepExtra(in, inBufs[1]);
            if (st == SEC_I_CONTINUE_NEEDED) {
                // Continue-needed with no leftover bytes means the server's next flight must be
                // read first.
                if (in.empty()) return false;
                continue;
            }
            if (base::Error e = verifyServer()) return base::fail(e);
            // Header, trailer and maximum message sizes are what encrypt uses to lay out each
            // record.
            const SECURITY_STATUS sz = QueryContextAttributesW(&ctx_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
            if (sz != SEC_E_OK) return base::fail(statusError("QueryContextAttributes", sz));
            done_ = true;
            return true;
        }
    }

    // Splits plain into pieces of at most cbMaximumMessage and encrypts each in place inside out:
    // room for header, data and trailer is reserved and the data copied into the middle. E.g. with
    // a maximum of 16384, 40000 bytes make records carrying 16384, 16384 and 7232 bytes.
    base::Error encrypt(std::string_view plain, std::string& out) override {
        while (!plain.empty()) {
            const std::size_t n = std::min<std::size_t>(plain.size(), sizes_.cbMaximumMessage);
            const std::size_t start = out.size();
            out.resize(start + sizes_.cbHeader + n + sizes_.cbTrailer);
            char* p = out.data() + start;
            std::memcpy(p + sizes_.cbHeader, plain.data(), n);
            SecBuffer bufs[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, p},
                                 {static_cast<unsigned long>(n), SECBUFFER_DATA, p + sizes_.cbHeader},
                                 {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, p + sizes_.cbHeader + n},
                                 {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
            const SECURITY_STATUS st = EncryptMessage(&ctx_, 0, &desc, 0);
            if (st != SEC_E_OK) return statusError("EncryptMessage", st);
            // SChannel sets the three buffer sizes it actually used; out is cut to their sum so no
            // unused reserved bytes are sent.
            out.resize(start + bufs[0].cbBuffer + bufs[1].cbBuffer + bufs[2].cbBuffer);
            plain.remove_prefix(n);
        }
        return {};
    }

    // Decrypts in place, record by record, while input remains: data buffers are appended to
    // plain, and an extra buffer marks the start of the next record, which becomes the new in.
    // Incomplete-message returns true with in kept for the caller to extend.
    base::Result<bool> decrypt(std::string& in, std::string& plain, std::string& out) override {
        while (!in.empty()) {
            SecBuffer bufs[4] = {{static_cast<unsigned long>(in.size()), SECBUFFER_DATA, in.data()},
                                 {0, SECBUFFER_EMPTY, nullptr},
                                 {0, SECBUFFER_EMPTY, nullptr},
                                 {0, SECBUFFER_EMPTY, nullptr}};
            SecBufferDesc desc{SECBUFFER_VERSION, 4, bufs};
            const SECURITY_STATUS st = DecryptMessage(&ctx_, &desc, 0, nullptr);
            if (st == SEC_E_INCOMPLETE_MESSAGE) return true;
            if (st == SEC_I_CONTEXT_EXPIRED) return false;  // the server's close_notify
            if (st != SEC_E_OK && st != SEC_I_RENEGOTIATE) return base::fail(statusError("DecryptMessage", st));
            // Extra bytes are the tail of in and are copied out before in is replaced, as the data
            // buffers point into in as well.
            std::string extra;
            for (const SecBuffer& b : bufs) {
                if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0) plain.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
                if (b.BufferType == SECBUFFER_EXTRA && b.cbBuffer > 0)
                    extra.assign(in.data() + in.size() - b.cbBuffer, b.cbBuffer);
            }
            // Without an extra buffer, extra is empty, so in becomes empty and the loop ends.
            in.swap(extra);
            if (st == SEC_I_RENEGOTIATE) {
                // Post-handshake messages (for example new session tickets):
                // let the handshake machinery consume them.
                done_ = false;
                // handshake reuses the live context and may add tokens of its own to out; the
                // bytes it leaves in in continue the loop.
                auto r = handshake(in, out);
                if (!r) return base::fail(r.error());
                done_ = true;
            }
        }
        return true;
    }

private:
    // Leftover bytes are the last cbBuffer bytes of in, so the front is erased; e.g. 100 bytes
    // with 30 extra keep bytes 70 to 99. No extra buffer, or a size larger than in, clears in.
    static void keepExtra(std::string& in, const SecBuffer& extra) {
        if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= in.size()) {
            in.erase(0, in.size() - extra.cbBuffer);
        } else {
            in.clear();
        }
    }

    // Checks the server's chain and host name: system roots first; when that
    // fails only for want of a trusted root, a root from the CA file serves.
    base::Error verifyServer() {
        // The guard owns the server's certificate context and frees it on every return.
        CertGuard remote;
        SECURITY_STATUS st = QueryContextAttributesW(&ctx_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &remote.c);
        if (st != SEC_E_OK || remote.c == nullptr) return statusError("no server certificate", st);

        StoreGuard extra;
        // A memory store collects the extra roots and the server's intermediates for the chain
        // builder to search.
        extra.c = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr);
        if (!extra.c) return base::winError("CertOpenStore", GetLastError());
        std::vector<CertGuard> roots;
        if (config_.roots) {
            roots.reserve(config_.roots->extra.size());
            for (const std::string& der : config_.roots->extra) {
                PCCERT_CONTEXT added = nullptr;
                if (CertAddEncodedCertificateToStore(extra.c, X509_ASN_ENCODING,
                                                     reinterpret_cast<const BYTE*>(der.data()),
                                                     static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, &added)) {
                    // Each added root's context is kept for comparison with the chain's top; DER
                    // that the store rejects is skipped.
                    roots.emplace_back().c = added;
                }
            }
        }
        // The intermediates the server sent travel with its certificate.
        if (remote.c->hCertStore) CertAddStoreToCollection(extra.c, remote.c->hCertStore, 0, 0);

        CERT_CHAIN_PARA para{};
        para.cbSize = sizeof para;
        ChainGuard chain;
        // Certificates in the extra store help build the chain but do not make its root trusted,
        // so a chain ending in an extra root shows up as untrusted here.
        if (!CertGetCertificateChain(nullptr, remote.c, nullptr, extra.c, &para, 0, nullptr, &chain.c))
            return base::winError("CertGetCertificateChain", GetLastError());

        // The chain's own verdict counts too: a policy check alone has been
        // seen to pass a chain whose root nobody trusts.
        const DWORD trust = chain.c->TrustStatus.dwErrorStatus;
        // An address is matched against the certificate's IP entries here;
        // the system's check compares names only.
        const std::string ip = ipBytes(config_.serverName);
        DWORD ignore = 0;
        if (!ip.empty()) {
            if (!certHasIPAddress(remote.c, ip)) {
                return base::Errorf("tls: failed to verify certificate for %q: %s", config_.serverName,
                                    certErrorText(static_cast<DWORD>(CERT_E_CN_NO_MATCH)));
            }
            // With the address already matched, the policy is told to skip its name comparison,
            // which only handles names.
            ignore = SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
        }
        // First pass uses system trust only; a passing policy with a flawed chain status is still
        // treated as an untrusted root.
        DWORD policyError = sslPolicy(chain.c, ignore);
        if (policyError == 0 && trust != CERT_TRUST_NO_ERROR) policyError = static_cast<DWORD>(CERT_E_UNTRUSTEDROOT);
        // Retries only when the failure is an untrusted root, extra roots exist and the chain's
        // top is one of them; the retry ignores the unknown authority but keeps the policy's other
        // checks, such as name, validity and usage.
        if (policyError == static_cast<DWORD>(CERT_E_UNTRUSTEDROOT) && !roots.empty() &&
            chainEndsInExtraRoot(chain.c, roots)) {
            policyError = sslPolicy(chain.c, ignore | SECURITY_FLAG_IGNORE_UNKNOWN_CA);
        }
        if (policyError != 0) {
            return base::Errorf("tls: failed to verify certificate for %q: %s", config_.serverName,
                                certErrorText(policyError));
        }
        return {};
    }

    // Runs the SSL server policy with the target name and the given ignore flags; returns zero on
    // success, the policy's error otherwise, or the system error if the call itself fails.
    DWORD sslPolicy(PCCERT_CHAIN_CONTEXT chain, DWORD ignore) {
        SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.fdwChecks = ignore;
        ssl.pwszServerName = target_.data();
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status)) return GetLastError();
        return status.dwError;
    }

    static bool chainEndsInExtraRoot(PCCERT_CHAIN_CONTEXT chain, const std::vector<CertGuard>& roots) {
        // An empty chain or simple chain has no top to compare, so it never counts as ending in an
        // extra root.
        if (chain->cChain == 0) return false;
        const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
        if (simple->cElement == 0) return false;
        // Only a missing trusted root may be wrong with the chain itself.
        const DWORD tolerated = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                                CERT_TRUST_IS_OFFLINE_REVOCATION;
        if (chain->TrustStatus.dwErrorStatus & ~tolerated) return false;
        // The last element of the first simple chain is its top; it must equal one of the extra
        // roots, compared by issuer and serial number.
        PCCERT_CONTEXT top = simple->rgpElement[simple->cElement - 1]->pCertContext;
        for (const CertGuard& r : roots) {
            if (CertCompareCertificate(X509_ASN_ENCODING, top->pCertInfo, r.c->pCertInfo)) return true;
        }
        return false;
    }

    // Kept whole because verifyServer needs the server name and extra roots after init.
    TlsConfig config_;
    std::wstring target_;
    CredHandle cred_{};
    CtxtHandle ctx_{};
    bool haveCred_ = false;
    bool haveContext_ = false;
    // Set once the server is verified, so handshake returns at once; decrypt clears it while
    // post-handshake messages are processed.
    bool done_ = false;
    // Filled at the end of the handshake and used by encrypt for each record's layout.
    SecPkgContext_StreamSizes sizes_{};
};

}  // namespace

// An init failure returns its error, and the engine's destructor frees a credential handle if one
// was acquired.
base::Result<std::unique_ptr<TlsEngine>> TlsEngine::newClient(const TlsConfig& config) {
    auto engine = std::make_unique<SChannelEngine>();
    if (base::Error e = engine->init(config)) return base::fail(e);
    return std::unique_ptr<TlsEngine>(std::move(engine));
}

}  // namespace vantral::net
