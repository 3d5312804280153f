// Arbitrary bytes as a downloaded archive, zip and tar.gz, unpacked both ways into a fresh
// folder, and one named file taken out of it. Unpacking may fail but must not crash, and nothing may land outside the folder: not
// beside it, not in any folder above it, and no link in it may lead out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "archive/extract.hpp"
#include "scratch_folder.hpp"

namespace fs = std::filesystem;

namespace {

// The destination sits this many folders below the scratch folder, so that a name climbing
// out by any number of ".." up to this depth still lands where the check below looks.
constexpr int kDepth = 24;

// In memory where the machine has such a folder: the installers flush every file they write,
// which on a disk costs most of each run.
const fs::path& scratch() {
    static const fs::path path = [] {
        std::error_code ec;
        const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        return base / ("qelt-archive-fuzz-" + std::to_string(::getpid()));
    }();
    remove_at_exit(path);
    return path;
}

const fs::path& dest() {
    static const fs::path path = [] {
        fs::path p = scratch();
        for (int level = 0; level < kDepth; ++level) p /= "up";
        return p / "dest";
    }();
    return path;
}

bool below(const fs::path& path, const fs::path& top) {
    const auto relative = path.lexically_normal().lexically_relative(top);
    return !relative.empty() && *relative.begin() != "..";
}

// Everything under the scratch folder is the chain of folders down to the destination, the
// archive, or inside the destination; a link inside it names a place inside it.
void check_contained() {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scratch(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::path& path = it->path();
        if (path == dest() || below(path, dest())) {
            if (it->is_symlink(ec)) {
                const fs::path target = fs::read_symlink(path, ec);
                const fs::path lands = (path.parent_path() / target).lexically_normal();
                const bool inside = lands == dest() || below(lands, dest());
                if (target.is_absolute() || !inside) std::abort();
            }
            continue;
        }
        const bool chain_folder = below(dest(), path) && it->is_directory(ec) && !it->is_symlink(ec);
        const bool the_archive = path.parent_path() == scratch() && path.filename().string().starts_with("in.");
        if (!chain_folder && !the_archive) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::archive;
    for (const char* name : {"in.zip", "in.tar.gz"}) {
        std::error_code ec;
        fs::remove_all(scratch(), ec);
        fs::create_directories(dest());
        const fs::path archive = scratch() / name;
        std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        (void)install_flat(archive, dest());
        check_contained();
        fs::remove_all(dest(), ec);
        fs::create_directories(dest());
        (void)install_tree(archive, dest());
        check_contained();
        // The single-file reader the engine builds use, its output kept inside the folder.
        fs::remove_all(dest(), ec);
        fs::create_directories(dest());
        (void)extract_file_named(archive, "llama-server", dest() / "picked", 0755);
        check_contained();
    }
    return 0;
}
