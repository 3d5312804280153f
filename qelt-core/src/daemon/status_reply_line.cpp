#include "daemon/status_reply_line.hpp"

#include "ipc/messages.hpp"

namespace qelt_core::daemon {

std::shared_ptr<const std::string> StatusReplyLine::current() {
    const auto version = status_.version();
    {
        std::lock_guard lock(mutex_);
        if (line_ && version_ == version) return line_;
    }
    // Written outside both locks: neither the status writer nor other connections wait on it.
    auto [snapshot, taken] = status_.borrow_with_version();
    auto written = std::make_shared<std::string>();
    ipc::write_ipc_response(ipc::Response::status(std::move(snapshot)), *written);
    std::shared_ptr<const std::string> line = std::move(written);
    std::lock_guard lock(mutex_);
    // Two connections may write the same version at once; a newer line is never replaced by an older.
    if (!line_ || taken >= version_) {
        version_ = taken;
        line_ = line;
    }
    return line;
}

}  // namespace qelt_core::daemon
