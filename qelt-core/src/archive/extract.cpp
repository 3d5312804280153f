#include "archive/extract.hpp"


#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "archive/contained_path.hpp"
#include "archive/gzip_pipe.hpp"
#include "foundation/log.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace qelt_core::archive {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "qelt_core::store";

// Which failure text a step reports depends on the archive kind and on the installer: zip
// archives have their own texts for the directory and for entries, gzip-compressed tars
// report every reading failure as an I/O error.
enum class Phase { Open, Entry, Data, Write };

struct ErrorStyle {
    ArchiveKind kind;
    bool whole_extraction;  // install_tree reports every zip failure as "zip extract: {}"

    CoreError make(Phase phase, std::string_view text) const {
        if (kind == ArchiveKind::TarGz) return CoreError::io(IoError::other(std::string(text)));
        if (phase == Phase::Open) return CoreError::message("zip open: " + std::string(text));
        if (whole_extraction) return zip_extract_error(text);
        if (phase == Phase::Entry) return CoreError::message("zip entry: " + std::string(text));
        return CoreError::io(IoError::other(std::string(text)));
    }
};

std::string archive_message(::archive* a, std::string_view fallback) {
    const char* text = archive_error_string(a);
    return text && *text ? std::string(text) : std::string(fallback);
}

struct ArchiveCloser {
    void operator()(::archive* a) const { archive_read_free(a); }
};
using ArchiveHandle = std::unique_ptr<::archive, ArchiveCloser>;

struct DiskWriterCloser {
    void operator()(::archive* a) const { archive_write_free(a); }
};
using DiskWriterHandle = std::unique_ptr<::archive, DiskWriterCloser>;

// An open archive with its reader; for gzip-compressed tars the decompression runs on a
// thread of its own so that inflating and writing overlap.
struct OpenArchive {
    system::UniqueFd file;
    std::unique_ptr<GzipPipe> gzip;
    ArchiveHandle reader;
};

// A zip with no entries is its end record alone, which the zip reader does not recognise.
bool is_empty_zip(int fd) {
    const auto st = system::stat_fd(fd);
    if (!st || st->size < 22 || st->size > 22 + 0xFFFF) return false;
    unsigned char record[22];
    if (!system::read_exact_at(fd, std::span(reinterpret_cast<char*>(record), sizeof record), 0)) return false;
    const bool end_record = record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6;
    const unsigned entries = record[10] | (record[11] << 8);
    const unsigned comment = record[20] | (record[21] << 8);
    return end_record && entries == 0 && 22 + comment == st->size;
}

Result<OpenArchive> open_archive(const fs::path& path, const ErrorStyle& style) {
    OpenArchive out;
    auto file = system::open_for_reading(path);
    if (!file) return fail(std::move(file.error()));
    out.file = std::move(*file);
    out.reader.reset(archive_read_new());
    if (!out.reader) return fail(CoreError::io(IoError::from_errno(ENOMEM)));
    ::archive* a = out.reader.get();
    int rc;
    if (style.kind == ArchiveKind::Zip && is_empty_zip(out.file.get())) {
        archive_read_support_format_empty(a);
        rc = archive_read_open_memory(a, "", 0);
    } else if (style.kind == ArchiveKind::Zip) {
        archive_read_support_format_zip_seekable(a);
        rc = archive_read_open_fd(a, out.file.get(), 256 * 1024);
    } else {
        archive_read_support_format_tar(a);
        auto pipe = GzipPipe::start(out.file.get());
        if (!pipe) return fail(pipe.error());
        out.gzip = std::move(*pipe);
        rc = archive_read_open(a, out.gzip.get(), nullptr, &GzipPipe::read_callback, nullptr);
    }
    if (rc != ARCHIVE_OK) return fail(style.make(Phase::Open, archive_message(a, "cannot open archive")));
    return out;
}

// The reader's own error, or the decoder's when the gzip stream was what broke.
CoreError reading_error(const OpenArchive& open, const ErrorStyle& style, Phase phase) {
    if (open.gzip && open.gzip->failed()) return CoreError::io(IoError::other(open.gzip->error_text()));
    return style.make(phase, archive_message(open.reader.get(), "damaged archive"));
}

