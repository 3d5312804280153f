/*
 * Limits how much repeated warnings can write to the log. Each warning has its field values
 * shortened, then is looked up by target and message in a map guarded by a mutex, and is either
 * passed on to the log or counted there. The counts come out with the next warning of that kind
 * after the window, or through flush, which has to be called from outside because no timer runs
 * here.
 */
#include "foundation/refusal_log.hpp"

#include <fmt/format.h>

namespace qelt_core::log {

std::string input_excerpt(std::string_view text) {
    if (text.size() <= kInputExcerptBytes) return std::string(text);
    // The text is longer than the limit, so text[cut] is a valid index. With a three-byte
    // character at bytes 127 to 129, cut moves from 128 to 127 and the whole character is left
    // out.
    std::size_t cut = kInputExcerptBytes;
    // Back to the start of the character the cut falls in, so the excerpt stays valid UTF-8.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

Field input_field(std::string name, std::string_view value) { return Field{std::move(name), input_excerpt(value)}; }

RefusalWarnings::RefusalWarnings(std::shared_ptr<Clock> clock, Clock::Duration window)
    : clock_(clock ? std::move(clock) : system_clock()), window_(window) {}

void RefusalWarnings::warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields) {
    emit(Level::Warn, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

void RefusalWarnings::emit(Level level, std::string_view target, std::string_view message,
                           std::span<const Field> fields) {
    if (!enabled(level, target)) return;
    std::vector<Field> cut;
    cut.reserve(fields.size() + 1);
    for (const auto& f : fields) cut.push_back(input_field(f.name, f.value));

    const auto now = clock_->now();
    std::string key;
    key.reserve(target.size() + message.size() + 1);
    // The newline keeps "ab" with "c" apart from "a" with "bc". The level is not part of the key.
    key.append(target).append("\n").append(message);
    Kind written;
    std::uint64_t suppressed = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = kinds_.find(key);
        if (it == kinds_.end()) {
            Kind first{level, std::string(target), std::string(message), now, 0, {}};
            it = kinds_.emplace(std::move(key), std::move(first)).first;
        } else if (now - it->second.last_written < window_) {
            ++it->second.suppressed;
            // Replaces the previous copy's fields, so memory per kind does not grow with the
            // number of repeats.
            it->second.last_fields = std::move(cut);
            return;
        } else {
            it->second.last_written = now;
        }
        // Takes the count and resets it in one step, so no copy is reported twice, here or by
        // flush.
        suppressed = std::exchange(it->second.suppressed, 0);
        it->second.last_fields.clear();
        written.level = level;
        written.target = it->second.target;
        written.message = it->second.message;
    }
    // Written outside the lock: a log layer may itself warn.
    if (suppressed > 0) cut.push_back(Field{"suppressed", std::to_string(suppressed)});
    write(written, std::move(cut));
}

void RefusalWarnings::flush() {
    std::vector<std::pair<Kind, std::vector<Field>>> due;
    {
        std::lock_guard lock(mutex_);
        const auto now = clock_->now();
        for (auto& [key, kind] : kinds_) {
            // With a one-minute window, a line written at 0 s and copies at 10 s and 20 s, a flush
            // at 30 s skips the kind; one at 60 s writes the 20 s fields with suppressed = 2.
            if (kind.suppressed == 0 || now - kind.last_written < window_) continue;
            auto fields = std::move(kind.last_fields);
            fields.push_back(Field{"suppressed", std::to_string(kind.suppressed)});
            kind.suppressed = 0;
            kind.last_fields.clear();
            // Starts a new window, so a copy arriving just after the flush is counted, not
            // written.
            kind.last_written = now;
            due.emplace_back(Kind{kind.level, kind.target, kind.message, now, 0, {}}, std::move(fields));
        }
    }
    for (auto& [kind, fields] : due) write(kind, std::move(fields));
}

void RefusalWarnings::write(const Kind& kind, std::vector<Field> fields) {
    log::emit(kind.level, kind.target, kind.message, std::span<const Field>(fields.data(), fields.size()));
}

}  // namespace qelt_core::log
