/*
 * Collects log events through a Recorder layer that is registered for the lifetime of the capture.
 * Logging appends to the Recorder's list and the accessors copy from it, both under its mutex, so
 * a returned vector does not change when more events arrive.
 */
#include "support/log_capture.hpp"

namespace qelt_test {

std::optional<std::string> CapturedEvent::field(std::string_view name) const {
    // With duplicate field names the first one wins.
    for (const auto& f : fields)
        if (f.name == name) return f.value;
    return std::nullopt;
}

class LogCapture::Recorder final : public qelt_core::log::Layer {
public:
    void on_event(const qelt_core::log::Event& event) override {
        std::lock_guard lock(mutex);
        events.push_back({event.level, std::string(event.target), std::string(event.message),
                          std::vector<qelt_core::log::Field>(event.fields.begin(), event.fields.end())});
    }
    mutable std::mutex mutex;
    std::vector<CapturedEvent> events;
};

LogCapture::LogCapture(std::string_view directives) : recorder_(std::make_shared<Recorder>()) {
    qelt_core::log::set_filter(directives);
    qelt_core::log::add_layer(recorder_);
}

LogCapture::~LogCapture() {
    // The layer goes before the filter changes, so nothing logged under the restored filter is
    // recorded.
    qelt_core::log::remove_layer(recorder_);
    qelt_core::log::set_filter("info");
}

std::vector<CapturedEvent> LogCapture::events() const {
    std::lock_guard lock(recorder_->mutex);
    return recorder_->events;
}

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message, std::string_view target) const {
    std::vector<CapturedEvent> out;
    // events() returns a copy, so the lock is already released while the matching runs.
    for (auto& e : events())
        if (e.message == message && (target.empty() || e.target == target)) out.push_back(e);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(recorder_->mutex);
    recorder_->events.clear();
}

}  // namespace qelt_test
