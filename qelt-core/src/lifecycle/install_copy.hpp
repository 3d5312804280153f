#pragma once

#include <chrono>
#include <filesystem>

#include "foundation/error.hpp"

// The first start from an application image: the image becomes the installed executable in
// the data root, and the user service takes over from there.
namespace qelt_core::lifecycle {

inline constexpr std::string_view kFirstRunTarget = "qelt_core::first_run";

struct InstallCopyTimings {
    int tries = 21;
    std::chrono::milliseconds pause{500};
};

// Creates the data root's folders, puts a copy of `source` in place as "<root>/quorvane"
// (0755), and installs and restarts the user service. Only a busy executable is tried again,
// until the old agent lets go of it; a copy that still fails is "could not replace {} ({}); is
// Quorvane Qelt still running? Quit it and try again".
Status install_binary(const std::filesystem::path& source, const std::filesystem::path& data_root, bool headless,
                      InstallCopyTimings timings = {});

}  // namespace qelt_core::lifecycle
