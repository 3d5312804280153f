#include "engines/tool_run.hpp"

#include "foundation/utf8.hpp"

namespace qelt_core::engines {

namespace {
// Far more than any device list; a runaway tool is cut off rather than read into memory.
constexpr std::size_t kMaxToolOutput = 4 * 1024 * 1024;
}  // namespace

std::optional<std::string> run_with_timeout(system::ProcessSpec spec, std::chrono::milliseconds limit) {
    spec.stderr_to = system::Redirect::null();
    auto ran = system::run_captured(std::move(spec), limit, kMaxToolOutput);
    if (!ran || ran->timed_out || !ran->status.success()) return std::nullopt;
    if (ran->output.size() >= kMaxToolOutput || !is_valid_utf8(ran->output)) return std::nullopt;
    return std::move(ran->output);
}

}  // namespace qelt_core::engines
