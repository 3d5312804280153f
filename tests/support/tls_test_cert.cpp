/*
 * Creates a key and a certificate signed with that same key, then writes both as PEM files for a
 * server and its clients to load. The certificate is filled in completely before it is signed, and
 * files are opened only once signing has succeeded. The directory must already exist, since
 * opening a file does not create it.
 */
#include "support/tls_test_cert.hpp"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace qelt_test {
namespace {

void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

void add_extension(X509* cert, int nid, const std::string& value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // The certificate is passed as both issuer and subject because it signs itself.
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    check(ext != nullptr, "extension");
    // The certificate keeps its own copy, so ext is freed right after.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

}  // namespace

TlsTestCert make_tls_test_cert(const std::filesystem::path& directory, const std::vector<std::string>& dns_names) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    check(key != nullptr, "key");
    std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    // The first name is read without a check, so dns_names must not be empty.
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(dns_names.front().c_str()), -1, -1, 0);
    // Issuer equal to subject is what marks the certificate as self-issued.
    X509_set_issuer_name(cert.get(), name);
    std::string san;
    // The names "a" and "b" become "DNS:a,DNS:b".
    for (const auto& n : dns_names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
    add_extension(cert.get(), NID_subject_alt_name, san);
    add_extension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
    check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

    TlsTestCert out{directory / "router-cert.pem", directory / "router-key.pem"};
    FILE* f = std::fopen(out.certificate.c_str(), "w");
    check(f != nullptr, "write certificate");
    PEM_write_X509(f, cert.get());
    // Closing flushes the buffered text, so the file is complete when the caller gets its path.
    std::fclose(f);
    f = std::fopen(out.private_key.c_str(), "w");
    check(f != nullptr, "write key");
    PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    return out;
}

}  // namespace qelt_test
