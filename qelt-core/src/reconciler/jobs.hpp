#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>

#include "artifacts/download.hpp"
#include "control/client.hpp"
#include "desired/records.hpp"
#include "status/status_record.hpp"
#include "transport/http/cancel.hpp"

// The records between the daemon and the reconciler, and the two channels that carry them:
// jobs in (capacity 32), events out (capacity 64). Neither side can ever wait on the other:
// the daemon's desired-state submissions coalesce instead of queueing, the reconciler drops
// progress rather than wait for room, and its outcomes wait in an overflow queue of its own
// instead of holding the reconciler back, so none is ever lost.
namespace qelt_core::reconciler {

inline constexpr std::size_t kJobChannelCapacity = 32;
inline constexpr std::size_t kEventChannelCapacity = 64;
inline constexpr std::size_t kProgressChannelCapacity = 16;

using CancelToken = transport::http::CancelHandle;

// One model download for the reconciler to start.
struct DownloadJob {
    std::string pipeline_id;  // also the key of the daemon's download tables
    std::string model_name;   // a plain file name under models/
    std::optional<std::string> command_id;  // none for a resumed download
    control::SharedControlClient control;
    CancelToken cancel;
    // Tells the events of this download from those of an older download of the same
    // pipeline that it replaced (see DownloadRegistry).
    std::uint64_t download_id = 0;
    // The catalogue's size of the model file when known: a file already in place counts as
    // the model only when it has that size.
    std::optional<std::uint64_t> expected_size;
};

namespace detail {
struct ReplyState;
}

// The sending side of the one-shot answer to Stop. The waiter learns of an answer, or that
// every copy of the slot was dropped unanswered.
class StopReply {
public:
    void send() const;

    struct Waiter;
    // A slot and the awaitable end that learns whether it was answered.
    static std::pair<StopReply, std::shared_ptr<Waiter>> make(boost::asio::any_io_executor executor);

private:
    std::shared_ptr<detail::ReplyState> state_;
};

struct StopReply::Waiter {
    // True when the slot was answered, false once it was dropped unanswered.
    boost::asio::awaitable<bool> wait();
    std::shared_ptr<detail::ReplyState> state;
};

namespace job {
struct Download {
    DownloadJob download;
};
// Apply the carried desired state to the engines and answer with a JobOutcome.
struct Apply {
    desired::DesiredState desired;
    std::string output;
    std::optional<std::string> command_id;
    std::optional<std::string> pipeline_id;  // set for START_MODEL_INFERENCE only
};
struct Uninstall {
    desired::DesiredState desired;
    std::string pipeline_id;
    std::string file_name;
    std::optional<std::string> command_id;
    std::string output;
    control::SharedControlClient control;
};
struct RepairCheck {
    desired::DesiredState desired;
};
struct StageUpdate {
    std::optional<std::string> command_id;
    control::SharedControlClient control;
    bool headless = false;
};
struct Stop {
    StopReply reply;
};
// Sent by JobSender::submit_desired_state only: apply the newest submitted desired state.
struct ApplyLatest {};
}  // namespace job

using ReconcileJob =
    std::variant<job::Download, job::Apply, job::Uninstall, job::RepairCheck, job::StageUpdate, job::Stop, job::ApplyLatest>;

// What the update job ended with: the staged version, none when nothing newer exists, or
// the error's text.
using StageOutcome = std::expected<std::optional<std::string>, std::string>;

namespace event {
struct DownloadProgress {
    std::string pipeline_id;
    artifacts::DownloadProgress progress;
    std::uint64_t download_id = 0;
    bool operator==(const DownloadProgress&) const = default;
};
struct ModelInstalled {
    std::string pipeline_id;
    std::optional<std::string> command_id;
    std::uint64_t download_id = 0;
    bool operator==(const ModelInstalled&) const = default;
};
struct DownloadEnded {
    std::string pipeline_id;
    std::string error;
    std::optional<std::string> command_id;
    bool cancelled = false;
    std::uint64_t download_id = 0;
    bool operator==(const DownloadEnded&) const = default;
};
struct JobOutcome {
    std::optional<std::string> command_id;
    std::string output;
    std::optional<std::string> error;
    std::optional<std::string> pipeline_id;
    bool operator==(const JobOutcome&) const = default;
};
struct UpdateStageOutcome {
    std::optional<std::string> command_id;
    StageOutcome outcome;
    bool operator==(const UpdateStageOutcome&) const = default;
};
struct EngineReports {
    std::vector<status::EngineHealth> engines;
    bool operator==(const EngineReports&) const = default;
};
}  // namespace event

using ReconcilerEvent = std::variant<event::DownloadProgress, event::ModelInstalled, event::DownloadEnded,
                                     event::JobOutcome, event::UpdateStageOutcome, event::EngineReports>;

using JobChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReconcileJob)>;
using EventChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, ReconcilerEvent)>;

