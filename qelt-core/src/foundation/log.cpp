/*
 * Filters log events by target and level, writes the passing ones as lines to the console and a
 * file, then hands them to the layers. The filter, the logger, the masker and the layer list sit
 * in one registry behind a shared mutex: setters and init_outputs() change them under the
 * exclusive lock, while emit() copies what it needs under the shared lock and does its output
 * after releasing it. Until init_outputs() has run there is no logger, so events reach the layers
 * alone. A later init_outputs() replaces the logger and the filter.
 */
#include "foundation/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include "foundation/debug_quoted.hpp"
#include "foundation/error.hpp"

namespace qelt_core::log {
namespace {

// Thresholds: a Level, or one past Error for "off".
constexpr int kOff = static_cast<int>(Level::Error) + 1;

// A level passes when its number is at least the threshold: with Warn as 3, Warn and Error (4)
// pass, and kOff, 5, lets no level through.
struct Directive {
    std::string target;  // empty: applies to every target
    int threshold;
};

std::optional<int> parse_threshold(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return static_cast<int>(Level::Trace);
    if (lower == "debug") return static_cast<int>(Level::Debug);
    if (lower == "info") return static_cast<int>(Level::Info);
    if (lower == "warn" || lower == "warning") return static_cast<int>(Level::Warn);
    if (lower == "error") return static_cast<int>(Level::Error);
    if (lower == "off") return kOff;
    return std::nullopt;
}

bool is_target_text(std::string_view target) {
    return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == ':' || c == '-';
    });
}

// The match ends on a whole path segment: "a::b" covers "a::b" and "a::b::c", but not "a::bc",
// whose remainder "c" does not start with "::".
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Takes one item per round off the front of the text. For "warn,qelt_core::daemon=debug" the
// result holds qelt_core::daemon at Debug first and the empty target at Warn last, the order in
// which enabled() and emit() stop at their first match.
std::vector<Directive> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        const auto comma = text.find(',');
        const auto item = trim_blanks(text.substr(0, comma));
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        if (item.empty()) continue;
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) {
            if (auto threshold = parse_threshold(item)) {
                out.push_back({"", *threshold});
                continue;
            }
        } else {
            const auto target = trim_blanks(item.substr(0, eq));
            if (auto threshold = parse_threshold(trim_blanks(item.substr(eq + 1))); threshold && is_target_text(target)) {
                out.push_back({std::string(target), *threshold});
                continue;
            }
        }
        // Reached by a bare word that is no level, a bad level after '=' or a bad target; the
        // valid cases have continued. The precision in %.*s is needed because the view is not
        // null-terminated.
        std::fprintf(stderr, "warning: ignoring invalid log directive \"%.*s\"\n", int(item.size()), item.data());
    }
    // Adds a catch-all when the text named none, so a lookup finds a match for every target, and
    // an empty text gives Info.
    if (std::none_of(out.begin(), out.end(), [](const Directive& d) { return d.target.empty(); }))
        out.push_back({"", static_cast<int>(Level::Info)});
    // The most specific directive wins; of two equal targets the later one.
    std::reverse(out.begin(), out.end());
    // Covering directives are prefixes of the same target, so a longer one is the more specific.
    // With "a=info,a=debug" the reversal puts debug first, and the stable sort keeps it there
    // among equal lengths.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return out;
}

// Writes "INFO " etc. so console and file lines read like the level names of the API.
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    // Pads on the left to five columns, giving " INFO" and "ERROR", so the text after the level
    // starts in the same column.
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text = "INFO";
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = "INFO"; break;
            case spdlog::level::warn: text = "WARN"; break;
            case spdlog::level::err: text = "ERROR"; break;
            default: break;
        }
        for (std::size_t pad = text.size(); pad < 5; ++pad) dest.push_back(' ');
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// Builds the line prefix, with times in UTC; %^ and %$ bound the coloured part, here the level
// alone. The '*' flag has to be registered before set_pattern(), which compiles the pattern
// against the flags known by then.
std::unique_ptr<spdlog::formatter> make_formatter(bool timestamp, bool colour_range) {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    std::string pattern = timestamp ? "%Y-%m-%dT%H:%M:%S.%fZ " : "";
    pattern += colour_range ? "%^%*%$ %v" : "%* %v";
    formatter->add_flag<LevelFlag>('*').set_pattern(pattern);
    return formatter;
}

