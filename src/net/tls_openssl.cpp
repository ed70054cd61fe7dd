// The TLS engine on OpenSSL: memory BIOs in both directions, TLS 1.2 or
// newer, the system's roots plus the extra pool, host-name verification.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/format.h"
#include "net/tls.h"
#include "net/openssl_errors.h"

namespace vantral::net {
namespace {

// True when the name parses as an IPv4 or IPv6 literal; the parsed value is freed at once, as only
// the answer is needed.
bool isIPAddress(const std::string& host) {
    unsigned char buf[16];
    ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str());
    (void)buf;
    if (ip == nullptr) return false;
    ASN1_OCTET_STRING_free(ip);
    return true;
}

class OpenSSLEngine : public TlsEngine {
public:
    ~OpenSSLEngine() override {
        if (ssl_) SSL_free(ssl_);  // frees both BIOs
        if (ctx_) SSL_CTX_free(ctx_);
    }

    // Builds the context and session for one connection: peer verification on, TLS 1.2 at least,
    // system plus extra roots, memory BIOs, client mode and the expected name.
    base::Error init(const TlsConfig& config) {
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return base::Errorf("tls: %s", openSSLErrors());
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_default_verify_paths(ctx_);  // system roots (absent ones simply add nothing)
        if (config.roots) {
            X509_STORE* store = SSL_CTX_get_cert_store(ctx_);
            // Extra roots arrive as DER; one that does not parse is skipped without an error. The
            // store takes its own reference, so the local one is freed.
            for (const std::string& der : config.roots->extra) {
                const auto* p = reinterpret_cast<const unsigned char*>(der.data());
                X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
                if (cert) {
                    X509_STORE_add_cert(store, cert);
                    X509_free(cert);
                }
            }
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_) return base::Errorf("tls: %s", openSSLErrors());
        // Memory BIOs stand in for the socket: feed fills the read BIO and drain empties the write
        // BIO, so all socket traffic stays with the connection.
        BIO* rbio = BIO_new(BIO_s_mem());
        BIO* wbio = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl_, rbio, wbio);
        SSL_set_connect_state(ssl_);
        X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
        // A wildcard must cover a whole label, so *.example.com can match but w*.example.com
        // cannot.
        X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        // An address literal is checked against the certificate's IP entries and sent without SNI,
        // which carries host names only; a name gets both SNI and name checking.
        if (isIPAddress(config.serverName)) {
            X509_VERIFY_PARAM_set1_ip_asc(param, config.serverName.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, config.serverName.c_str());
            X509_VERIFY_PARAM_set1_host(param, config.serverName.c_str(), config.serverName.size());
        }
        serverName_ = config.serverName;
        return {};
    }

    // Feeds the received bytes, takes one handshake step and collects its output before judging
    // the result, so an alert is still sent on failure. Want-read means more server bytes are
    // needed; any other error reports a failed certificate check if verification failed, else the
    // OpenSSL error queue.
    base::Result<bool> handshake(std::string& in, std::string& out) override {
        feed(in);
        const int r = SSL_do_handshake(ssl_);
        drain(out);
        if (r == 1) return true;
        const int err = SSL_get_error(ssl_, r);
        if (err == SSL_ERROR_WANT_READ) return false;
        const long verify = SSL_get_verify_result(ssl_);
        if (verify != X509_V_OK) {
            return base::fail(base::Errorf("tls: failed to verify certificate for %q: %s", serverName_,
                                           X509_verify_cert_error_string(verify)));
        }
        return base::fail(base::Errorf("tls: handshake failed: %s", openSSLErrors()));
    }

    base::Error encrypt(std::string_view plain, std::string& out) override {
        while (!plain.empty()) {
            // SSL_write takes an int length, so at most 1 MiB goes per call; e.g. 3 MiB takes
            // three calls. Records pile up in the write BIO and are drained once at the end.
            const int chunk = plain.size() > (1 << 20) ? (1 << 20) : static_cast<int>(plain.size());
            const int r = SSL_write(ssl_, plain.data(), chunk);
            if (r <= 0) return base::Errorf("tls: write failed: %s", openSSLErrors());
            plain.remove_prefix(static_cast<std::size_t>(r));
        }
        drain(out);
        return {};
    }

    // Reads plaintext until OpenSSL wants more input: want-read returns true with what was
    // decrypted, a clean close returns false, anything else is an error. Records produced
    // meanwhile go to out.
    base::Result<bool> decrypt(std::string& in, std::string& plain, std::string& out) override {
        feed(in);
        char buf[16384];
        for (;;) {
            const int r = SSL_read(ssl_, buf, sizeof buf);
            if (r > 0) {
                plain.append(buf, static_cast<std::size_t>(r));
                continue;
            }
            const int err = SSL_get_error(ssl_, r);
            drain(out);
            if (err == SSL_ERROR_WANT_READ) return true;
            if (err == SSL_ERROR_ZERO_RETURN) return false;
            return base::fail(base::Errorf("tls: read failed: %s", openSSLErrors()));
        }
    }

private:
    // The whole of in is written to the memory BIO and then cleared, so the caller's buffer is
    // always consumed.
    void feed(std::string& in) {
        if (!in.empty()) BIO_write(SSL_get_rbio(ssl_), in.data(), static_cast<int>(in.size()));
        in.clear();
    }
    // Empties the write BIO into out in 16 KiB pieces until it has nothing left.
    void drain(std::string& out) {
        BIO* w = SSL_get_wbio(ssl_);
        char buf[16384];
        int n;
        while ((n = BIO_read(w, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    }

    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string serverName_;
};

}  // namespace

// An init failure returns its error, and the engine's destructor frees whatever init had already
// created.
base::Result<std::unique_ptr<TlsEngine>> TlsEngine::newClient(const TlsConfig& config) {
    auto engine = std::make_unique<OpenSSLEngine>();
    if (base::Error e = engine->init(config)) return base::fail(e);
    return std::unique_ptr<TlsEngine>(std::move(engine));
}

}  // namespace vantral::net
