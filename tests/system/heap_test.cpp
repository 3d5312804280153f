#include "system/heap.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "support/file_text.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace qelt_core::system;

// Private file mappings the program changed, some made read-only afterwards as the loader does
// with relocated tables, hold bytes the file does not: paging out must never trade them for
// the file's, nor touch what the program only read.
TEST(PageOut, KeepsWhatTheProcessWroteAndWhatItOnlyRead) {
    qelt_test::TempDir dir;
    const auto path = dir.path() / "mapped";
    const long page = ::sysconf(_SC_PAGESIZE);
    qelt_test::write_file(path, std::string(static_cast<std::size_t>(page) * 4, 'f'));
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    struct Case {
        const char* what;
        int prot_after;  // the protection once the bytes are written
        bool written;
    };
    const Case cases[] = {
        {"written, then read-only", PROT_READ, true},
        {"written and still writable", PROT_READ | PROT_WRITE, true},
        {"only read", PROT_READ, false},
        {"executable code, only read", PROT_READ | PROT_EXEC, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::size_t size = static_cast<std::size_t>(page) * 4;
        void* at = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
        ASSERT_NE(at, MAP_FAILED);
        auto* bytes = static_cast<char*>(at);
        if (c.written) std::memset(bytes, 'w', size);
        ASSERT_EQ(::mprotect(at, size, c.prot_after), 0);

        page_out_unwritten_file_pages();

        const char expected = c.written ? 'w' : 'f';
        for (std::size_t i = 0; i < size; i += static_cast<std::size_t>(page) / 2) {
            ASSERT_EQ(bytes[i], expected) << "at " << i;
        }
        ::munmap(at, size);
    }
    ::close(fd);
}

}  // namespace
