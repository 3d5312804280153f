/*
 * Assembles the JSON sent or read at enrolment and turns a registration reply into a session. The
 * reply's configuration, the ids and the API URL become an Identity, which is checked, written
 * into the document's placeholders and then stored as its "identity" member. The finished document
 * goes through the same parser as an imported file, so both obey one set of rules.
 */
#include "onboard/session_build.hpp"

#include <fmt/format.h>

#include "onboard/identity_check.hpp"
#include "onboard/session_file.hpp"

namespace qelt_core::onboard {
namespace {

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again by this call. With "a${api_url}b" and "X", the match at 1 gives "aXb" and the
// search goes on at 2. `from` must not be empty, because an empty match would never let the loop
// end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

}  // namespace

json::Value build_device_metadata() {
    return json::Value(json::Object{{"agent_version", QELT_VERSION}, {"arch", "x86_64"}, {"os", "Linux"}});
}

json::Value merge_device_metadata(json::Value value) {
    if (auto* object = value.as_object()) {
        // Held in a local because the loop walks a pointer into it.
        const json::Value metadata = build_device_metadata();
        for (const auto& [key, member] : *metadata.as_object()) object->insert_or_assign(key, member);
    }
    return value;
}

json::Value build_identity_value(const session::Identity& identity) {
    return json::Value(json::Object{
        {"device_id", identity.device_id},
        {"device_name", identity.device_name.value_or("unknown")},
        {"api_key", identity.api_key},
        {"api_url", identity.api_url},
        {"org_id", identity.org_id ? json::Value(*identity.org_id) : json::Value(nullptr)},
    });
}

void expand_identity_placeholders(json::Value& document, const session::Identity& identity) {
    if (auto* held = document.as_string()) {
        if (held->find("${") == std::string::npos) return;
        std::string text(*held);
        replace_all(text, "${identity.device_id}", identity.device_id);
        replace_all(text, "${identity.device_name}", identity.device_name.value_or("unknown"));
        replace_all(text, "${identity.api_key}", identity.api_key);
        replace_all(text, "${identity.api_url}", identity.api_url);
        replace_all(text, "${api_url}", identity.api_url);
        *held = text;
    } else if (auto* array = document.as_array()) {
        for (auto& element : *array) expand_identity_placeholders(element, identity);
    } else if (auto* object = document.as_object()) {
        for (auto& [key, member] : *object) expand_identity_placeholders(member, identity);
    }
}

Result<json::Value> require_config_blob(std::optional<json::Value> config, std::string_view context) {
    // A missing blob and an explicit JSON null are the same failure.
    if (!config || config->is_null()) {
        return fail(CoreError::onboarding(
            fmt::format("Control returned no config blob {}; cannot derive zenoh credentials", context)));
    }
    return std::move(*config);
}

Result<session::Session> build_session_from_registration(json::Value config, std::string device_id, std::string api_key,
                                                std::optional<std::string> device_name,
                                                std::optional<std::string> org_id, std::string api_url) {
    session::Identity identity;
    identity.device_id = std::move(device_id);
    identity.api_key = std::move(api_key);
    identity.api_url = std::move(api_url);
    identity.device_name = std::move(device_name);
    identity.org_id = std::move(org_id);
    // Before the ids go into the document's routes, and long before anything is stored.
    if (auto usable = check_identity_ids(identity); !usable) return fail(std::move(usable.error()));
    expand_identity_placeholders(config, identity);
    // A null document still gets an identity, but then fails in parse_session_value with "no
    // schema_version". Other non-objects skip the insertion and are refused there too.
    if (config.is_null()) config = json::Value(json::Object{});
    // Overwrites an identity that the document brought along, so the values passed in win. A
    // missing name is written as "unknown", which parse_identity turns back into none.
    if (auto* object = config.as_object()) object->insert_or_assign("identity", build_identity_value(identity));
    return parse_session_value(config);
}

}  // namespace qelt_core::onboard
