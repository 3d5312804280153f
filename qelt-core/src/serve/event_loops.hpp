#pragma once

#include <cstddef>
#include <memory>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

// The gateway's own event loops, one thread each. A connection and the upstream client its
// requests go through live on one loop together, so that a request is read, forwarded and
// answered without waking another thread: on a busy machine every such hand-over waits for
// the scheduler, which costs a forwarded request far more than its own work.
namespace qelt_core::serve {

// One loop per core, at most four: the gateway shares the device with its engines.
std::size_t default_event_loop_count();

class EventLoops {
public:
    // Starts `count` loops (at least one).
    explicit EventLoops(std::size_t count);
    // Stops the loops and destroys what is still queued on them.
    ~EventLoops();
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    std::size_t size() const { return loops_.size(); }
    boost::asio::any_io_executor executor(std::size_t index) const;

    // Stops every loop and waits for its thread; the work queued on them stays until the
    // loops are destroyed, so that objects tied to a loop can be let go of first.
    void stop();

private:
    struct Loop;
    std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace qelt_core::serve
