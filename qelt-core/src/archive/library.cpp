/*
 * Stands in for libarchive at link time: code that calls an archive_* function reaches the
 * definition here, which forwards to the same-named function in the library opened at run time.
 * The first call of a function goes through bound() to library(), which opens the library if no
 * earlier call did, and keeps the resulting pointer in a static local; later calls go straight
 * through that pointer. Arguments and results pass unchanged, except in archive_set_error. Handles
 * and entries therefore belong to the real library, and its own rules on call order and ownership
 * still apply.
 */
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "system/shared_library.hpp"

// libarchive is opened by the first archive read or extraction rather than linked: linked, it
// and the compression, XML and Unicode libraries under it are mapped into every process at
// start-up, though only installs and updates unpack anything. The archive_* functions the
// agent calls are defined here over the opened library, so the callers use libarchive's own
// API unchanged.

namespace {

// The number is the library's ABI version. It has to fit the archive.h compiled against, because
// the pointer types below come from that header and nothing compares them with the opened library.
constexpr const char* kSoname = "libarchive.so.13";

const qelt_core::system::SharedLibrary& library() {
    // A static local is initialised once even when several threads arrive together, so concurrent
    // first calls share one opened library.
    static const auto& opened = qelt_core::system::SharedLibrary::open_for_process(kSoname);
    return opened;
}

// Function appears only in the return type, so it cannot be deduced and callers must spell it out.
// A libarchive function newly used elsewhere needs its own forwarder below, or the program fails
// to link.
template <typename Function>
Function bound(const char* name) {
    // The cast checks nothing: name and Function must denote the same libarchive function, or the
    // call goes through a wrong signature.
    return reinterpret_cast<Function>(library().required(kSoname, name));
}

}  // namespace

extern "C" {

__LA_MODE_T archive_entry_filetype(struct archive_entry* e) {
    // Inside decltype the name supplies only its type, taken from the header's declaration; the
    // function to call is found by the string. The static makes the lookup happen once, on the
    // first call.
    static const auto real = bound<decltype(&::archive_entry_filetype)>("archive_entry_filetype");
    return real(e);
}

// Null for an entry that is not a hard link; otherwise the text belongs to the entry and must not
// be freed.
const char* archive_entry_hardlink(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_hardlink)>("archive_entry_hardlink");
    return real(e);
}

const char* archive_entry_pathname(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_pathname)>("archive_entry_pathname");
    return real(e);
}

__LA_MODE_T archive_entry_perm(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_perm)>("archive_entry_perm");
    return real(e);
}

void archive_entry_set_hardlink(struct archive_entry* e, const char* text) {
    static const auto real = bound<decltype(&::archive_entry_set_hardlink)>("archive_entry_set_hardlink");
    real(e, text);
}

void archive_entry_set_pathname(struct archive_entry* e, const char* text) {
    static const auto real = bound<decltype(&::archive_entry_set_pathname)>("archive_entry_set_pathname");
    real(e, text);
}

void archive_entry_set_perm(struct archive_entry* e, __LA_MODE_T mode) {
    static const auto real = bound<decltype(&::archive_entry_set_perm)>("archive_entry_set_perm");
    real(e, mode);
}

const char* archive_entry_pathname_utf8(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_pathname_utf8)>("archive_entry_pathname_utf8");
    return real(e);
}

// An entry without a recorded size also gives 0, so archive_entry_size_is_set is needed to tell it
// from an empty file.
la_int64_t archive_entry_size(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_size)>("archive_entry_size");
    return real(e);
}

int archive_entry_size_is_set(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_size_is_set)>("archive_entry_size_is_set");
    return real(e);
}

const char* archive_entry_symlink(struct archive_entry* e) {
    static const auto real = bound<decltype(&::archive_entry_symlink)>("archive_entry_symlink");
    return real(e);
}

int archive_errno(struct archive* a) {
    static const auto real = bound<decltype(&::archive_errno)>("archive_errno");
    return real(a);
}

const char* archive_error_string(struct archive* a) {
    static const auto real = bound<decltype(&::archive_error_string)>("archive_error_string");
    return real(a);
}

la_ssize_t archive_read_data(struct archive* a, void* buffer, size_t size) {
    static const auto real = bound<decltype(&::archive_read_data)>("archive_read_data");
    return real(a, buffer, size);
}

// Hands out a pointer into the library's own memory, good only until the next read on this
// archive. The offset places the block in the file, since sparse entries can skip ranges.
int archive_read_data_block(struct archive* a, const void** buffer, size_t* size, la_int64_t* offset) {
    static const auto real = bound<decltype(&::archive_read_data_block)>("archive_read_data_block");
    return real(a, buffer, size, offset);
}

