// OpenSSL as linked into every build (libssl-dev on Linux, the static
// cross-built OpenSSL on Windows): a DTLS 1.2 handshake between two endpoints
// in memory, each with a fresh self-signed ECDSA P-256 certificate, checked
// the WebRTC way (the peer certificate's SHA-256 fingerprint), then one record
// each way.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(SSL_CTX* p) const { SSL_CTX_free(p); }
    void operator()(SSL* p) const { SSL_free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

std::string lastError() {
    std::string text;
    char buf[256];
    while (unsigned long e = ERR_get_error()) {
        ERR_error_string_n(e, buf, sizeof buf);
        text += buf;
        text += "; ";
    }
    return text;
}

struct Identity {
    Owned<EVP_PKEY> key;
    Owned<X509> cert;
};

Identity selfSigned(const char* commonName) {
    Identity id;
    id.key.reset(EVP_EC_gen("P-256"));
    if (!id.key) return id;
    Owned<X509> cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 24 * 3600);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1,
                               -1, 0);
    X509_set_issuer_name(cert.get(), name);
    X509_set_pubkey(cert.get(), id.key.get());
    if (X509_sign(cert.get(), id.key.get(), EVP_sha256()) > 0) id.cert = std::move(cert);
    return id;
}

using Fingerprint = std::array<unsigned char, 32>;

Fingerprint fingerprint(const X509* cert) {
    Fingerprint fp{};
    unsigned int len = 0;
    X509_digest(cert, EVP_sha256(), fp.data(), &len);
    return len == fp.size() ? fp : Fingerprint{};
}

// A self-signed peer certificate is expected: the fingerprint carries the trust.
int acceptAny(int, X509_STORE_CTX*) { return 1; }

// One side: an SSL object reading from and writing to its own memory BIOs.
struct Endpoint {
    Identity id;
    Owned<SSL_CTX> ctx;
    Owned<SSL> ssl;
    BIO* in = nullptr;   // owned by ssl
    BIO* out = nullptr;  // owned by ssl

    bool init(const char* name, bool client) {
        id = selfSigned(name);
        if (!id.cert) return false;
        ctx.reset(SSL_CTX_new(DTLS_method()));
        if (!ctx) return false;
        SSL_CTX_set_min_proto_version(ctx.get(), DTLS1_2_VERSION);
        SSL_CTX_set_max_proto_version(ctx.get(), DTLS1_2_VERSION);
        if (SSL_CTX_use_certificate(ctx.get(), id.cert.get()) != 1) return false;
        if (SSL_CTX_use_PrivateKey(ctx.get(), id.key.get()) != 1) return false;
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, acceptAny);
        ssl.reset(SSL_new(ctx.get()));
        if (!ssl) return false;
        in = BIO_new(BIO_s_mem());
        out = BIO_new(BIO_s_mem());
        BIO_set_mem_eof_return(in, -1);  // empty means "try again", not end of stream
        SSL_set_bio(ssl.get(), in, out);
        // No socket to ask: a fixed path MTU, as a WebRTC stack sets it.
        SSL_set_options(ssl.get(), SSL_OP_NO_QUERY_MTU);
        SSL_set_mtu(ssl.get(), 1200);
        if (client) SSL_set_connect_state(ssl.get());
        else SSL_set_accept_state(ssl.get());
        return true;
    }
};

// Moves what one side wrote to the other side's input; true if anything moved.
bool pump(Endpoint& from, Endpoint& to) {
    std::vector<char> buf(64 * 1024);
    bool moved = false;
    int n;
    while ((n = BIO_read(from.out, buf.data(), int(buf.size()))) > 0) {
        BIO_write(to.in, buf.data(), n);
        moved = true;
    }
    return moved;
}

// Drives one side's handshake; false on a hard failure.
bool step(Endpoint& e, int& done) {
    if (done) return true;
    int rc = SSL_do_handshake(e.ssl.get());
    if (rc == 1) {
        done = 1;
        return true;
    }
    int err = SSL_get_error(e.ssl.get(), rc);
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE;
}

TEST(OpenSslDtls, HandshakeInMemoryChecksFingerprintsAndCarriesData) {
    Endpoint client, server;
    ASSERT_TRUE(client.init("client", true)) << lastError();
    ASSERT_TRUE(server.init("server", false)) << lastError();

    int clientDone = 0, serverDone = 0;
    // Each round moves one flight; a DTLS 1.2 handshake needs a handful.
    for (int round = 0; round < 100 && !(clientDone && serverDone); ++round) {
        ASSERT_TRUE(step(client, clientDone)) << "client: " << lastError();
        pump(client, server);
        ASSERT_TRUE(step(server, serverDone)) << "server: " << lastError();
        pump(server, client);
    }
    ASSERT_TRUE(clientDone && serverDone) << lastError();
    EXPECT_EQ(SSL_version(client.ssl.get()), DTLS1_2_VERSION);
    EXPECT_EQ(SSL_version(server.ssl.get()), DTLS1_2_VERSION);

    // Each side sees the other's certificate, with the other's fingerprint.
    const X509* seenByClient = SSL_get0_peer_certificate(client.ssl.get());
    const X509* seenByServer = SSL_get0_peer_certificate(server.ssl.get());
    ASSERT_NE(seenByClient, nullptr);
    ASSERT_NE(seenByServer, nullptr);
    const Fingerprint clientFp = fingerprint(client.id.cert.get());
    const Fingerprint serverFp = fingerprint(server.id.cert.get());
    EXPECT_NE(clientFp, Fingerprint{});
    EXPECT_NE(clientFp, serverFp);
    EXPECT_EQ(fingerprint(seenByClient), serverFp);
    EXPECT_EQ(fingerprint(seenByServer), clientFp);

    // One application record each way.
    const struct {
        Endpoint* from;
        Endpoint* to;
        std::string text;
    } messages[] = {{&client, &server, "hello from the client"}, {&server, &client, "and back"}};
    for (const auto& m : messages) {
        SCOPED_TRACE(m.text);
        ASSERT_EQ(SSL_write(m.from->ssl.get(), m.text.data(), int(m.text.size())), int(m.text.size()));
        ASSERT_TRUE(pump(*m.from, *m.to));
        char buf[256];
        int n = SSL_read(m.to->ssl.get(), buf, sizeof buf);
        ASSERT_GT(n, 0) << lastError();
        EXPECT_EQ(std::string(buf, size_t(n)), m.text);
    }
}

}  // namespace
