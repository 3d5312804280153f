#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "json/value.hpp"
#include "session/session_record.hpp"

// Turning a registration reply into the device's session::Session.
namespace qelt_core::onboard {

// {"agent_version":"2.0.0","arch":"x86_64","os":"Linux"}
json::Value build_device_metadata();

// The value with the three metadata members put in at its top level (replacing members of the
// same names) when it is an object; any other value unchanged.
json::Value merge_device_metadata(json::Value value);

// {"api_key","api_url","device_id","device_name" ("unknown" when none),"org_id" (null when none)}
json::Value build_identity_value(const session::Identity& identity);

// Replaces "${identity.device_id}", "${identity.device_name}", "${identity.api_key}",
// "${identity.api_url}" and "${api_url}", in that order, inside every string of the document
// that contains "${"; keys are left alone.
void expand_identity_placeholders(json::Value& document, const session::Identity& identity);

// The reply's configuration document, or "onboarding: Control returned no config blob
// {context}; cannot derive zenoh credentials".
Result<json::Value> require_config_blob(std::optional<json::Value> config, std::string_view context);

// The session::Session that a registration reply describes: its identity from these values, the
// document's placeholders expanded, the identity put in as "identity", then read by
// parse_session_value.
Result<session::Session> build_session_from_registration(json::Value config, std::string device_id, std::string api_key,
                                                std::optional<std::string> device_name,
                                                std::optional<std::string> org_id, std::string api_url);

}  // namespace qelt_core::onboard
