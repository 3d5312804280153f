#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

// Keeps the log folder small: a current log that grew past its limit keeps only its newest
// lines, and when the folder as a whole is too big the oldest rotated logs go first.
namespace qelt_core::telemetry {

inline constexpr std::uint64_t kLogTrimThreshold = 10 * 1024 * 1024;  // a *.log above this is trimmed
inline constexpr std::uint64_t kLogKeptTail = 1024 * 1024;            // what a trimmed file keeps at most
inline constexpr std::uint64_t kLogFolderLimit = 128 * 1024 * 1024;   // all regular files together
inline constexpr std::string_view kTrimmedMarkerLine = "[earlier lines trimmed to keep the logs folder small]";

// Trims the folder's logs (blocking; run it on the blocking pool) and answers the total size
// in bytes of its regular files afterwards, 0 when the folder cannot be listed. Symbolic links
// are not followed. Current logs are `*.log`; rotated ones end in ".log.1".
std::uint64_t trim_logs_folder(const std::filesystem::path& folder);

// Cuts one file to the marker line followed by at most its last kLogKeptTail bytes, starting at
// a line. `size` is the caller's record of the file's size: it becomes the size afterwards, and
// stays as it was when the trim fails (logged at debug level as "log trim failed"). The file is
// truncated in place, so a logger appending to it keeps writing into the same file.
void trim_log_file(const std::filesystem::path& path, std::uint64_t& size);

}  // namespace qelt_core::telemetry
