#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qelt_test {

// One entry of an archive built at test time. Paths are written exactly as given, so a test
// can build archives that try to escape ("../x", "/abs/x", links pointing out).
struct ArchiveEntry {
    enum class Type { File, Directory, Symlink, Hardlink };
    std::string path;
    Type type = Type::File;
    std::string content;      // File
    std::string link_target;  // Symlink: the link text; Hardlink: the archive path it repeats
    unsigned mode = 0644;     // permission bits

    static ArchiveEntry file(std::string path, std::string content, unsigned mode = 0644) {
        return {std::move(path), Type::File, std::move(content), {}, mode};
    }
    static ArchiveEntry directory(std::string path, unsigned mode = 0755) {
        return {std::move(path), Type::Directory, {}, {}, mode};
    }
    static ArchiveEntry symlink(std::string path, std::string target) {
        return {std::move(path), Type::Symlink, {}, std::move(target), 0777};
    }
    static ArchiveEntry hardlink(std::string path, std::string target) {
        return {std::move(path), Type::Hardlink, {}, std::move(target), 0644};
    }
};

// The bytes of a gzip-compressed tar, a plain (uncompressed) tar or a zip (deflate) holding
// the entries in order.
std::string make_tar_gz(const std::vector<ArchiveEntry>& entries);
std::string make_tar(const std::vector<ArchiveEntry>& entries);
std::string make_zip(const std::vector<ArchiveEntry>& entries);

// Writes bytes to a file, creating its parent directories; throws on failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The whole content of a file; throws when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);

// The SHA-256 of bytes as 64 lowercase hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace qelt_test
