/*
 * Shrinks a log folder in up to three passes over one list of its regular files. Current logs
 * above their own threshold are cut first, whatever the total is. If the sum is still over the
 * folder limit, rotated logs are deleted by age, and then current logs are cut from the biggest
 * down, both only until the total fits. Sizes in the list are updated as files shrink, so the
 * total follows without listing the folder again.
 */
#include "telemetry/log_trim.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/log.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace qelt_core::telemetry {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kTarget = "qelt_core::telemetry";

struct ListedFile {
    fs::path path;
    std::uint64_t size = 0;
    fs::file_time_type modified;
};

// Only the last extension counts and the dot may not come first: `agent.log` passes, while `.log`
// (dot at 0) and `agent.log.1` (extension `1`) do not.
bool is_current_log(const fs::path& path) {
    const std::string name = path.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "log") == 0;
}

// A name such as `agent.log.2` is neither current nor rotated: it counts toward the total but is
// not touched.
bool is_rotated_log(const fs::path& path) { return path.string().ends_with(".log.1"); }

Result<std::uint64_t> file_size(int fd) {
    auto st = system::stat_fd(fd);
    if (!st) return fail(std::move(st.error()));
    return st->size;
}

// The trim itself; the new size on success.
Result<std::uint64_t> trim(const fs::path& path) {
    std::string kept;
    {
        auto file = system::open_for_updating(path);
        if (!file) return fail(std::move(file.error()));
        auto size = file_size(file->get());
        if (!size) return fail(std::move(size.error()));
        // A file no longer than the tail stays as it is and gets no marker.
        if (*size <= kLogKeptTail) return *size;
        kept.resize(kLogKeptTail);
        // For an 11 MiB file the read starts at offset 10 MiB and takes the last 1 MiB.
        if (auto read = system::read_exact_at(file->get(), std::span(kept.data(), kept.size()),
                                              static_cast<long long>(*size - kLogKeptTail));
            !read)
            return fail(std::move(read.error()));
        // Start the kept part at a line, so the file never opens with half a line.
        if (const auto newline = kept.find('\n'); newline != std::string::npos) kept.erase(0, newline + 1);
        // Emptied only once the tail is in memory, so a failed open or read leaves the file
        // untouched.
        if (auto emptied = system::truncate_fd(file->get(), 0); !emptied) return fail(std::move(emptied.error()));
    }
    auto file = system::open_for_appending(path, std::nullopt);
    if (!file) return fail(std::move(file.error()));
    std::string head(kTrimmedMarkerLine);
    head += '\n';
    if (auto put = system::write_all(file->get(), head); !put) return fail(std::move(put.error()));
    if (auto put = system::write_all(file->get(), kept); !put) return fail(std::move(put.error()));
    // Measured again rather than computed, as a logger may have appended meanwhile.
    return file_size(file->get());
}

}  // namespace

void trim_log_file(const fs::path& path, std::uint64_t& size) {
    auto trimmed = trim(path);
    if (!trimmed) {
        log::debug(kTarget, "log trim failed", {log::field("path", path), log::field("error", trimmed.error().io_error().text())});
        return;
    }
    size = *trimmed;
}

std::uint64_t trim_logs_folder(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::vector<ListedFile> files;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code entry_ec;
        // symlink_status looks at the link itself, so a link is not a regular file here and is
        // skipped.
        const auto status = it->symlink_status(entry_ec);
        if (entry_ec || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(entry_ec);
        if (entry_ec) continue;
        const auto modified = it->last_write_time(entry_ec);
        if (entry_ec) continue;
        files.push_back({it->path(), size, modified});
    }

    for (auto& file : files)
        if (is_current_log(file.path) && file.size > kLogTrimThreshold) trim_log_file(file.path, file.size);

    std::uint64_t total = 0;
    for (const auto& file : files) total += file.size;
    if (total <= kLogFolderLimit) return total;

    // Rotated logs are history: they go first, oldest first.
    std::vector<ListedFile*> by_age;
    // The pointers reach into `files`, which must not grow from here on.
    for (auto& file : files) by_age.push_back(&file);
    std::stable_sort(by_age.begin(), by_age.end(),
                     [](const ListedFile* a, const ListedFile* b) { return a->modified < b->modified; });
    for (auto* file : by_age) {
        if (total <= kLogFolderLimit) break;
        if (!is_rotated_log(file->path)) continue;
        std::error_code remove_ec;
        if (!fs::remove(file->path, remove_ec) || remove_ec) continue;
        total -= file->size;
        file->size = 0;
    }
    if (total <= kLogFolderLimit) return total;

    // Still too big: cut the biggest current logs down to their tails.
    std::vector<ListedFile*> by_size;
    for (auto& file : files) by_size.push_back(&file);
    std::stable_sort(by_size.begin(), by_size.end(),
                     [](const ListedFile* a, const ListedFile* b) { return a->size > b->size; });
    for (auto* file : by_size) {
        if (total <= kLogFolderLimit) break;
        if (!is_current_log(file->path)) continue;
        const std::uint64_t before = file->size;
        trim_log_file(file->path, file->size);
        // A failed trim or a log already within the tail leaves the size equal, and one that grew
        // meanwhile must not make the unsigned difference wrap. Cutting 9 MiB to about 1 MiB takes
        // about 8 MiB off the total.
        if (file->size < before) total -= before - file->size;
    }
    return total;
}

}  // namespace qelt_core::telemetry
