// Arbitrary bytes as a model file's GGUF header: the metadata reader and the summary answer a
// value or an error, never crash, and never read past what the file holds.
#include <cstddef>
#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

#include "engines/gguf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A file of exactly these bytes, as the reader seeks and reads one.
    static const int fd = ::memfd_create("gguf-fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) return 0;
    if (::lseek(fd, 0, SEEK_SET) != 0) return 0;
    auto metadata = qelt_core::engines::read_gguf_metadata(fd);
    if (metadata) {
        (void)qelt_core::engines::summarize_gguf(*metadata);
        (void)qelt_core::engines::gguf_arch_value(*metadata, "llama", "context_length");
    }
    return 0;
}
