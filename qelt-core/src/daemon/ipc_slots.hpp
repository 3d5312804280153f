#pragma once

#include <cstddef>
#include <list>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>

// The control socket's connections that have sent nothing yet, oldest first. A connection
// that only holds its slot must not keep the agent's own user from asking for the status:
// when every slot is taken, the oldest silent connection gives its slot up to the new one.
namespace qelt_core::daemon {

class SilentConnections {
public:
    // One silent connection. Its socket is touched only on `strand`, the executor its task
    // runs on, so that the eviction never races the task's own reads.
    struct Slot {
        boost::asio::any_io_executor strand;
        boost::asio::local::stream_protocol::socket* socket = nullptr;  // none once the task ends
        bool spoke = false;    // on the strand: the connection has sent a line
        bool evicted = false;  // on the strand: its slot went to a newer connection
    };
    using Handle = std::shared_ptr<Slot>;

    // Puts a new connection at the end of the line; `socket` lives as long as its task.
    Handle add(boost::asio::any_io_executor strand, boost::asio::local::stream_protocol::socket& socket);
    // Called on the slot's strand when the connection has sent its first line: no longer silent.
    void spoke(const Handle& slot);
    // Called on the slot's strand when the task ends.
    void ended(const Handle& slot);
    // Cuts the oldest silent connection (its read ends, its task ends and frees the slot).
    // False when none is silent.
    bool evict_oldest();

    std::size_t size() const;

private:
    void forget(const Handle& slot);

    mutable std::mutex mutex_;
    std::list<Handle> waiting_;
};

}  // namespace qelt_core::daemon