// Replaces invalid UTF-8 sequences with U+FFFD so that every name is valid text.
std::string lossy_utf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto c = static_cast<unsigned char>(in[i]);
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = len > 0 && i + len <= in.size();
        for (std::size_t k = 1; valid && k < len; ++k)
            valid = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
        if (valid && len > 1) {
            // Overlong forms, surrogates and values past U+10FFFF are not valid either.
            const auto c1 = static_cast<unsigned char>(in[i + 1]);
            if (len == 2) valid = c >= 0xC2;
            if (len == 3) valid = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
            if (len == 4) valid = c <= 0xF4 && !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (valid) {
            out.append(in.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string entry_name(archive_entry* entry) {
    const char* name = archive_entry_pathname(entry);
    if (!name) name = archive_entry_pathname_utf8(entry);
    return name ? std::string(name) : std::string();
}

mode_t file_permissions(archive_entry* entry, mode_t fallback) {
    const mode_t perm = archive_entry_perm(entry) & 0777;
    // An archive that records no mode (or a mode field that is not a number) gives 0.
    return perm == 0 ? fallback : perm;
}

void log_skipped(std::string_view name, std::string_view why) {
    log::warn(kLogTarget, "archive entry skipped", {log::field("entry", lossy_utf8(name)), log::field("reason", why)});
}

// Streams the current entry into a fresh file beside `out` and renames it into place, so
// that a running program at `out` keeps its own copy and a link at `out` is replaced rather
// than written through.
Status write_flat_file(const OpenArchive& open, const ErrorStyle& style, archive_entry* entry, const fs::path& out) {
    auto created = system::create_unique_file((out.parent_path() / ("." + out.filename().string() + ".")).string());
    if (!created) return fail(std::move(created.error()));
    system::UniqueFd& fd = created->fd;
    const fs::path& tmp = created->path;
    auto discard = [&](CoreError err) -> Status {
        fd.reset();
        [[maybe_unused]] auto removed = system::unlink_file(tmp);
        return fail(std::move(err));
    };
    ::archive* a = open.reader.get();
    for (;;) {
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        int rc = archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return discard(reading_error(open, style, Phase::Data));
        auto written = system::write_all_at(fd.get(), std::string_view(static_cast<const char*>(block), size), offset);
        if (!written) return discard(std::move(written.error()));
    }
    // A sparse entry may end in a hole that no block covered.
    if (archive_entry_size_is_set(entry)) {
        const la_int64_t length = archive_entry_size(entry);
        Status sized = length < 0 ? Status(fail(CoreError::io(IoError::from_errno(EINVAL))))
                                  : system::truncate_fd(fd.get(), static_cast<std::uint64_t>(length));
        if (!sized) return discard(std::move(sized.error()));
    }
    if (auto moded = system::set_fd_mode(fd.get(), file_permissions(entry, 0644)); !moded)
        return discard(std::move(moded.error()));
    if (auto closed = system::close_fd(std::move(fd)); !closed) return discard(std::move(closed.error()));
    if (auto renamed = system::rename_path(tmp, out); !renamed) return discard(std::move(renamed.error()));
    return {};
}

Status write_flat_link(const fs::path& out, std::string_view target_name) {
    std::error_code ignored;
    fs::remove(out, ignored);
    if (::symlink(std::string(target_name).c_str(), out.c_str()) != 0) return fail(CoreError::io(IoError::last()));
    return {};
}

Status create_destination(const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return fail(CoreError::io(ec));
    return {};
}

Status flat_install(const fs::path& archive_path, const fs::path& dest) {
    if (auto made = create_destination(dest); !made) return made;
    const ErrorStyle style{archive_kind(archive_path), false};
    auto open = open_archive(archive_path, style);
    if (!open) return fail(open.error());
    ::archive* a = open->reader.get();
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(reading_error(*open, style, Phase::Entry));
        const std::string name = entry_name(entry);
        if (name.ends_with('/') || name.ends_with('\\')) continue;
        auto contained = contained_path(name);
        if (!contained) {
            log_skipped(name, "its path leads outside the destination");
            continue;
        }
        const auto file_name = final_component(*contained);
        if (file_name.empty()) continue;
        const fs::path out = dest / lossy_utf8(file_name);

        const char* hardlink = archive_entry_hardlink(entry);
        const auto type = archive_entry_filetype(entry);
        if (hardlink || type == AE_IFLNK) {
            // Zip archives carry no links that an engine needs; only tars become aliases.
            if (style.kind == ArchiveKind::Zip) continue;
            const char* target = hardlink ? hardlink : archive_entry_symlink(entry);
            auto resolved = !target         ? std::nullopt
                            : hardlink ? hardlink_destination(target)
                                       : symlink_destination(*contained, target);
            if (!resolved) {
                log_skipped(name, "its link target leads outside the destination");
                continue;
            }
            const auto target_name = final_component(*resolved);
            if (target_name.empty()) continue;
            if (auto linked = write_flat_link(out, lossy_utf8(target_name)); !linked) return linked;
            continue;
        }
        if (type != AE_IFREG) continue;
        if (auto written = write_flat_file(*open, style, entry, out); !written) return written;
    }
    if (open->gzip) return open->gzip->finish();
    return {};
}

Status tree_install(const fs::path& archive_path, const fs::path& dest) {
    if (auto made = create_destination(dest); !made) return made;
    const ErrorStyle style{archive_kind(archive_path), true};
    std::error_code ec;
    // The writer refuses to pass through any link, so it must be given a path free of them.
    const fs::path root = fs::canonical(dest, ec);
    if (ec) return fail(CoreError::io(ec));
    auto open = open_archive(archive_path, style);
    if (!open) return fail(open.error());
    ::archive* a = open->reader.get();

    DiskWriterHandle writer(archive_write_disk_new());
    if (!writer) return fail(CoreError::io(IoError::from_errno(ENOMEM)));
    archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME |
                                                     ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                     ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                     ARCHIVE_EXTRACT_SAFE_WRITES);
    auto write_failure = [&](std::string_view fallback) {
        return style.make(Phase::Write, archive_message(writer.get(), fallback));
    };
    auto refuse = [&](const std::string& name, std::string_view why) {
        std::string text = "archive entry " + lossy_utf8(name) + " " + std::string(why);
        return style.kind == ArchiveKind::Zip ? zip_extract_error(text) : CoreError::io(IoError::other(text));
    };

    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc < ARCHIVE_WARN) return fail(reading_error(*open, style, Phase::Entry));
        const std::string name = entry_name(entry);
        auto contained = contained_path(name);
        if (!contained) return fail(refuse(name, "leads outside the destination"));
        if (contained->empty()) continue;

        const char* hardlink = archive_entry_hardlink(entry);
        auto type = archive_entry_filetype(entry);
        if (hardlink) {
            auto resolved = hardlink_destination(hardlink);
            if (!resolved) return fail(refuse(name, "links to a file outside the destination"));
            archive_entry_set_hardlink(entry, (root / *resolved).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !symlink_destination(*contained, target))
                return fail(refuse(name, "links to a place outside the destination"));
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            continue;  // devices, pipes and sockets have no place in an installed artifact
        }
        archive_entry_set_pathname(entry, (root / *contained).c_str());
        archive_entry_set_perm(entry, file_permissions(entry, type == AE_IFDIR ? 0755 : 0644));

        if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) return fail(write_failure("cannot create entry"));
        if (!hardlink && type == AE_IFREG) {
            for (;;) {
                const void* block = nullptr;
                std::size_t size = 0;
                la_int64_t offset = 0;
                rc = archive_read_data_block(a, &block, &size, &offset);
                if (rc == ARCHIVE_EOF) break;
                if (rc < ARCHIVE_WARN) return fail(reading_error(*open, style, Phase::Data));
                if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN)
                    return fail(write_failure("cannot write entry"));
            }
        }
        if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) return fail(write_failure("cannot finish entry"));
    }
    if (open->gzip) {
        if (auto whole = open->gzip->finish(); !whole) return whole;
    }
    // Directory permissions and times are set last, so a read-only directory could be filled.
    if (archive_write_close(writer.get()) < ARCHIVE_WARN) return fail(write_failure("cannot finish extraction"));
    return {};
}

