/*
 * Turns the update journal into JSON and back and keeps it in one file. Saving replaces the file
 * as a whole; loading folds a failed read and a failed parse into the same empty result.
 */
#include "update/journal.hpp"

#include "foundation/atomic_write.hpp"
#include "foundation/read_file.hpp"

namespace qelt_core::update {

std::expected<Journal, json::JsonError> parse_journal(std::string_view text) {
    return json::from_json_text<Journal>(text);
}

std::expected<Journal, json::JsonError> journal_from_value(json::Value value) {
    return json::from_json_value<Journal>(std::move(value));
}

std::string write_journal(const Journal& journal) { return json::to_indented_json(journal); }

Status save_journal_file(const std::filesystem::path& path, const Journal& journal, bool owner_only) {
    return save_file_atomic(path, write_journal(journal), AtomicWriteFlags{.owner_only = owner_only, .durable = true});
}

std::optional<Journal> load_journal_file(const std::filesystem::path& path) {
    // A file that cannot be opened or read (a directory, say) is no journal either.
    const auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    auto journal = parse_journal(*text);
    // The parse error is dropped here; a caller that needs the reason must use parse_journal.
    if (!journal) return std::nullopt;
    return std::move(*journal);
}

}  // namespace qelt_core::update
