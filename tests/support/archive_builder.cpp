/*
 * Builds archives in memory with libarchive for tests, and writes, reads and hashes bytes. The
 * three make functions differ only in the Format they pass to build, which picks the container and
 * compression and then writes a header, and data where there is some, for each entry in order.
 * libarchive hands its output to a callback that appends to one string, and that string is
 * complete only once the writer is closed.
 */
#include "support/archive_builder.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace qelt_test {
namespace {

enum class Format { TarGz, Tar, Zip };

std::string build(const std::vector<ArchiveEntry>& entries, Format format) {
    // Owning the writer here frees it on the throwing paths too. The error text belongs to the
    // writer, but runtime_error copies it before unwinding frees it.
    std::unique_ptr<archive, decltype(&archive_write_free)> a(archive_write_new(), archive_write_free);
    if (format == Format::Zip) {
        archive_write_set_format_zip(a.get());
    } else {
        // Restricted pax keeps plain ustar headers and adds extended ones only for entries that
        // need them, such as very long paths.
        archive_write_set_format_pax_restricted(a.get());
        if (format == Format::TarGz) archive_write_add_filter_gzip(a.get());
    }
    std::string out;
    // A lambda without captures converts to the C callback type, so the string arrives through the
    // data pointer. Returning the full length reports that everything was consumed.
    auto append = [](archive*, void* data, const void* buffer, std::size_t length) -> la_ssize_t {
        static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
        return static_cast<la_ssize_t>(length);
    };
    // A last block size of 1 turns off padding of the final output block.
    archive_write_set_bytes_in_last_block(a.get(), 1);
    if (archive_write_open(a.get(), &out, nullptr, append, nullptr) != ARCHIVE_OK)
        throw std::runtime_error(archive_error_string(a.get()));
    for (const auto& e : entries) {
        std::unique_ptr<archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(), archive_entry_free);
        archive_entry_set_pathname(entry.get(), e.path.c_str());
        archive_entry_set_perm(entry.get(), e.mode);
        // A fixed time keeps entry headers independent of when the test runs.
        archive_entry_set_mtime(entry.get(), 1700000000, 0);
        switch (e.type) {
            case ArchiveEntry::Type::File:
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
                break;
            case ArchiveEntry::Type::Directory:
                archive_entry_set_filetype(entry.get(), AE_IFDIR);
                break;
            case ArchiveEntry::Type::Symlink:
                archive_entry_set_filetype(entry.get(), AE_IFLNK);
                archive_entry_set_symlink(entry.get(), e.link_target.c_str());
                break;
            case ArchiveEntry::Type::Hardlink:
                // A hard link is a regular file entry with a link target. Its size is 0 because no
                // data follows the header.
                archive_entry_set_filetype(entry.get(), AE_IFREG);
                archive_entry_set_hardlink(entry.get(), e.link_target.c_str());
                archive_entry_set_size(entry.get(), 0);
                break;
        }
        // libarchive's failure codes lie below ARCHIVE_WARN, so a mere warning lets the build go
        // on.
        if (archive_write_header(a.get(), entry.get()) < ARCHIVE_WARN)
            throw std::runtime_error(archive_error_string(a.get()));
        if (e.type == ArchiveEntry::Type::File && !e.content.empty() &&
            archive_write_data(a.get(), e.content.data(), e.content.size()) < 0)
            throw std::runtime_error(archive_error_string(a.get()));
    }
    // Closing writes the end of the archive and whatever the compressor still holds into the
    // string, so it must come before the return.
    if (archive_write_close(a.get()) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a.get()));
    return out;
}

}  // namespace

std::string make_tar_gz(const std::vector<ArchiveEntry>& entries) { return build(entries, Format::TarGz); }
std::string make_tar(const std::vector<ArchiveEntry>& entries) { return build(entries, Format::Tar); }
std::string make_zip(const std::vector<ArchiveEntry>& entries) { return build(entries, Format::Zip); }

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    // A bare file name has an empty parent path, which create_directories must not be given.
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        // High nibble first: byte 0x0A becomes "0a", so each byte gives two characters.
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

}  // namespace qelt_test
