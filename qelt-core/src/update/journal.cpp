#include "update/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/atomic_write.hpp"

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

namespace {

// The whole file, or none when it cannot be opened or read (a directory, say).
std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace

std::optional<Journal> load_journal_file(const std::filesystem::path& path) {
    const auto text = read_whole_file(path);
    if (!text) return std::nullopt;
    auto journal = parse_journal(*text);
    if (!journal) return std::nullopt;
    return std::move(*journal);
}

}  // namespace qelt_core::update