// Appends to a file opened with O_APPEND, so concurrent writers never interleave lines.
class AppendFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Takes ownership of the descriptor; the destructor closes it.
    explicit AppendFileSink(int fd) : fd_(fd) {}
    ~AppendFileSink() override { ::close(fd_); }

protected:
    // base_sink calls this with its mutex held, so the pieces of a line split over several write()
    // calls are not mixed with another thread's line through this sink.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t line;
        formatter_->format(msg, line);
        const char* data = line.data();
        std::size_t left = line.size();
        while (left > 0) {
            const ssize_t n = ::write(fd_, data, left);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;  // a full disk must not take the agent down with it
            data += n;
            left -= static_cast<std::size_t>(n);
        }
    }
    void flush_() override {}

private:
    int fd_;
};

// The process-wide log subscriber; logging is the one facility every module shares.
struct Registry {
    std::shared_mutex mutex;
    std::vector<Directive> directives{{"", static_cast<int>(Level::Info)}};
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<Layer>> layers;
    std::shared_ptr<const LineMasker> masker;
};

// Never destroyed: a worker thread that outlives the exit (an engine runtime let go on its own
// thread, say) may still log while static objects are torn down, and must find the registry
// whole rather than freed.
Registry& registry() {
    static Registry* const r = new Registry;
    return *r;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
    }
    return spdlog::level::info;
}

bool colour_allowed() {
    const char* no_colour = std::getenv("NO_COLOR");
    return no_colour == nullptr || *no_colour == '\0';
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
    }
    return "INFO";
}

std::string debug_quoted(std::string_view text) { return debug::quoted(text); }

void append_without_controls(std::string& out, std::string_view text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", byte);
        }
    }
}

// Parses, and prints its warnings, before taking the lock, so that logging threads wait only for
// the move.
void set_filter(std::string_view directives) {
    auto parsed = parse_directives(directives);
    std::unique_lock lock(registry().mutex);
    registry().directives = std::move(parsed);
}

namespace {

// The console on standard error writes to a copy of descriptor 2 taken now: while a
// library's output is captured (descriptor 2 pointed at a file for one step), the agent's
// own lines still reach the console instead of that file.
FILE* standard_error_copy() {
    // One copy for the process, made at the first set-up; it is never closed, since another
    // thread may still write through a sink that a later set-up replaced.
    static FILE* const stream = [] {
        // The minimum of 3 keeps the copy off the standard descriptors even if one of them is
        // closed, and close-on-exec keeps it out of started programs.
        const int copy = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        FILE* opened = copy >= 0 ? ::fdopen(copy, "w") : nullptr;
        if (!opened && copy >= 0) ::close(copy);
        return opened;
    }();
    return stream;
}

// Falls back to the ordinary stderr sink when no copy could be made; that sink follows descriptor
// 2 wherever it points.
spdlog::sink_ptr standard_error_console(spdlog::color_mode mode) {
    FILE* stream = standard_error_copy();
    if (!stream) return std::make_shared<spdlog::sinks::stderr_color_sink_mt>(mode);
    return std::make_shared<spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>>(stream, mode);
}

}  // namespace

