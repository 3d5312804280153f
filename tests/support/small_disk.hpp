#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "support/temp_dir.hpp"

namespace qelt_test {

// A tmpfs of a few kibibytes, mounted in a mount namespace of the test process's own, so
// that a test can run out of disk space without touching the machine's disks. Needs the
// rights to make a mount namespace and mount in it (root in CI); ready() tells, and the test
// skips without them.
class SmallDisk {
public:
    explicit SmallDisk(std::size_t bytes);
    ~SmallDisk();
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    bool ready() const { return ready_; }
    const std::string& why_not() const { return why_not_; }
    const std::filesystem::path& path() const { return mount_point_; }

    // Writes a filler file until the disk is full; returns its path.
    std::filesystem::path fill();

private:
    TempDir dir_;
    std::filesystem::path mount_point_;
    bool ready_ = false;
    std::string why_not_;
};

}  // namespace qelt_test