int archive_read_free(struct archive* a) {
    static const auto real = bound<decltype(&::archive_read_free)>("archive_read_free");
    return real(a);
}

// Reading starts with this call, so it is usually the one that opens the library.
struct archive* archive_read_new(void) {
    static const auto real = bound<decltype(&::archive_read_new)>("archive_read_new");
    return real();
}

int archive_read_next_header(struct archive* a, struct archive_entry** entry) {
    static const auto real = bound<decltype(&::archive_read_next_header)>("archive_read_next_header");
    return real(a, entry);
}

// The client pointer reaches the callbacks untouched, which is what GzipPipe::read_callback relies
// on to find its pipe.
int archive_read_open(struct archive* a, void* client, archive_open_callback* on_open, archive_read_callback* on_read, archive_close_callback* on_close) {
    static const auto real = bound<decltype(&::archive_read_open)>("archive_read_open");
    return real(a, client, on_open, on_read, on_close);
}

int archive_read_open_fd(struct archive* a, int fd, size_t block_size) {
    static const auto real = bound<decltype(&::archive_read_open_fd)>("archive_read_open_fd");
    return real(a, fd, block_size);
}

int archive_read_open_filename(struct archive* a, const char* name, size_t block_size) {
    static const auto real = bound<decltype(&::archive_read_open_filename)>("archive_read_open_filename");
    return real(a, name, block_size);
}

// The library reads from buffer in place, so the memory must outlive the archive handle.
int archive_read_open_memory(struct archive* a, const void* buffer, size_t size) {
    static const auto real = bound<decltype(&::archive_read_open_memory)>("archive_read_open_memory");
    return real(a, buffer, size);
}

// Filters and formats have to be enabled before one of the open calls, since the input is matched
// against those registered.
int archive_read_support_filter_gzip(struct archive* a) {
    static const auto real = bound<decltype(&::archive_read_support_filter_gzip)>("archive_read_support_filter_gzip");
    return real(a);
}

int archive_read_support_format_empty(struct archive* a) {
    static const auto real = bound<decltype(&::archive_read_support_format_empty)>("archive_read_support_format_empty");
    return real(a);
}

int archive_read_support_format_tar(struct archive* a) {
    static const auto real = bound<decltype(&::archive_read_support_format_tar)>("archive_read_support_format_tar");
    return real(a);
}

int archive_read_support_format_zip(struct archive* a) {
    static const auto real = bound<decltype(&::archive_read_support_format_zip)>("archive_read_support_format_zip");
    return real(a);
}

// Works from the central directory at the end of the file, so it needs input that can seek.
int archive_read_support_format_zip_seekable(struct archive* a) {
    static const auto real = bound<decltype(&::archive_read_support_format_zip_seekable)>("archive_read_support_format_zip_seekable");
    return real(a);
}

int archive_write_close(struct archive* a) {
    static const auto real = bound<decltype(&::archive_write_close)>("archive_write_close");
    return real(a);
}

la_ssize_t archive_write_data_block(struct archive* a, const void* buffer, size_t size, la_int64_t offset) {
    static const auto real = bound<decltype(&::archive_write_data_block)>("archive_write_data_block");
    return real(a, buffer, size, offset);
}

struct archive* archive_write_disk_new(void) {
    static const auto real = bound<decltype(&::archive_write_disk_new)>("archive_write_disk_new");
    return real();
}

int archive_write_disk_set_options(struct archive* a, int flags) {
    static const auto real = bound<decltype(&::archive_write_disk_set_options)>("archive_write_disk_set_options");
    return real(a, flags);
}

// Completes the current entry, so a failure that shows up only at that point is returned here
// rather than by the data calls.
int archive_write_finish_entry(struct archive* a) {
    static const auto real = bound<decltype(&::archive_write_finish_entry)>("archive_write_finish_entry");
    return real(a);
}

int archive_write_free(struct archive* a) {
    static const auto real = bound<decltype(&::archive_write_free)>("archive_write_free");
    return real(a);
}

int archive_write_header(struct archive* a, struct archive_entry* entry) {
    static const auto real = bound<decltype(&::archive_write_header)>("archive_write_header");
    return real(a, entry);
}

// The message is formatted here: a variable argument list cannot be passed on as it came.
void archive_set_error(struct archive* a, int error, const char* format, ...) {
    static const auto real = bound<decltype(&::archive_set_error)>("archive_set_error");
    // Holds 1023 characters and the terminator; vsnprintf cuts a longer message there instead of
    // overrunning.
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The finished text goes in as an argument, not as the format, so percent signs in it are not
    // interpreted again. With "%d%% done" and 50, text is "50% done"; used as a format, its "% d"
    // would be read as a conversion with no argument behind it.
    real(a, error, "%s", text);
}

}  // extern "C"
