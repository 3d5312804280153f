#pragma once

#include <string>

namespace qelt_test {

// A throw-away certificate authority and one server certificate signed by it, made fresh at
// test time. The server certificate names `host` as its common name and its only DNS
// subject-alternative name (and 127.0.0.1 as an IP name when `host` is "localhost").
struct TestCertificates {
    std::string ca_pem;           // the authority's certificate, to trust in the client
    std::string server_cert_pem;  // the server's certificate
    std::string server_key_pem;   // its private key
};

TestCertificates make_test_certificates(const std::string& host);

// The file name under which OpenSSL looks up a certificate in a hashed folder (as
// SSL_CERT_DIR names one): "<subject hash>.0".
std::string hashed_certificate_name(const std::string& certificate_pem);

}  // namespace qelt_test
