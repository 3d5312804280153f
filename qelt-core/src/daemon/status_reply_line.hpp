#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "foundation/watch.hpp"
#include "status/status_record.hpp"

namespace qelt_core::daemon {

// The control socket's Status reply line (without its line end), written once for each
// status version and handed to every connection that asks while that version lasts: a
// client polling Status costs a comparison, not a copy and a serialisation of the snapshot.
// Shared by the connections of one socket; safe from any thread.
class StatusReplyLine {
public:
    explicit StatusReplyLine(WatchReceiver<status::StatusSnapshot> status) : status_(std::move(status)) {}

    std::shared_ptr<const std::string> current();

private:
    WatchReceiver<status::StatusSnapshot> status_;
    std::mutex mutex_;
    std::uint64_t version_ = 0;
    std::shared_ptr<const std::string> line_;
};

}  // namespace qelt_core::daemon
