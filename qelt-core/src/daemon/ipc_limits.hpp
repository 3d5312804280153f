#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "ipc/line_socket.hpp"

// What keeps the control socket answering when a client misbehaves: it serves the agent's own
// user only, but a buggy script of that user may still open thousands of connections, hold
// them idle, or send endless lines.
namespace qelt_core::daemon {

// Connections served in full at once; a further one takes the slot of the oldest connection that
// has sent nothing yet, or, when every connection has spoken, is answered with an error (a
// Status request still gets its answer, see kIpcMaxBriefConnections) and closed.
inline constexpr std::size_t kIpcMaxConnections = 128;
// Connections over the cap that still get one short request read and answered; past these
// the newest gets the error at once.
inline constexpr std::size_t kIpcMaxBriefConnections = 32;
inline constexpr std::size_t kIpcBriefLineLimit = 4096;
inline constexpr std::chrono::seconds kIpcBriefReadLimit{2};
// A connection that sends nothing for this long is closed.
inline constexpr std::chrono::seconds kIpcIdleTimeout{30};
// A connection that has not sent its first line by then is closed: a client of ours writes
// its request at once. When every slot is taken, the oldest such connection loses its slot to
// a new one even sooner (ipc_slots.hpp).
inline constexpr std::chrono::seconds kIpcFirstLineTimeout{2};
// ipc::Request bytes all connections may hold together, past what each may always hold
// (kIpcFreeBytesPerConnection, enough for any ordinary request).
inline constexpr std::size_t kIpcMaxBufferedBytes = 8u << 20;
inline constexpr std::size_t kIpcFreeBytesPerConnection = 16u << 10;

inline constexpr std::string_view kIpcTooManyConnections = "too many connections to the agent; try again";
inline constexpr std::string_view kIpcTooMuchPending = "too much pending input on the control socket; try again";

// The load of one control socket, shared by its listener and every connection task.
// Its pending input is the budget the connections' line readers share.
struct IpcLoad : ipc::InputBudget {
    std::atomic<std::size_t> connections{0};
    std::atomic<std::size_t> brief_connections{0};

    IpcLoad() : ipc::InputBudget(kIpcMaxBufferedBytes, kIpcFreeBytesPerConnection) {}
};

// When an accept keeps failing for lack of descriptors or memory, the first failure is
// logged and then at most one summary a minute with the count of failures since; a success
// ends the episode.
class AcceptTrouble {
public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        bool first = false;       // the first failure of an episode
        std::size_t failures = 0;  // failures since the last line (the summary's count)
    };
    static constexpr std::chrono::seconds kSummaryPeriod{60};

    std::optional<Line> failed(Clock::time_point now);
    void succeeded() { in_trouble_ = false; }

private:
    bool in_trouble_ = false;
    Clock::time_point last_line_{};
    std::size_t unreported_ = 0;
};

}  // namespace qelt_core::daemon
