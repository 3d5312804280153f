/*
 * Builds a two-level certificate chain in memory with OpenSSL and returns it as PEM text. The
 * authority is made first, because the server certificate takes its issuer name, its authority key
 * identifier and its signature from it. Both go through make_cert, which switches to self-signing
 * when no issuer is passed. A null result or a failed signature becomes an exception through
 * check, and the smart pointers free what was built until then.
 */
#include "support/test_certificates.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qelt_test {

namespace {

// One deleter with an overload for each OpenSSL type, so that Owned works for all four.
struct Free {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
};
template <typename T>
using Owned = std::unique_ptr<T, Free>;

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

Owned<EVP_PKEY> make_key() {
    Owned<EVP_PKEY> key(EVP_EC_gen("P-256"));
    check(key != nullptr, "key generation");
    return key;
}

// The context supplies the keys behind values such as "hash" and "keyid:always", so the subject's
// public key must be set before this is called. X509_add_ext stores a copy, which is why ext is
// still freed here.
void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Owned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
    check(ext != nullptr, "extension");
    check(X509_add_ext(cert, ext.get(), -1) == 1, "add extension");
}

Owned<X509> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer, EVP_PKEY* issuer_key, bool ca,
                      const std::string& alt_names) {
    Owned<X509> cert(X509_new());
    check(cert != nullptr, "allocation");
    // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
    X509_set_version(cert.get(), 2);
    unsigned char serial[8];
    RAND_bytes(serial, sizeof serial);
    // Clearing the top bit keeps the serial below 2^63, so it encodes as a positive integer in at
    // most eight bytes: a first byte of 0xff becomes 0x7f.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
    BN_free(bn);
    // Starting an hour in the past keeps the certificate valid for a peer whose clock is a little
    // behind.
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
    // With no issuer the certificate signs for itself. Its subject name must already be filled in,
    // as the next line copies it.
    X509* signer = issuer ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        // This needs a subject key identifier in the issuer, which the authority received when it
        // was made by this same function.
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,digitalSignature,keyEncipherment");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    // The signature covers all fields and extensions, so it comes last.
    check(X509_sign(cert.get(), issuer_key ? issuer_key : key, EVP_sha256()) > 0, "signing");
    return cert;
}

std::string to_pem(X509* cert) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert) == 1, "PEM certificate");
    char* data = nullptr;
    // data points into memory the BIO owns, so the text is copied into the string before bio is
    // freed.
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string to_pem(EVP_PKEY* key) {
    Owned<BIO> bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "PEM key");
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

TestCertificates make_test_certificates(const std::string& host) {
    auto ca_key = make_key();
    auto ca = make_cert(ca_key.get(), "qelt test authority", nullptr, nullptr, true, "");
    auto server_key = make_key();
    std::string alt_names = "DNS:" + host;
    if (host == "localhost") alt_names += ",IP:127.0.0.1";
    auto server = make_cert(server_key.get(), host, ca.get(), ca_key.get(), false, alt_names);
    return TestCertificates{to_pem(ca.get()), to_pem(server.get()), to_pem(server_key.get())};
}

std::string hashed_certificate_name(const std::string& certificate_pem) {
    Owned<BIO> bio(BIO_new_mem_buf(certificate_pem.data(), static_cast<int>(certificate_pem.size())));
    check(bio != nullptr, "BIO_new_mem_buf");
    Owned<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    check(certificate != nullptr, "PEM_read_bio_X509");
    char name[16];
    // Eight hex digits, ".0" and the terminator take 11 bytes, which fit in name.
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(certificate.get()));
    return name;
}

}  // namespace qelt_test
