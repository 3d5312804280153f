/*
 * Turns the text of control-plane replies into typed records and writes catalog rows back out as
 * JSON. Each parser only names its record type; json::from_json_text finds the keys through that
 * type's json_declare in the header, so a change to a reply's shape belongs there and not here.
 * The parsers keep no state and never see the HTTP status, which the caller has to judge
 * beforehand.
 */
#include "control/replies.hpp"

namespace qelt_core::control {

ReplyResult<DeviceCodeGrant> parse_device_code_grant(std::string_view body) {
    return json::from_json_text<DeviceCodeGrant>(body);
}
ReplyResult<Token> parse_token_reply(std::string_view body) { return json::from_json_text<Token>(body); }
ReplyResult<Minted> parse_minted_reply(std::string_view body) { return json::from_json_text<Minted>(body); }
ReplyResult<RegisterResponse> parse_register_response(std::string_view body) {
    return json::from_json_text<RegisterResponse>(body);
}
ReplyResult<ActivateResponse> parse_activate_response(std::string_view body) {
    return json::from_json_text<ActivateResponse>(body);
}
ReplyResult<Listing> parse_listing_reply(std::string_view body) { return json::from_json_text<Listing>(body); }
ReplyResult<MembershipCredential> parse_membership_credential(std::string_view body) {
    return json::from_json_text<MembershipCredential>(body);
}
ReplyResult<Detail> parse_detail_reply(std::string_view body) { return json::from_json_text<Detail>(body); }
ReplyResult<VerificationKeys> parse_verification_keys(std::string_view body) {
    return json::from_json_text<VerificationKeys>(body);
}
ReplyResult<Key> parse_key_reply(std::string_view body) { return json::from_json_text<Key>(body); }
ReplyResult<control::Latest> parse_latest_reply(std::string_view body) {
    return json::from_json_text<control::Latest>(body);
}
// Reads the proxy's own record, whose array sits under "data", unlike Listing with its "models".
ReplyResult<proxy::List> parse_model_list_reply(std::string_view body) {
    return json::from_json_text<proxy::List>(body);
}

// Key names and their order come from CatalogRow's json_declare. No rows give an empty array, and
// 128 is only a starting capacity that longer output outgrows.
std::string available_models_to_json(std::vector<CatalogRow> rows) {
    std::string out;
    out.reserve(128);
    json::append_json(out, rows, json::Layout::Compact);
    return out;
}

}  // namespace qelt_core::control
