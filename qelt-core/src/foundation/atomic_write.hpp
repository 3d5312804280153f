#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/error.hpp"

namespace qelt_core {

struct AtomicWriteFlags {
    bool owner_only = false;  // create exactly 0600 instead of 0666 (before the umask)
    bool durable = true;      // fsync the file before the rename and its directory after
    // Exact permission bits for the new file, umask or not (a rewritten file keeps its own).
    std::optional<unsigned> mode;
    // The owner (uid, gid) the new file must have; the write fails when it can't be given.
    std::optional<std::pair<unsigned, unsigned>> owner;
};

// Writes `bytes` to `target` so that a reader sees the old or the new file, never a part.
// The bytes go to "<name>.<pid>-<start>.<counter>.tmp" beside the target (the writer's pid and
// its start time, so that a name is never that of an earlier process with the same pid),
// created exclusively, which is then renamed onto the target; on failure the temporary file is
// removed and the target is left as it was. Missing parent directories are created owner-only
// (0700). Returns the operating-system error of the failed step.
std::expected<void, IoError> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                               AtomicWriteFlags flags);

// The same, with the failure as a CoreError of kind Io.
Status save_file_atomic(const std::filesystem::path& target, std::string_view bytes, AtomicWriteFlags flags);

// Removes what writes cut short by a kill left directly inside `dir`: the temporary files of
// this writer ("<name>.<pid>-<start>.<counter>.tmp", and the older "<name>.<pid>.<counter>.tmp")
// whose process no longer runs: its pid is gone, or now names a process that started at another
// time (this one included). Files of a live writer and every other name are left alone.
// Returns the paths removed; a folder that cannot be read gives none.
std::vector<std::filesystem::path> remove_stale_temporaries(const std::filesystem::path& dir);

// The name an unreadable stored document is kept under: "<name>.corrupt-<unix seconds>".
std::filesystem::path corrupt_copy_path(const std::filesystem::path& file, std::uint64_t unix_seconds);

// Moves an unreadable stored document aside to corrupt_copy_path (with the current time)
// before a default takes its place, and returns where it went so that the caller's
// warning can name it. An existing copy of the same second is never replaced: the name
// then gets ".1", ".2", … appended.
Result<std::filesystem::path> keep_corrupt_copy(const std::filesystem::path& file);
Result<std::filesystem::path> keep_corrupt_copy(const std::filesystem::path& file, std::uint64_t unix_seconds);

namespace detail {
// The counter value the next temporary name will take; lets tests stage name clashes.
std::uint64_t next_temporary_counter();
// The start time a temporary name of process `pid` carries; none when it can't be read.
std::optional<std::uint64_t> start_ticks_of(long pid);
}  // namespace detail

}  // namespace qelt_core