// Copies the current entry into a new file at `out`, flushed to disk before it counts.
Status copy_entry_to_new_file(const OpenArchive& open, const ErrorStyle& style, const fs::path& out, unsigned mode) {
    auto fd = system::create_new_file(out, mode);
    if (!fd) return fail(std::move(fd.error()));
    char buffer[32 * 1024];
    for (;;) {
        const la_ssize_t n = archive_read_data(open.reader.get(), buffer, sizeof buffer);
        if (n < 0) return fail(reading_error(open, style, Phase::Data));
        if (n == 0) break;
        if (auto written = system::write_all(fd->get(), std::string_view(buffer, static_cast<std::size_t>(n))); !written)
            return written;
    }
    return system::fsync_fd(fd->get());
}

Result<bool> named_file_extract(const fs::path& archive_path, std::string_view file_name, const fs::path& out,
                                unsigned mode) {
    const ErrorStyle style{archive_kind(archive_path), false};
    auto open = open_archive(archive_path, style);
    if (!open) return fail(open.error());
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = archive_read_next_header(open->reader.get(), &entry);
        if (rc == ARCHIVE_EOF) return false;
        if (rc < ARCHIVE_WARN) return fail(reading_error(*open, style, Phase::Entry));
        // Only a plain file whose name stays inside the archive counts; links, directories
        // and escaping names are passed over.
        if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry) != nullptr) continue;
        const auto contained = contained_path(entry_name(entry));
        if (!contained || contained->empty() || final_component(*contained) != file_name) continue;
        if (auto copied = copy_entry_to_new_file(*open, style, out, mode); !copied) {
            std::error_code ignored;
            fs::remove(out, ignored);
            return fail(std::move(copied.error()));
        }
        return true;
    }
}

}  // namespace

ArchiveKind archive_kind(const fs::path& archive) {
    const std::string name = archive.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return ArchiveKind::TarGz;
    std::string ext = name.substr(dot + 1);
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext == "zip" ? ArchiveKind::Zip : ArchiveKind::TarGz;
}

CoreError zip_extract_error(std::string_view reader_message) {
    return CoreError::message("zip extract: " + std::string(reader_message));
}

Status install_flat(const fs::path& archive, const fs::path& dest) { return flat_install(archive, dest); }

Status install_tree(const fs::path& archive, const fs::path& dest) { return tree_install(archive, dest); }

Result<bool> extract_file_named(const fs::path& archive, std::string_view file_name, const fs::path& out,
                                unsigned mode) {
    return named_file_extract(archive, file_name, out, mode);
}

}  // namespace qelt_core::archive