InitOutcome init_outputs(const Options& options) {
    const char* env = std::getenv("QELT_LOG");
    set_filter(env ? env : "");
    InitOutcome outcome;
    std::vector<spdlog::sink_ptr> sinks;
    if (options.console) {
        const auto mode = colour_allowed() ? spdlog::color_mode::automatic : spdlog::color_mode::never;
        spdlog::sink_ptr console;
        if (options.console_to_stderr) console = standard_error_console(mode);
        else console = std::make_shared<spdlog::sinks::stdout_color_sink_mt>(mode);
        console->set_formatter(make_formatter(false, true));
        sinks.push_back(std::move(console));
    }
    if (options.file) {
        // Owner-only, and an older file made wider is narrowed: the log names devices, hosts
        // and errors that other local users have no business reading.
        const int fd = ::open(options.file->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            // The mode passed to open() applies only to a file it creates; this covers one that
            // already existed.
            [[maybe_unused]] const int narrowed = ::fchmod(fd, 0600);
            auto file = std::make_shared<AppendFileSink>(fd);
            file->set_formatter(make_formatter(true, false));
            sinks.push_back(std::move(file));
            outcome.file_opened = true;
        } else {
            outcome.file_error = IoError::last().text();
        }
    }
    auto logger = std::make_shared<spdlog::logger>("qelt", sinks.begin(), sinks.end());
    // emit() has already applied the directives, so the logger must let everything through; at
    // spdlog's default of info it would drop Debug and Trace lines.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    std::unique_lock lock(registry().mutex);
    registry().logger = std::move(logger);
    return outcome;
}

bool init(const Options& options) {
    const auto outcome = init_outputs(options);
    return !options.file || outcome.file_opened;
}

void add_layer(std::shared_ptr<Layer> layer) {
    std::unique_lock lock(registry().mutex);
    registry().layers.push_back(std::move(layer));
}

// Compares by pointer. An emit() on another thread that has already copied the list may still call
// the layer after this returns; its copy keeps the layer alive until then.
void remove_layer(const std::shared_ptr<Layer>& layer) {
    std::unique_lock lock(registry().mutex);
    std::erase(registry().layers, layer);
}

void set_line_masker(std::shared_ptr<const LineMasker> masker) {
    std::unique_lock lock(registry().mutex);
    registry().masker = std::move(masker);
}

bool enabled(Level level, std::string_view target) {
    std::shared_lock lock(registry().mutex);
    for (const auto& d : registry().directives)
        if (target_matches(d.target, target)) return static_cast<int>(level) >= d.threshold;
    return level >= Level::Info;
}

// Decides and copies under one shared lock, then writes the line, then calls the layers. The
// copied pointers keep the logger, masker and layers alive if another thread replaces or removes
// them meanwhile.
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    std::shared_ptr<spdlog::logger> logger;
    std::shared_ptr<const LineMasker> masker;
    std::vector<std::shared_ptr<Layer>> layers;
    {
        std::shared_lock lock(registry().mutex);
        bool pass = false;
        for (const auto& d : registry().directives) {
            if (target_matches(d.target, target)) {
                pass = static_cast<int>(level) >= d.threshold;
                break;
            }
        }
        if (!pass) return;
        logger = registry().logger;
        masker = registry().masker;
        if (!registry().layers.empty()) layers = registry().layers;
    }
    if (logger) {
        // Target "a", message "up" and a field id of 7 give "a: up id=7".
        std::string line(target);
        line += ": ";
        append_without_controls(line, message);
        for (const auto& f : fields) {
            line += ' ';
            line += f.name;
            line += '=';
            append_without_controls(line, f.value);
        }
        // Runs after escaping, on the whole line, and outside the lock; the second test skips an
        // empty std::function, whose call would throw.
        if (masker && *masker) (*masker)(line);
        // The line is logged as data, not as a format string, so braces in it stay as they are.
        logger->log(to_spdlog(level), line);
    }
    // Layers run outside the lock so that one may log, or add and remove layers, itself.
    const Event event{level, target, message, fields};
    // The event only borrows the caller's texts and fields, so a layer that keeps any of it past
    // on_event() has to copy.
    for (const auto& layer : layers) layer->on_event(event);
}

}  // namespace qelt_core::log
