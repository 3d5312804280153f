#include "system/heap.hpp"

#include <cstdint>
#include <fstream>
#include <string>

#include <malloc.h>
#include <sys/mman.h>

namespace qelt_core::system {

void return_free_heap_memory() { ::malloc_trim(0); }

void page_out_unwritten_file_pages() {
#ifdef MADV_PAGEOUT
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        // "start-end perms offset dev inode path"; only mappings of a file, never writable.
        const auto dash = line.find('-');
        const auto space = line.find(' ');
        if (dash == std::string::npos || space == std::string::npos || space + 5 > line.size()) continue;
        const std::string_view perms(line.data() + space + 1, 4);
        if (perms[1] == 'w' || perms[3] != 'p' || line.find(" /") == std::string::npos) continue;
        const std::uintptr_t start = std::stoull(line.substr(0, dash), nullptr, 16);
        const std::uintptr_t end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
        // A refusal (an old kernel, a locked page) leaves the pages as they were.
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT);
    }
#endif
}

}  // namespace qelt_core::system
