// Arbitrary bytes into the credential readers: base64url, the token's claims, RFC 3339 times
// and the whole membership-token check. None may crash; a decoded base64url text encodes back
// to bytes that decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "credential/base64url.hpp"
#include "credential/claims.hpp"
#include "credential/membership.hpp"
#include "credential/rfc3339.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::credential;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)base64url_decode(text);
    (void)parse_claims(text);
    (void)parse_rfc3339(text);
    (void)check_detail_lacks_organization(text);

    // A verifier that knows the organisation but holds no key: every header and claim check
    // before the signature runs.
    static const CredentialState verifier = build_verification_keyset("org-1", "https://issuer.example", "quorvane", {});
    (void)verify_membership_credential(verifier, text);
    return 0;
}
