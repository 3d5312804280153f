/*
 * Screens the ids of an identity before they are used, turning the first unusable one into an
 * onboarding error that names the field, the id and the reason. The rules work on bytes, not on
 * characters.
 */
#include "onboard/identity_check.hpp"

#include <fmt/format.h>

#include "foundation/debug_quoted.hpp"

namespace qelt_core::onboard {

std::optional<std::string> unusable_id_reason(std::string_view id) {
    if (id.empty()) return "it is empty";
    // With the limit at 128, an id of 128 bytes passes and one of 129 is refused.
    if (id.size() > kMaxIdentityIdBytes) return fmt::format("it is longer than {} bytes", kMaxIdentityIdBytes);
    if (id == "." || id == "..") return "it is a dot segment";
    for (const char c : id) {
        // Where char is signed, bytes from 0x80 up would be negative and count as control
        // characters; the cast lets non-ASCII text through.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F || c == ' ') return "it holds whitespace or a control character";
        if (std::string_view("/\\*$?#").find(c) != std::string_view::npos) return fmt::format("it holds \"{}\"", c);
    }
    return std::nullopt;
}

Status check_identity_ids(const session::Identity& identity) {
    const auto check = [](std::string_view key, std::string_view id) -> Status {
        auto reason = unusable_id_reason(id);
        if (!reason) return {};
        // An overlong id is shown by its start only: it came from outside.
        const std::string shown = id.size() > 40 ? debug::quoted(id.substr(0, 40)) + "…" : debug::quoted(id);
        return fail(CoreError::onboarding(fmt::format("invalid identity.{} {}: {}", key, shown, *reason)));
    };
    if (auto device = check("device_id", identity.device_id); !device) return device;
    // Reached only once the device id has passed, so one error is reported at a time.
    if (identity.org_id) return check("org_id", *identity.org_id);
    return {};
}

}  // namespace qelt_core::onboard
