#include "support/small_disk.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <string>

namespace qelt_test {

SmallDisk::SmallDisk(std::size_t bytes) : mount_point_(dir_.path() / "disk") {
    std::filesystem::create_directories(mount_point_);
    // The namespace keeps the mount away from every other process; making the tree private
    // keeps it from propagating back.
    if (::unshare(CLONE_NEWNS) != 0) {
        why_not_ = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
        return;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_not_ = std::string("making / private: ") + std::strerror(errno);
        return;
    }
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", mount_point_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        why_not_ = std::string("mounting a tmpfs: ") + std::strerror(errno);
        return;
    }
    ready_ = true;
}

SmallDisk::~SmallDisk() {
    if (ready_) ::umount2(mount_point_.c_str(), MNT_DETACH);
}

std::filesystem::path SmallDisk::fill() {
    const auto filler = mount_point_ / "filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    char block[4096] = {};
    while (fd >= 0 && ::write(fd, block, sizeof block) > 0) {
    }
    // The last partial block: byte by byte until nothing fits.
    while (fd >= 0 && ::write(fd, block, 1) > 0) {
    }
    if (fd >= 0) ::close(fd);
    return filler;
}

}  // namespace qelt_test
