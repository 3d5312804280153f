#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "control/replies.hpp"
#include "credential/rfc3339.hpp"
#include "crypto/es256.hpp"

// Membership of an organisation between devices: this device's own token, presented to
// peers, and the verifier of the tokens that peers present.
namespace qelt_core::credential {

inline constexpr std::string_view kCredentialTarget = "qelt_core::credential";
inline constexpr std::string_view kMembershipTokenType = "ulmex-device-membership+jwt";
// An expired token is still accepted this long after its expiry, for clocks that disagree.
inline constexpr std::chrono::seconds kExpiryLeeway{60};

using KeyMap = std::unordered_map<std::string, crypto::Es256PublicKey>;

// What the serving gateway reads from the credential cell: one whole value, replaced at once.
struct CredentialState {
    std::string issuer;
    std::string audience;
    std::optional<std::string> own_token;  // sent to peers while unexpired
    std::optional<std::string> org_id;     // none: no peer token is accepted
    std::shared_ptr<const KeyMap> keys = std::make_shared<const KeyMap>();  // by kid; never changed once built
};

// The verifier of an organisation's keys: keys with another algorithm than "ES256", or whose
// PEM is not a P-256 public key, are skipped with a warning; a later key replaces an earlier
// one of the same kid. Never fails.
CredentialState build_verification_keyset(std::optional<std::string> org_id, std::string issuer, std::string audience,
                                          const std::vector<control::VerificationKey>& keys);

// The verifier without keys or organisation: it accepts no token.
CredentialState empty_verifier();

// True when the token is an ES256 membership token of the verifier's organisation, signed by
// one of its keys, of the right type, issuer and audience, and not expired beyond the leeway.
// Header checks come before any signature work. Never reports an error.
bool verify_membership_credential(const CredentialState& state, std::string_view token);
bool verify_membership_credential(const CredentialState& state, std::string_view token,
                                  std::chrono::system_clock::time_point now);

// This device's credential as the refresh task holds it.
struct HeldCredential {
    std::string token;
    UtcTime expires_at;
};

// The token while `now` lies strictly before its expiry, else none.
std::optional<std::string> unexpired_token(const std::optional<HeldCredential>& held,
                                           std::chrono::system_clock::time_point now);

// True when the detail text, its ASCII letters lower-cased, does not contain "organization".
bool check_detail_lacks_organization(std::string_view detail);

}  // namespace qelt_core::credential
