#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qelt_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

// One named field of a structured event; values are already rendered as text.
struct Field {
    std::string name;
    std::string value;
};

template <typename T>
Field field(std::string name, const T& value) {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
        return Field{std::move(name), std::string(std::string_view(value))};
    } else {
        return Field{std::move(name), fmt::format("{}", value)};
    }
}

struct Event {
    Level level;
    std::string_view target;   // the namespace path, e.g. "qelt_core::daemon::reconciler"
    std::string_view message;
    std::span<const Field> fields;
};

// Receives every event that passes the filter, after the console and file outputs.
// The daemon adds its health and bus layer here.
class Layer {
public:
    virtual ~Layer() = default;
    virtual void on_event(const Event& event) = 0;
};

struct Options {
    bool console = true;
    // Client commands log to standard error so that their standard output stays clean.
    bool console_to_stderr = true;
    std::optional<std::filesystem::path> file;  // appended to when set
};

// Sets up the outputs and the filter from QELT_LOG. Returns false when the log file
// cannot be opened; console logging still works then.
bool init(const Options& options);

// Re-reads the filter from a directive text ("info", "qelt_core::daemon=debug,warn").
void set_filter(std::string_view directives);

void add_layer(std::shared_ptr<Layer> layer);
void remove_layer(const std::shared_ptr<Layer>& layer);

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields);

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
    emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void trace(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Trace, t, m, f); }
inline void debug(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Debug, t, m, f); }
inline void info(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Info, t, m, f); }
inline void warn(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Warn, t, m, f); }
inline void error(std::string_view t, std::string_view m, std::initializer_list<Field> f = {}) { emit(Level::Error, t, m, f); }

}  // namespace qelt_core::log
