/*
 * Checks the membership tokens that peers present and decides whether this device's own token can
 * still be sent. build_verification_keyset turns published keys into a CredentialState, and
 * verify_membership_credential tests a token against it: header, signature, payload, time, then
 * claims. The payload is not decoded until the signature has been verified. All refusals look
 * alike to the caller, a plain false without a reason.
 */
#include "credential/membership.hpp"

#include "credential/base64url.hpp"
#include "credential/claims.hpp"
#include "foundation/log.hpp"
#include "json/json.hpp"

namespace qelt_core::credential {
namespace {

// None stands for bad base64url, bad JSON or JSON that is not an object, so callers can look up
// members without further checks.
std::optional<json::Value> decode_json_part(std::string_view part) {
    auto bytes = base64url_decode(part);
    if (!bytes) return std::nullopt;
    auto value = json::parse_json(*bytes);
    if (!value || !value->is_object()) return std::nullopt;
    return std::move(*value);
}

// Points into value, which must outlive the result. Null covers both an absent member and one that
// is not a string.
const json::String* string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member ? member->as_string() : nullptr;
}

// A JWT audience may be one string or an array. In an array one exact match is enough, and entries
// that are not strings are passed over.
bool audience_matches(const json::Value& aud, const std::string& expected) {
    if (const auto* single = aud.as_string()) return *single == expected;
    if (const auto* list = aud.as_array()) {
        for (const auto& entry : *list) {
            if (const auto* text = entry.as_string(); text && *text == expected) return true;
        }
    }
    return false;
}

}  // namespace

// The result may hold no keys at all if each one was skipped. own_token stays unset, so the caller
// has to fill it in.
CredentialState build_verification_keyset(std::optional<std::string> org_id, std::string issuer, std::string audience,
                                          const std::vector<control::VerificationKey>& keys) {
    auto map = std::make_shared<KeyMap>();
    for (const auto& key : keys) {
        if (key.algorithm != "ES256") {
            log::warn(kCredentialTarget, "skipping verification key with unexpected algorithm",
                      {log::field("kid", key.kid), log::field("algorithm", key.algorithm)});
            continue;
        }
        auto parsed = crypto::Es256PublicKey::from_pem(key.public_key_pem);
        if (!parsed) {
            log::warn(kCredentialTarget, "skipping unparseable verification key",
                      {log::field("kid", key.kid), log::field("error", parsed.error())});
            continue;
        }
        map->insert_or_assign(key.kid, std::move(*parsed));
    }
    CredentialState state;
    state.issuer = std::move(issuer);
    state.audience = std::move(audience);
    state.org_id = std::move(org_id);
    // From here on the map is reachable only as const, and copies of the state share it.
    state.keys = std::move(map);
    return state;
}

// The absent org_id alone makes verification stop at its first check.
CredentialState empty_verifier() { return CredentialState{}; }

bool verify_membership_credential(const CredentialState& state, std::string_view token) {
    return verify_membership_credential(state, token, std::chrono::system_clock::now());
}

bool verify_membership_credential(const CredentialState& state, std::string_view token,
                                  std::chrono::system_clock::time_point now) {
    if (!state.org_id || token.empty()) return false;
    const auto last_dot = token.rfind('.');
    // A dot at position 0 is refused here, as last_dot - 1 would wrap round and search the whole
    // token.
    if (last_dot == std::string_view::npos || last_dot == 0) return false;
    const auto middle_dot = token.rfind('.', last_dot - 1);
    if (middle_dot == std::string_view::npos) return false;
    // For "h.p.s" the dots are at 1 and 3, giving "h.p" as signed text and "h", "p" and "s" as
    // parts. With a fourth part the header would contain a dot, which base64url_decode refuses.
    const std::string_view signing_input = token.substr(0, last_dot);
    const std::string_view header_part = token.substr(0, middle_dot);
    const std::string_view payload_part = token.substr(middle_dot + 1, last_dot - middle_dot - 1);
    const std::string_view signature_part = token.substr(last_dot + 1);

    // The cheap checks first: a foreign type or an unknown key costs no signature work.
    const auto header = decode_json_part(header_part);
    if (!header) return false;
    const auto* type = string_member(*header, "typ");
    if (!type || *type != kMembershipTokenType) return false;
    const auto* kid = string_member(*header, "kid");
    if (!kid || !state.keys || state.keys->empty()) return false;
    const auto key = state.keys->find(*kid);
    if (key == state.keys->end()) return false;
    const auto* algorithm = string_member(*header, "alg");
    // The algorithm is fixed, so a token cannot choose another way of being verified.
    if (!algorithm || *algorithm != "ES256") return false;

    const auto signature = base64url_decode(signature_part);
    // The signature covers the encoded text exactly as received, not the decoded JSON.
    if (!signature || !key->second.verify(signing_input, *signature)) return false;

    const auto payload_bytes = base64url_decode(payload_part);
    if (!payload_bytes) return false;
    const auto payload = json::parse_json(*payload_bytes);
    if (!payload || !payload->is_object()) return false;
    const json::Value* exp = payload->find("exp");
    const auto* iss = string_member(*payload, "iss");
    const json::Value* aud = payload->find("aud");
    const auto* sub = string_member(*payload, "sub");
    if (!exp || !exp->as_u64() || !iss || !aud || !sub) return false;
    const auto now_seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    const auto expiry = *exp->as_u64();
    // Comparing before subtracting avoids unsigned wrap-around, and not adding the leeway to
    // expiry avoids overflow for a huge exp. With exp 1000 the token passes at 1060 and is refused
    // at 1061.
    if (now_seconds > 0 && static_cast<std::uint64_t>(now_seconds) > expiry &&
        static_cast<std::uint64_t>(now_seconds) - expiry > static_cast<std::uint64_t>(kExpiryLeeway.count())) {
        return false;
    }
    if (*iss != state.issuer || !audience_matches(*aud, state.audience)) return false;

    const auto claims = parse_claims(*payload_bytes);
    if (!claims) return false;
    // Presence is not enough: an empty sub or jti and an iat of 0 are refused too. The last
    // comparison ties the token to this organisation.
    return !claims->sub.empty() && !claims->jti.empty() && claims->iat != 0 && claims->org_id == *state.org_id;
}

std::optional<std::string> unexpired_token(const std::optional<HeldCredential>& held,
                                           std::chrono::system_clock::time_point now) {
    if (!held) return std::nullopt;
    // No leeway applies to our own token: at the exact moment of expiry it is already withheld,
    // although peers would accept it for another 60 seconds.
    if (std::chrono::time_point_cast<std::chrono::nanoseconds>(now) < held->expires_at) return held->token;
    return std::nullopt;
}

// "Organization not found" gives false; empty text and the spelling "organisation" give true.
bool check_detail_lacks_organization(std::string_view detail) {
    std::string lowered(detail);
    for (char& c : lowered) {
        // Only ASCII letters change, so the result does not depend on the locale and UTF-8 bytes
        // stay intact.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered.find("organization") == std::string::npos;
}

}  // namespace qelt_core::credential
