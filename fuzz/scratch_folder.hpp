#pragma once

#include <cstdlib>
#include <filesystem>
#include <system_error>

// Removes `folder`, with all below it, when the fuzzer exits. The exit handler takes no
// arguments, so the folder is remembered from the first call; `folder` must live until then
// (a function-local static does).
inline void remove_at_exit(const std::filesystem::path& folder) {
    static const std::filesystem::path* const target = &folder;
    static const bool registered = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*target, ec);
    }) == 0;
    (void)registered;
}
