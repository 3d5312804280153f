/*
 * Builds the library's error values and renders them as text. A factory sets the kind and just the
 * payload that kind uses, leaving the other fields at their defaults; text() then switches on the
 * kind and reads the same payload back. The two must stay in step: a factory that filled another
 * field than its text() case reads would give an empty or zero detail.
 */
#include "foundation/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace qelt_core {

IoError IoError::from_errno(int errnum) { return IoError{std::error_code(errnum, std::generic_category()), {}}; }

IoError IoError::from_code(std::error_code ec) { return IoError{ec, {}}; }

// Leaves the code at zero and relies on the text being non-empty, since text() takes an empty
// custom as the sign to describe the code.
IoError IoError::other(std::string text) { return IoError{{}, std::move(text)}; }

// Has to be called straight after the failing call, since later library calls may overwrite errno.
IoError IoError::last() { return from_errno(errno); }

std::string IoError::text() const {
    if (!custom.empty()) return custom;
    // The system's own wording, as strerror gives it, so every category reads alike.
    char buffer[256];
    // This is the GNU strerror_r, which returns the message and may leave the buffer unused, so
    // the returned pointer is what gets printed.
    const char* message = strerror_r(code.value(), buffer, sizeof buffer);
    return fmt::format("{} (os error {})", message, code.value());
}

std::string HttpError::chained_text() const {
    std::string out = message;
    for (const auto& cause : causes) {
        // Tests against the text built so far, so a repeated cause is dropped too: message
        // "connect: refused" with causes "refused" and "timeout" gives "connect: refused:
        // timeout".
        if (cause.empty() || out.find(cause) != std::string::npos) continue;
        out += ": ";
        out += cause;
    }
    return out;
}

CoreError CoreError::io(IoError e) {
    CoreError err(ErrorKind::Io);
    err.io_ = std::move(e);
    return err;
}

CoreError CoreError::http(HttpError e) {
    CoreError err(ErrorKind::Http);
    err.http_ = std::move(e);
    return err;
}

CoreError CoreError::json(json::JsonError e) {
    CoreError err(ErrorKind::Json);
    err.json_ = std::move(e);
    return err;
}


// Stamps out one factory for each kind whose whole payload is a string kept in detail_.
#define QELT_STRING_KIND(fn, Kind)                 \
    CoreError CoreError::fn(std::string text) {    \
        CoreError err(ErrorKind::Kind);            \
        err.detail_ = std::move(text);             \
        return err;                                \
    }

QELT_STRING_KIND(checksum_mismatch, ChecksumMismatch)
QELT_STRING_KIND(zenoh, Zenoh)
QELT_STRING_KIND(invalid_command, InvalidCommand)
QELT_STRING_KIND(onboarding, Onboarding)
QELT_STRING_KIND(unsupported_session_schema, UnsupportedSessionSchema)
QELT_STRING_KIND(unsupported, Unsupported)
QELT_STRING_KIND(artifact_store, ArtifactStore)
QELT_STRING_KIND(platform_artifact_missing, PlatformArtifactMissing)
QELT_STRING_KIND(message, Message)
#undef QELT_STRING_KIND

CoreError CoreError::size_mismatch(std::string name, std::uint64_t expected, std::uint64_t got) {
    CoreError err(ErrorKind::SizeMismatch);
    err.detail_ = std::move(name);
    err.expected_ = expected;
    err.got_ = got;
    return err;
}

CoreError CoreError::cancelled() { return CoreError(ErrorKind::Cancelled); }

CoreError CoreError::not_onboarded() { return CoreError(ErrorKind::NotOnboarded); }

CoreError CoreError::control_api(std::uint16_t status, std::string body) {
    CoreError err(ErrorKind::ControlApi);
    err.status_ = status;
    err.detail_ = std::move(body);
    return err;
}

std::string CoreError::text() const {
    switch (kind_) {
        case ErrorKind::Io: return "io: " + io_.text();
        case ErrorKind::Http: return "http: " + http_.chained_text();
        case ErrorKind::Json: return "json: " + json_.text();
        case ErrorKind::ChecksumMismatch: return "checksum mismatch for " + detail_;
        case ErrorKind::SizeMismatch:
            return fmt::format("size mismatch for {}: expected {}, got {}", detail_, expected_, got_);
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::ControlApi: return fmt::format("control api: {} {}", status_, detail_);
        case ErrorKind::Zenoh: return "zenoh: " + detail_;
        case ErrorKind::InvalidCommand: return "invalid command: " + detail_;
        case ErrorKind::Onboarding: return "onboarding: " + detail_;
        case ErrorKind::UnsupportedSessionSchema: return "unsupported session schema: " + detail_;
        case ErrorKind::NotOnboarded: return "not onboarded";
        case ErrorKind::Unsupported: return "unsupported on this platform: " + detail_;
        // Both kinds read the same to users; only kind() tells them apart.
        case ErrorKind::ArtifactStore:
        case ErrorKind::PlatformArtifactMissing: return "artifact store: " + detail_;
        case ErrorKind::Message: return detail_;
    }
    // Reached only by a kind_ outside the enumerators.
    return detail_;
}

}  // namespace qelt_core
