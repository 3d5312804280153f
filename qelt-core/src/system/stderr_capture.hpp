#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "system/fd.hpp"

namespace qelt_core::system {

// Standard error pointed at a private file for the length of one step, so that what a
// library prints there can be attached to the step's result. Descriptor 2 is shared by the
// whole process: callers serialise captures, and the log's console output does not go
// through descriptor 2 (see log::init_outputs), so log lines are never captured.
class StderrCapture {
public:
    // Creates `path` exclusively (0600) and points descriptor 2 at it. None when the file
    // cannot be created or descriptor 2 cannot be saved or redirected; nothing is changed then.
    static std::optional<StderrCapture> begin(const std::filesystem::path& path);

    StderrCapture(StderrCapture&& other) noexcept;
    StderrCapture& operator=(StderrCapture&&) = delete;
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    ~StderrCapture();

    // Points descriptor 2 back, removes the file and returns the bytes written meanwhile
    // (empty when they cannot be read back). Only the first call does anything.
    std::string finish();

private:
    StderrCapture(std::filesystem::path path, UniqueFd file, UniqueFd saved)
        : path_(std::move(path)), file_(std::move(file)), saved_(std::move(saved)) {}

    std::filesystem::path path_;
    UniqueFd file_;
    UniqueFd saved_;
};

}  // namespace qelt_core::system
