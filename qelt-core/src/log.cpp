/*
 * Filters log events by target and level, then hands those that pass to a spdlog logger and to the
 * registered layers. One Registry holds the filter directives, the logger and the layers, and its
 * mutex guards all three. An emit checks the filter, copies the logger and the layer list under
 * the lock, and writes and notifies after releasing it. init reads QELT_LOG, builds the sinks and
 * installs the logger; until it has run, events that pass reach only the layers. The mutex is not
 * recursive, so code that holds it must not call set_filter, enabled or emit.
 */
#include "log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

namespace qelt_core::log {
namespace {

struct Directive {
    std::string target;  // empty: applies to every target
    Level level;
};

// Ignores case but not surrounding spaces, so " debug" gives none.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // std::tolower is undefined for negative values other than EOF, hence the unsigned char
    // parameter.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::Trace;
    if (lower == "debug") return Level::Debug;
    if (lower == "info") return Level::Info;
    if (lower == "warn" || lower == "warning") return Level::Warn;
    if (lower == "error") return Level::Error;
    return std::nullopt;
}

// A directive covers its own target and those nested below it: "qelt_core::daemon" matches
// "qelt_core::daemon::reconciler" but not "qelt_core::daemons", because whatever follows the
// prefix must begin with "::".
bool target_matches(std::string_view directive, std::string_view target) {
    if (directive.empty()) return true;
    if (!target.starts_with(directive)) return false;
    return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

// The process-wide log subscriber; logging is the one facility every module shares.
struct Registry {
    std::mutex mutex;
    // Kept with the longest target first and with an entry for the empty target, so a scan from
    // the front meets the most specific match first and cannot end without one.
    std::vector<Directive> directives{{"", Level::Info}};
    // Null until init has run; emit checks for that.
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<Layer>> layers;
};

// Built on first use, so a call made during static initialisation finds it ready.
Registry& registry() {
    static Registry r;
    return r;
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

// "warn,qelt_core::daemon=debug" gives qelt_core::daemon at Debug, then the empty target at Warn.
// Blank items are skipped, and an item that does not parse is reported without spoiling the rest.
// The stable sort keeps the order of the text among equals, so the first of two directives for the
// same target decides.
std::vector<Directive> parse_directives(std::string_view text) {
    std::vector<Directive> out;
    while (!text.empty()) {
        auto comma = text.find(',');
        auto item = text.substr(0, comma);
        text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
        while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
        while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
        if (item.empty()) continue;
        auto eq = item.find('=');
        // A bare item must be a level and sets the default for all targets; a bare target name is
        // reported as invalid.
        if (eq == std::string_view::npos) {
            if (auto level = parse_level(item)) {
                out.push_back({"", *level});
                continue;
            }
        } else if (auto level = parse_level(item.substr(eq + 1)); level && eq > 0) {
            out.push_back({std::string(item.substr(0, eq)), *level});
            continue;
        }
        // item is a view into the text with no NUL at its end, so its length is passed as the
        // precision.
        std::fprintf(stderr, "warning: ignoring invalid log directive \"%.*s\"\n", int(item.size()), item.data());
    }
    // Empty text, or text that names only specific targets, still gets a default of Info.
    if (std::none_of(out.begin(), out.end(), [](const Directive& d) { return d.target.empty(); }))
        out.push_back({"", Level::Info});
    // The most specific directive wins.
    std::stable_sort(out.begin(), out.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    return out;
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

void set_filter(std::string_view directives) {
    // Parsing comes before the lock, so the mutex is held only while the finished list is moved
    // in.
    auto parsed = parse_directives(directives);
    std::lock_guard lock(registry().mutex);
    registry().directives = std::move(parsed);
}

bool init(const Options& options) {
    auto& r = registry();
    const char* env = std::getenv("QELT_LOG");
    // getenv gives null for an unset variable, which must not reach a string_view; the empty text
    // selects the Info default.
    set_filter(env ? env : "");
    std::vector<spdlog::sink_ptr> sinks;
    bool file_ok = true;
    if (options.console) {
        // The presence of NO_COLOR decides, whatever its value.
        const bool colour = std::getenv("NO_COLOR") == nullptr;
        spdlog::sink_ptr console;
        if (options.console_to_stderr)
            console = colour ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_color_sink_mt>())
                             : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stderr_sink_mt>());
        else
            console = colour ? spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_color_sink_mt>())
                             : spdlog::sink_ptr(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        // The Z in the pattern is literal text, so the UTC time type is what makes it true. The
        // coloured pattern differs only in %^ and %$, which mark the level as the part to colour.
        if (!colour) console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc));
        else console->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v", spdlog::pattern_time_type::utc));
        sinks.push_back(console);
    }
    if (options.file) {
        try {
            // The constructor opens the file and throws spdlog_ex on failure, so a bad path costs
            // only this sink.
            auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file->string(), false);
            file->set_formatter(std::make_unique<spdlog::pattern_formatter>("%Y-%m-%dT%H:%M:%S.%fZ %5l %v", spdlog::pattern_time_type::utc));
            sinks.push_back(file);
        } catch (const spdlog::spdlog_ex&) {
            file_ok = false;
        }
    }
    auto logger = std::make_shared<spdlog::logger>("qelt", sinks.begin(), sinks.end());
    // enabled has already done the filtering, so the logger must let everything through; spdlog's
    // default level of info would drop Debug and Trace.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // Locked only now because set_filter above takes the same mutex.
    std::lock_guard lock(r.mutex);
    r.logger = std::move(logger);
    return file_ok;
}

void add_layer(std::shared_ptr<Layer> layer) {
    std::lock_guard lock(registry().mutex);
    registry().layers.push_back(std::move(layer));
}

// An emit that copied the list earlier may still call the layer after this returns; its shared_ptr
// keeps the layer alive until then.
void remove_layer(const std::shared_ptr<Layer>& layer) {
    std::lock_guard lock(registry().mutex);
    std::erase(registry().layers, layer);
}

bool enabled(Level level, std::string_view target) {
    std::lock_guard lock(registry().mutex);
    // The first match decides even when a broader directive would let the event through: with
    // "a=error,debug", a Warn event from "a" is dropped.
    for (const auto& d : registry().directives)
        if (target_matches(d.target, target)) return level >= d.level;
    return level >= Level::Info;
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    if (!enabled(level, target)) return;
    std::shared_ptr<spdlog::logger> logger;
    std::vector<std::shared_ptr<Layer>> layers;
    {
        // Working on copies lets a layer call add_layer or remove_layer from on_event without
        // deadlock.
        std::lock_guard lock(registry().mutex);
        logger = registry().logger;
        layers = registry().layers;
    }
    if (logger) {
        std::string line = fmt::format("{}: {}", target, message);
        for (const auto& f : fields) fmt::format_to(std::back_inserter(line), " {}={}", f.name, f.value);
        logger->log(to_spdlog(level), line);
    }
    // The event only borrows the caller's text and fields, so a layer that keeps them past
    // on_event must copy them.
    const Event event{level, target, message, fields};
    for (const auto& layer : layers) layer->on_event(event);
}

}  // namespace qelt_core::log
