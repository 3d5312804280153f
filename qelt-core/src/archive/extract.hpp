#pragma once

#include <filesystem>
#include <string_view>

#include "foundation/error.hpp"

namespace qelt_core::archive {

enum class ArchiveKind { Zip, TarGz };

// A name whose extension is "zip" in any letter case is a zip archive; every other name is
// read as a gzip-compressed tar. A leading dot does not start an extension.
ArchiveKind archive_kind(const std::filesystem::path& archive);

// An installer unpacks an archive that was already downloaded and verified into a
// destination directory, writing over what is there and removing nothing. Both installers
// block; run them on the blocking pool. No entry is ever written outside the destination:
// names that are absolute or climb out with "..", and links whose target leads out, are
// skipped by install_flat and make install_tree fail.
using Installer = Status (*)(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Every regular file lands directly in `dest` under its own file name, whatever directories
// the archive holds; links become symbolic links to the bare name of their target.
Status install_flat(const std::filesystem::path& archive, const std::filesystem::path& dest);

// The archive's tree is reproduced below `dest`, with the permission bits and times of its
// entries (never their owners).
Status install_tree(const std::filesystem::path& archive, const std::filesystem::path& dest);

// Writes the first plain file of the archive whose contained name ends in the component
// `file_name` to a new file `out` with the permission bits `mode`, flushed to disk. False when
// the archive holds no such file; `out` must not exist, and is removed again on a failure.
// Blocks, like the installers.
Result<bool> extract_file_named(const std::filesystem::path& archive, std::string_view file_name,
                                const std::filesystem::path& out, unsigned mode);

// The error of a failed whole-archive zip extraction: "zip extract: {}".
CoreError zip_extract_error(std::string_view reader_message);

}  // namespace qelt_core::archive
