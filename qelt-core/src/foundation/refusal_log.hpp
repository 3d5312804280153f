#pragma once

// Warnings about input the agent refused or could not read. Such input comes from outside
// (a router, the control plane behind it) and may come thousands of times a second, each
// copy as large as its sender likes; the log forwarding then sends every line back over the
// bus. So each warning quotes only the start of the input, and a warning that repeats is
// written once a minute with the count of the copies left out.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/clock.hpp"
#include "foundation/log.hpp"

namespace qelt_core::log {

inline constexpr std::size_t kInputExcerptBytes = 128;

// At most the first 128 bytes of `text`, cut at a character boundary; a longer text ends in
// "…" and its whole length: "ulmex/devi… (4096 bytes)".
std::string input_excerpt(std::string_view text);

// A field whose value is at most 128 bytes of outside input (see input_excerpt).
Field input_field(std::string name, std::string_view value);

// One line per kind (target and message) per window: a warning that comes sooner is counted
// instead of written, and the next line of its kind carries the count in the field
// "suppressed". Every field value is cut with input_excerpt. Thread-safe.
class RefusalWarnings {
public:
    explicit RefusalWarnings(std::shared_ptr<Clock> clock = system_clock(),
                             Clock::Duration window = std::chrono::minutes(1));

    void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {});
    void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

    // Writes, for each kind whose window has passed with copies left out, the last of them
    // with the count of all of them (itself included): a burst that stopped is still told of.
    void flush();

private:
    struct Kind {
        Level level = Level::Warn;
        std::string target;
        std::string message;
        Clock::Instant last_written{};
        std::uint64_t suppressed = 0;
        std::vector<Field> last_fields;  // of the newest copy left out, already cut
    };

    static void write(const Kind& kind, std::vector<Field> fields);

    std::shared_ptr<Clock> clock_;
    Clock::Duration window_;
    std::mutex mutex_;
    std::map<std::string, Kind, std::less<>> kinds_;
};

}  // namespace qelt_core::log
