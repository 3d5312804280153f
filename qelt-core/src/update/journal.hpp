#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"
#include "json/json.hpp"

// The self-update journal in state/update.json: it survives the restart into a new version
// so that the next start can count its boots and roll it back.
namespace qelt_core::update {

enum class UpdatePhase : std::uint8_t { Pending, RolledBack };

struct Journal {
    std::string from;  // the version running when the update was staged
    std::string to;    // the staged version
    UpdatePhase phase = UpdatePhase::Pending;
    std::uint32_t attempts = 0;  // starts of `to` counted while pending
    bool operator==(const Journal&) const = default;
};

constexpr auto json_declare(json::Tag<UpdatePhase>) {
    return json::unit_enum<UpdatePhase>("UpdatePhase",
                                        {{UpdatePhase::Pending, "pending"}, {UpdatePhase::RolledBack, "rolled_back"}});
}

constexpr auto json_declare(json::Tag<Journal>) {
    using json::required;
    return json::record<Journal>("Journal", required("from", &Journal::from), required("to", &Journal::to),
                                 required("phase", &Journal::phase), required("attempts", &Journal::attempts));
}

std::expected<Journal, json::JsonError> parse_journal(std::string_view text);
std::expected<Journal, json::JsonError> journal_from_value(json::Value value);
std::string write_journal(const Journal& journal);  // indented

// Writes the journal whole through the atomic writer, durably; a failed write is `Io`.
// state/update.json is kept owner-only like the other state files that may carry a
// credential, so its saver passes true.
Status save_journal_file(const std::filesystem::path& path, const Journal& journal, bool owner_only);

// The journal in the file, or none when the file is missing, cannot be read or does not
// parse: every such case means "no update in progress".
std::optional<Journal> load_journal_file(const std::filesystem::path& path);

}  // namespace qelt_core::update
