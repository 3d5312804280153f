#pragma once

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>

namespace qelt_core::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);  // "TRACE" … "ERROR"

// One named field of a structured event; values are already rendered as text.
struct Field {
    std::string name;
    std::string value;
};

// A text in its debug form: in double quotes, with quotes, backslashes and control
// characters escaped ("a\"b" for a"b).
std::string debug_quoted(std::string_view text);

// Appends the text with its control characters escaped ("\n", "\r", "\t", "\u{1b}"), so
// that a name or a reply from outside cannot start a line of its own in a log file. Every
// line the log writes goes through this.
void append_without_controls(std::string& out, std::string_view text);

namespace detail {
template <typename T>
constexpr bool is_text = std::is_convertible_v<const T&, std::string_view>;

template <typename T>
std::string debug_element(const T& value) {
    if constexpr (is_text<T>) {
        return debug_quoted(std::string_view(value));
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return debug_quoted(value.string());
    } else {
        return fmt::format("{}", value);
    }
}
}  // namespace detail

// The debug form of a list: ["a", "b"] for texts, [1, 2] for numbers.
template <std::ranges::input_range R>
std::string debug_list(const R& items) {
    std::string out = "[";
    bool first = true;
    for (const auto& item : items) {
        if (!first) out += ", ";
        first = false;
        out += detail::debug_element(item);
    }
    out += "]";
    return out;
}

// A field from a text (as it is), a path (its text), a list (its debug form, see
// debug_list) or anything fmt can format.
template <typename T>
Field field(std::string name, const T& value) {
    if constexpr (detail::is_text<T>) {
        return Field{std::move(name), std::string(std::string_view(value))};
    } else if constexpr (std::is_same_v<T, std::filesystem::path>) {
        return Field{std::move(name), value.string()};
    } else if constexpr (std::ranges::input_range<const T>) {
        return Field{std::move(name), debug_list(value)};
    } else {
        return Field{std::move(name), fmt::format("{}", value)};
    }
}

template <std::ranges::input_range R>
Field field_list(std::string name, const R& items) {
    return Field{std::move(name), debug_list(items)};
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
    std::optional<std::filesystem::path> file;  // appended to when set (created 0666 before the umask)
};

struct InitOutcome {
    bool file_opened = false;
    std::string file_error;  // the open error's text when a file was asked for and failed
};

// Sets up the outputs and the filter from QELT_LOG. Console lines carry no timestamp and
// are coloured on a terminal unless NO_COLOR is set to a non-empty value; file lines carry
// a UTC timestamp and never colour. A file that cannot be opened leaves console logging.
InitOutcome init_outputs(const Options& options);

// As init_outputs; false when a file was asked for and could not be opened.
bool init(const Options& options);

// Sets the filter from a directive text: comma-separated directives, each a bare level
// ("trace", "debug", "info", "warn", "error", "off") or target=level, where a target
// covers itself and every target below it ("qelt_core::daemon" covers
// "qelt_core::daemon::reconciler"). The most specific directive wins; targets no
// directive covers get "info". An invalid directive is skipped with a warning on
// standard error; an empty text means "info".
void set_filter(std::string_view directives);

void add_layer(std::shared_ptr<Layer> layer);
void remove_layer(const std::shared_ptr<Layer>& layer);

// Rewrites each console and file line just before it is written (the daemon masks the
// session's secrets by value here); layers see the event unchanged. nullptr removes it.
using LineMasker = std::function<void(std::string& line)>;
void set_line_masker(std::shared_ptr<const LineMasker> masker);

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
