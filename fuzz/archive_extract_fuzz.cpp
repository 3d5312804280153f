// Arbitrary bytes as a downloaded archive, zip and tar.gz, unpacked both ways into a fresh
// folder. Unpacking may fail but must not crash, and nothing may land outside the folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "archive/extract.hpp"

namespace fs = std::filesystem;

namespace {

// A scratch folder of this process with the archive beside the destination; everything
// found in it besides the two is a file written outside the destination.
const fs::path& scratch() {
    static const fs::path path = fs::temp_directory_path() / ("qelt-archive-fuzz-" + std::to_string(::getpid()));
    return path;
}

void check_contained(const fs::path& top) {
    for (const auto& entry : fs::directory_iterator(top)) {
        const auto name = entry.path().filename().string();
        if (name != "dest" && !name.starts_with("in.")) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::archive;
    for (const char* name : {"in.zip", "in.tar.gz"}) {
        std::error_code ec;
        fs::remove_all(scratch(), ec);
        fs::create_directories(scratch() / "dest");
        const fs::path archive = scratch() / name;
        std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
        (void)install_flat(archive, scratch() / "dest");
        check_contained(scratch());
        fs::remove_all(scratch() / "dest", ec);
        (void)install_tree(archive, scratch() / "dest");
        check_contained(scratch());
    }
    return 0;
}
