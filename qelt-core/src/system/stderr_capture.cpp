#include "system/stderr_capture.hpp"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace qelt_core::system {
namespace {

int dup2_retrying(int from, int onto) {
    int r;
    do {
        r = ::dup2(from, onto);
    } while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

std::optional<StderrCapture> StderrCapture::begin(const std::filesystem::path& path) {
    auto file = open_fd(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (!file) return std::nullopt;
    // The name stays until the step ends: should the process die meanwhile (a crash report
    // written by another thread lands here too), the file is left behind with that report.
    UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3));
    if (!saved || dup2_retrying(file->get(), STDERR_FILENO) < 0) {
        ::unlink(path.c_str());
        return std::nullopt;
    }
    return StderrCapture(path, std::move(*file), std::move(saved));
}

StderrCapture::StderrCapture(StderrCapture&& other) noexcept
    : path_(std::move(other.path_)), file_(std::move(other.file_)), saved_(std::move(other.saved_)) {}

StderrCapture::~StderrCapture() { finish(); }

std::string StderrCapture::finish() {
    if (!saved_) return {};
    dup2_retrying(saved_.get(), STDERR_FILENO);
    saved_.reset();
    ::unlink(path_.c_str());
    std::string text;
    if (::lseek(file_.get(), 0, SEEK_SET) == 0) {
        char buffer[4096];
        while (true) {
            auto n = read_some(file_.get(), buffer);
            if (!n) {
                text.clear();
                break;
            }
            if (*n == 0) break;
            text.append(buffer, *n);
        }
    }
    file_.reset();
    return text;
}

}  // namespace qelt_core::system
