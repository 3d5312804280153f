/*
 * Defines the records exchanged with the control plane and the local model proxy, and declares how
 * each maps to JSON. A body goes through a parse function, which reads it by the json_declare
 * overload of the record and returns either a complete record or the reader's error. Required keys
 * must be present, while defaulted ones leave the member at its default. The records hold plain
 * data: identifiers, times and key material stay unchecked text until the credential code or
 * another caller interprets them.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <expected>
#include <string_view>

#include "control/latest.hpp"
#include "json/json.hpp"

namespace qelt_core::control {

// The answer to a device authorisation request (OAuth 2.0 device grant).
struct DeviceCodeGrant {
    std::string device_code;
    // The user enters this code at verification_uri, while device_code stays with the program and
    // goes back in request_device_token.
    std::string user_code;
    std::string verification_uri;
    std::optional<std::string> verification_uri_complete;
    // Seconds to wait between token polls. The server may leave it out; the record then holds
    // nullopt and applies no default of its own, so the polling code has to pick one.
    std::optional<std::uint64_t> interval;
    bool operator==(const DeviceCodeGrant&) const = default;
};

// Holds the user's access token, which mint_registration_key sends as its bearer credential. No
// lifetime is kept, so a holder cannot tell from the record when the token lapses.
struct Token {
    std::string access_token;
    bool operator==(const Token&) const = default;
};

// Only an intermediate record: mint_registration_key moves the string out and returns that alone.
struct Minted {
    std::string registration_key;
    bool operator==(const Minted&) const = default;
};

// The result of post_registration. A parsed value had both device_id and api_key in the reply, but
// neither is checked for being empty.
struct RegisterResponse {
    std::string device_id;
    std::string api_key;
    std::optional<std::string> org_id;
    std::optional<std::string> device_name;
    // Kept as a raw JSON tree, so its inner shape is not checked when the reply is parsed; whoever
    // reads it must check the types.
    std::optional<json::Value> config;
    bool operator==(const RegisterResponse&) const = default;
};

// The result of post_activation. It has no device_id because the caller already supplied that in
// the request.
struct ActivateResponse {
    std::string api_key;
    std::optional<std::string> org_id;
    std::optional<json::Value> config;
    bool operator==(const ActivateResponse&) const = default;
};

// One entry of a Listing. All five keys are required, so a single entry that lacks one fails the
// parse of the whole list instead of being skipped.
struct AvailableModel {
    std::string model_id;
    std::string display_name;
    std::string model_type;
    // 64 bits wide because model files can exceed the 4 GiB that 32 bits can count.
    std::uint64_t size_bytes = 0;
    std::string filename_on_server;
    bool operator==(const AvailableModel&) const = default;
};

// An empty array is a valid answer and means that nothing is offered; a reply without "models" is
// an error.
struct Listing {
    std::vector<AvailableModel> models;
    bool operator==(const Listing&) const = default;
};

// This device's own membership token as issued, together with its details outside the token.
struct MembershipCredential {
    std::string credential;
    std::optional<std::string> org_id;
    std::string kid;
    // Still text here: a malformed time passes this parse and has to be caught when it is
    // converted to the UtcTime that HeldCredential needs.
    std::string expires_at;
    bool operator==(const MembershipCredential&) const = default;
};

// One public key as published. The algorithm and the PEM text are not examined by the parser;
// build_verification_keyset skips entries it cannot use, so one bad PEM does not cost the other
// keys.
struct VerificationKey {
    // Tokens name their key by this id in their header, and it becomes the map key in KeyMap.
    std::string kid;
    std::string algorithm;
    std::string public_key_pem;
    bool operator==(const VerificationKey&) const = default;
};

// The input for build_verification_keyset. The issuer and audience are later compared with a
// token's claims character by character.
struct VerificationKeys {
    // Without an organisation the verifier built from this record refuses each token, whatever
    // keys it holds.
    std::optional<std::string> org_id;
    std::string issuer;
    std::string audience;
    std::vector<VerificationKey> keys;
    bool operator==(const VerificationKeys&) const = default;
};

struct Key {
    std::string api_key;
    bool operator==(const Key&) const = default;
};

// The reason text of a refusal.
struct Detail {
    // Defaulted, so a refusal that gives no reason still parses and leaves this empty;
    // check_detail_lacks_organization then returns true.
    std::string detail;
    bool operator==(const Detail&) const = default;
};

// One row of the desktop catalog: an offered model without its type.
struct CatalogRow {
    std::string model_id;
    std::string display_name;
    std::uint64_t size_bytes = 0;
    std::string filename_on_server;
    bool operator==(const CatalogRow&) const = default;
};

// The model list of the local model-switching proxy (GET /v1/models).
namespace proxy {

// Not the Status that the request functions return; the nested namespace keeps the two apart.
struct Status {
    std::string value;
    bool operator==(const Status&) const = default;
};

struct Entry {
    std::string id;
    // None when the entry carries no status, which must not be confused with a status whose value
    // is empty.
    std::optional<Status> status;
    bool operator==(const Entry&) const = default;
};

struct List {
    std::vector<Entry> data;
    bool operator==(const List&) const = default;
};

}  // namespace proxy

// ---- declarations ----------------------------------------------------------------------------
// The control plane may add keys to any reply: every record ignores keys it does not declare.
// An optional key may also be cut off the end of the array form.

constexpr auto json_declare(json::Tag<DeviceCodeGrant>) {
    using json::required, json::defaulted;
    using R = DeviceCodeGrant;
    // The order of the keys is also their position in the array form. Both defaulted keys stand
    // last, so an array of three elements is the shortest that can be read; a new required key
    // after them would end that.
    return json::record<R>("DeviceCodeGrant",
                           required("device_code", &R::device_code),
                           required("user_code", &R::user_code),
                           required("verification_uri", &R::verification_uri),
                           defaulted("verification_uri_complete", &R::verification_uri_complete),
                           defaulted("interval", &R::interval));
}

// The json::Tag argument lets the reader find this overload in the record's own namespace, so each
// json_declare must stay in the namespace of its type. The return type is deduced, so the
// definition must be visible before a parse uses it.
constexpr auto json_declare(json::Tag<Token>) {
    return json::record<Token>("Token", json::required("access_token", &Token::access_token));
}

constexpr auto json_declare(json::Tag<Minted>) {
    return json::record<Minted>("Minted", json::required("registration_key", &Minted::registration_key));
}

constexpr auto json_declare(json::Tag<RegisterResponse>) {
    using json::required, json::defaulted;
    using R = RegisterResponse;
    // The three defaulted keys close the list, so the array form may end after api_key.
    return json::record<R>("RegisterResponse",
                           required("device_id", &R::device_id),
                           required("api_key", &R::api_key),
                           defaulted("org_id", &R::org_id),
                           defaulted("device_name", &R::device_name),
                           defaulted("config", &R::config));
}

constexpr auto json_declare(json::Tag<ActivateResponse>) {
    using json::required, json::defaulted;
    using R = ActivateResponse;
    return json::record<R>("ActivateResponse",
                           required("api_key", &R::api_key),
                           defaulted("org_id", &R::org_id),
                           defaulted("config", &R::config));
}

constexpr auto json_declare(json::Tag<AvailableModel>) {
    using json::required;
    using R = AvailableModel;
    return json::record<R>("AvailableModel",
                           required("model_id", &R::model_id),
                           required("display_name", &R::display_name),
                           required("model_type", &R::model_type),
                           required("size_bytes", &R::size_bytes),
                           required("filename_on_server", &R::filename_on_server));
}

constexpr auto json_declare(json::Tag<Listing>) {
    // The elements are read through AvailableModel's own json_declare.
    return json::record<Listing>("Listing", json::required("models", &Listing::models));
}

constexpr auto json_declare(json::Tag<MembershipCredential>) {
    using json::required, json::defaulted;
    using R = MembershipCredential;
    // Here org_id stands between required keys, so the array form cannot drop it as a trailing
    // key. Moving it would shift the positions of kid and expires_at.
    return json::record<R>("MembershipCredential",
                           required("credential", &R::credential),
                           defaulted("org_id", &R::org_id),
                           required("kid", &R::kid),
                           required("expires_at", &R::expires_at));
}

constexpr auto json_declare(json::Tag<VerificationKey>) {
    using json::required;
    using R = VerificationKey;
    return json::record<R>("VerificationKey",
                           required("kid", &R::kid),
                           required("algorithm", &R::algorithm),
                           required("public_key_pem", &R::public_key_pem));
}

constexpr auto json_declare(json::Tag<VerificationKeys>) {
    using json::required, json::defaulted;
    using R = VerificationKeys;
    // The defaulted org_id comes first, so the array form still needs a place for it ahead of the
    // issuer.
    return json::record<R>("VerificationKeys",
                           defaulted("org_id", &R::org_id),
                           required("issuer", &R::issuer),
                           required("audience", &R::audience),
                           required("keys", &R::keys));
}

constexpr auto json_declare(json::Tag<Key>) { return json::record<Key>("Key", json::required("api_key", &Key::api_key)); }

constexpr auto json_declare(json::Tag<Detail>) {
    // The only record here whose every key is defaulted, so an object without "detail" is not an
    // error.
    return json::record<Detail>("Detail", json::defaulted("detail", &Detail::detail));
}

constexpr auto json_declare(json::Tag<CatalogRow>) {
    using json::required;
    using R = CatalogRow;
    // This record is written as well as read: available_models_to_json emits the keys in this
    // order, which the desktop page is promised.
    return json::record<R>("CatalogRow",
                           required("model_id", &R::model_id),
                           required("display_name", &R::display_name),
                           required("size_bytes", &R::size_bytes),
                           required("filename_on_server", &R::filename_on_server));
}

namespace proxy {

// Declared inside proxy because lookup through json::Tag searches the namespace of the tagged
// type.
constexpr auto json_declare(json::Tag<Status>) {
    return json::record<Status>("Status", json::required("value", &Status::value));
}

constexpr auto json_declare(json::Tag<Entry>) {
    using json::required, json::defaulted;
    return json::record<Entry>("Entry", required("id", &Entry::id), defaulted("status", &Entry::status));
}

constexpr auto json_declare(json::Tag<List>) { return json::record<List>("List", json::required("data", &List::data)); }

}  // namespace proxy

// ---- parse operations ------------------------------------------------------------------------
// Each reads the whole body of one reply; only whitespace may follow the value. A failure is
// the reader's error with its position, and nothing of the record survives it.

template <typename T>
using ReplyResult = std::expected<T, json::JsonError>;

ReplyResult<DeviceCodeGrant> parse_device_code_grant(std::string_view body);
ReplyResult<Token> parse_token_reply(std::string_view body);
ReplyResult<Minted> parse_minted_reply(std::string_view body);
ReplyResult<RegisterResponse> parse_register_response(std::string_view body);
ReplyResult<ActivateResponse> parse_activate_response(std::string_view body);
ReplyResult<Listing> parse_listing_reply(std::string_view body);
ReplyResult<MembershipCredential> parse_membership_credential(std::string_view body);
// The body of a refusal (403 of the membership credential).
ReplyResult<Detail> parse_detail_reply(std::string_view body);
ReplyResult<VerificationKeys> parse_verification_keys(std::string_view body);
ReplyResult<Key> parse_key_reply(std::string_view body);
// The version check's reply; the same record the update check reads.
ReplyResult<control::Latest> parse_latest_reply(std::string_view body);
// The model list of the local model-switching proxy, whatever the reply's status.
ReplyResult<proxy::List> parse_model_list_reply(std::string_view body);

// The catalog rows as the desktop page takes them: a compact array of objects with
// model_id, display_name, size_bytes and filename_on_server, in this order.
std::string available_models_to_json(std::vector<CatalogRow> rows);

}  // namespace qelt_core::control
