#pragma once

#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/log.hpp"

namespace qelt_test {

// One event as a layer saw it, with owned copies of its texts.
struct CapturedEvent {
    qelt_core::log::Level level;
    std::string target;
    std::string message;
    std::vector<qelt_core::log::Field> fields;

    // The value of the named field, or none.
    std::optional<std::string> field(std::string_view name) const;
};

// Records every event that passes the filter while it lives. It sets the filter to
// `directives` (everything by default) and puts back "info" when it ends.
class LogCapture {
public:
    explicit LogCapture(std::string_view directives = "trace");
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const;
    // The events with this message (and, when given, this target).
    std::vector<CapturedEvent> with_message(std::string_view message, std::string_view target = {}) const;
    void clear();

private:
    class Recorder;
    std::shared_ptr<Recorder> recorder_;
};

}  // namespace qelt_test
