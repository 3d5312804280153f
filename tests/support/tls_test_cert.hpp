#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qelt_test {

// A self-signed certificate (EC P-256, valid for a day) with its key, written as PEM files
// into `directory`: for TLS fakes and the clients that must trust them.
struct TlsTestCert {
    std::filesystem::path certificate;  // also the trust anchor the client loads
    std::filesystem::path private_key;
};

// `dns_names` go into the subject alternative names; the first is also the common name.
TlsTestCert make_tls_test_cert(const std::filesystem::path& directory, const std::vector<std::string>& dns_names);

}  // namespace qelt_test
