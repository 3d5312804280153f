#include "update/journal.hpp"

#include <fstream>
#include <iterator>

#include "atomic_write.hpp"

namespace qelt_core::update {

std::expected<Journal, json::JsonError> parse_journal(std::string_view text) {
    return json::from_json_text<Journal>(text);
}

std::string write_journal(const Journal& journal) { return json::to_indented_json(journal); }

Status save_journal_file(const std::filesystem::path& path, const Journal& journal, bool owner_only) {
    return save_file_atomic(path, write_journal(journal), AtomicWriteFlags{.owner_only = owner_only, .durable = true});
}

std::optional<Journal> load_journal_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    auto journal = parse_journal(text);
    if (!journal) return std::nullopt;
    return std::move(*journal);
}

}  // namespace qelt_core::update
