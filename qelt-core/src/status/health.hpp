#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.hpp"

namespace qelt_core::status {

// The overall judgement of the health report.
enum class Verdict : std::uint8_t { Healthy, Warnings, Errors };

// How grave a logged problem was.
enum class Severity : std::uint8_t { Warning, Error };

// The names shown in the debug rendering ("Healthy", "Warning", …).
std::string_view display_name(Verdict verdict);
std::string_view display_name(Severity severity);

// One recent warning or error the agent logged; repeats of the same event raise `count`.
struct Problem {
    std::uint64_t at = 0;  // latest occurrence, UNIX seconds
    Severity severity = Severity::Warning;
    std::string message;
    std::uint32_t count = 1;

    bool operator==(const Problem&) const = default;
};

// The agent's one-glance judgement of itself. The default is the healthy report with no
// conditions and no problems, which is also what a snapshot without "health" reads as.
struct Health {
    Verdict verdict = Verdict::Healthy;
    std::vector<std::string> conditions;
    std::vector<Problem> recent;  // newest first

    bool operator==(const Health&) const = default;
};

constexpr auto json_declare(json::Tag<Verdict>) {
    return json::unit_enum<Verdict>(
        "Verdict", {{Verdict::Healthy, "healthy"}, {Verdict::Warnings, "warnings"}, {Verdict::Errors, "errors"}});
}

constexpr auto json_declare(json::Tag<Severity>) {
    return json::unit_enum<Severity>("Severity", {{Severity::Warning, "warning"}, {Severity::Error, "error"}});
}

constexpr auto json_declare(json::Tag<Problem>) {
    using json::required, json::defaulted;
    return json::record<Problem>("Problem",
                                 required("at", &Problem::at),
                                 required("severity", &Problem::severity),
                                 required("message", &Problem::message),
                                 defaulted("count", &Problem::count));
}

constexpr auto json_declare(json::Tag<Health>) {
    using json::required, json::defaulted;
    return json::record<Health>("Health",
                                required("verdict", &Health::verdict),
                                defaulted("conditions", &Health::conditions),
                                defaulted("recent", &Health::recent));
}

// The debug rendering shown in the command line's message for an unexpected agent reply.
std::string format_health_debug(const Health& health);

}  // namespace qelt_core::status
