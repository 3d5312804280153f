/*
 * Runs a step while standard error is captured in a temporary file, then passes on what was
 * printed. The text is appended to the error if the step failed with a plain message; otherwise it
 * goes to the debug log. One lock is held for the whole step, so captured steps on different
 * threads run one after another.
 */
#include "engines/classifier/litert.hpp"

#include <chrono>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/utf8.hpp"
#include "system/process_id.hpp"
#include "system/stderr_capture.hpp"

namespace qelt_core::engines::classifier {
namespace {

// Recursive: a runtime whose last reference goes inside a captured step stops under a
// capture of its own.
std::recursive_mutex& capture_lock() {
    static std::recursive_mutex lock;
    return lock;
}

std::filesystem::path capture_path() {
    const char* tmp = std::getenv("TMPDIR");
    const std::filesystem::path dir = tmp && *tmp ? tmp : "/tmp";
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // The part of the time below one second: 12.000000345 s after the epoch gives 345. A clock set
    // before the epoch gives 0.
    const auto ns = since_epoch.count() < 0
                        ? 0
                        : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    return dir / litert_capture_file_name(system::current_process_id(), std::uint64_t(ns));
}

std::string trimmed_text(const std::string& bytes) {
    std::string text = utf8_lossy(bytes);
    const auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\f\v");
    return text.substr(first, last - first + 1);
}

}  // namespace

std::string litert_capture_file_name(long pid, std::uint64_t nanoseconds) {
    return fmt::format("quorvane-litert-{}-{}.log", pid, nanoseconds);
}

Status capture_litert_output(std::string_view label, const std::function<Status()>& step) {
    std::lock_guard hold(capture_lock());
    auto capture = system::StderrCapture::begin(capture_path());
    // A capture that cannot start does not stop the work: the step runs uncaptured.
    if (!capture) return step();
    Status result = step();
    const std::string captured = trimmed_text(capture->finish());
    if (captured.empty()) return result;
    // Errors of other kinds are returned unchanged, so callers can still tell them apart by kind.
    if (!result && result.error().kind() == ErrorKind::Message) {
        return fail(CoreError::message(result.error().text() + "\nLiteRT output:\n" + captured));
    }
    log::debug(kLitertTarget, "LiteRT " + std::string(label), {log::field("output", captured)});
    return result;
}

}  // namespace qelt_core::engines::classifier
