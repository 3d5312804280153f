#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "session/session_record.hpp"

namespace qelt_core::onboard {

// The longest device or organisation id taken.
inline constexpr std::size_t kMaxIdentityIdBytes = 128;

// Why `id` cannot stand for a device or an organisation, or none when it can. Ids come from
// the control plane and end up as path segments, URL segments and bus key chunks: an empty
// id, a dot segment, a separator or wildcard of any of those, whitespace, a control
// character or an overlong id could widen or redirect what the agent reaches.
std::optional<std::string> unusable_id_reason(std::string_view id);

// The onboarding error "invalid identity.device_id \"…\": <reason>" (or identity.org_id) for
// the first unusable id of the identity; an absent organisation id is fine.
Status check_identity_ids(const session::Identity& identity);

}  // namespace qelt_core::onboard