namespace detail {

// The newest desired state handed over with submit_desired_state and not yet applied.
struct DesiredSlot {
    std::mutex mutex;
    std::optional<desired::DesiredState> latest;
    bool wake_queued = false;  // an ApplyLatest is in the job channel
};

// Shared by every copy of a JobSender; the last one gone closes the job channel.
struct JobLink {
    std::shared_ptr<JobChannel> channel;
    std::shared_ptr<DesiredSlot> slot;
    ~JobLink();
};

// Shared by every copy of an EventSender.
struct EventLink {
    std::shared_ptr<EventChannel> channel;
    boost::asio::any_io_executor executor;
    std::mutex mutex;
    std::deque<ReconcilerEvent> overflow;
    bool pumping = false;
};

// Shared by every copy of an EventReceiver; the last one gone closes the event channel.
struct EventEnd {
    std::shared_ptr<EventChannel> channel;
    ~EventEnd();
};

}  // namespace detail

// The daemon's side of the job channel. Copies share it; when the last copy goes away the
// channel closes and the reconciler runs its stop sequence.
class JobSender {
public:
    explicit JobSender(std::shared_ptr<detail::JobLink> link) : link_(std::move(link)) {}

    // Waits for room; false when the reconciler has stopped (the job is dropped).
    boost::asio::awaitable<bool> send(ReconcileJob job) const;
    // Queues the job only when there is room at once (the housekeeping RepairCheck).
    bool offer(ReconcileJob job) const;
    // Hands the reconciler a copy of the desired state to apply, without ever waiting:
    // submissions that the reconciler has not taken yet are replaced by the newest one, and
    // the newest is applied as one Apply with an empty output and no ids.
    void submit_desired_state(const desired::DesiredState& desired) const;
    // Sends Stop and waits for the answer: true once the reconciler has stopped its engines,
    // false at once when the reconciler is gone or dropped the request. The caller bounds
    // the wait.
    boost::asio::awaitable<bool> request_engine_stop() const;

    const std::shared_ptr<JobChannel>& channel() const { return link_->channel; }

private:
    std::shared_ptr<detail::JobLink> link_;
};

// The daemon's side of the event channel. When the last copy goes away the channel closes
// and every later event is discarded.
class EventReceiver {
public:
    explicit EventReceiver(std::shared_ptr<detail::EventEnd> end) : end_(std::move(end)) {}

    // The next event; none once the channel is closed.
    boost::asio::awaitable<std::optional<ReconcilerEvent>> next() const;
    // For a loop that waits on several sources at once.
    const std::shared_ptr<EventChannel>& channel() const { return end_->channel; }

private:
    std::shared_ptr<detail::EventEnd> end_;
};

struct ReconcilerHandle {
    JobSender jobs;
    EventReceiver events;
};

// The reconciler's side of the event channel, shared by its loop, its download tasks and
// their progress forwarders.
class EventSender {
public:
    explicit EventSender(std::shared_ptr<detail::EventLink> link) : link_(std::move(link)) {}

    // An outcome: never dropped while the daemon listens, and never waits. When the channel
    // is full it waits, in order, in the overflow queue that a pump feeds into the channel
    // as the daemon reads; with the daemon gone it is discarded.
    void send(ReconcilerEvent event) const;
    // A progress record: queued only when the channel has room at once, else dropped.
    void offer(ReconcilerEvent event) const;

private:
    std::shared_ptr<detail::EventLink> link_;
};

// The reconciler's ends of both channels, as reconciler_spawn receives them.
struct ReconcilerEnds {
    std::shared_ptr<JobChannel> jobs;
    std::shared_ptr<detail::DesiredSlot> slot;
    EventSender events;
};

// Both channels on `executor`, split into the daemon's handle and the reconciler's ends.
std::pair<ReconcilerHandle, ReconcilerEnds> make_reconciler_channels(boost::asio::any_io_executor executor);

// The desired state waiting from submit_desired_state, taken out. `from_wake` says that the
// caller took an ApplyLatest from the channel; otherwise a state is taken only when no
// ApplyLatest for it is queued (the reconciler's check between jobs).
std::optional<desired::DesiredState> take_submitted_desired(detail::DesiredSlot& slot, bool from_wake);

// Closes the job queue for good and destroys the jobs still in it, so that a Stop among them
// tells its waiter at once that it will not be answered. The reconciler's last act.
void discard_jobs(JobChannel& channel);

// The event operation of every producer: sends an outcome (see EventSender::send).
void send_event(const EventSender& sender, ReconcilerEvent event);

// Turns each record of a download's progress channel into a DownloadProgress event (offered,
// so a busy daemon loses records, never time) until the download sends its end marker (any
// error code, after its last record) or closes the channel. The channel must live on the
// calling coroutine's strand.
boost::asio::awaitable<void> forward_progress(std::string pipeline_id, std::uint64_t download_id,
                                              std::shared_ptr<artifacts::ProgressChannel> progress,
                                              EventSender events);

}  // namespace qelt_core::reconciler
