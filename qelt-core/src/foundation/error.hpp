#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <vector>

#include "foundation/json_error.hpp"

namespace qelt_core {

// An operating-system I/O failure. Its text is the system's message followed by
// " (os error N)"; a failure that is not an errno (an early end of a stream, say)
// carries its own sentence instead.
struct IoError {
    std::error_code code;
    std::string custom;

    static IoError from_errno(int errnum);
    static IoError from_code(std::error_code ec);
    static IoError other(std::string text);
    static IoError last();  // from the current errno

    std::string text() const;
    bool operator==(const IoError&) const = default;
};

// An HTTP client failure with the chain of its underlying causes, nearest first.
struct HttpError {
    std::string message;
    std::vector<std::string> causes;

    // The message with every cause that it does not already contain appended after ": ".
    std::string chained_text() const;
    bool operator==(const HttpError&) const = default;
};

enum class ErrorKind : std::uint8_t {
    Io,
    Http,
    Json,
    ChecksumMismatch,
    SizeMismatch,
    Cancelled,
    ControlApi,
    Zenoh,
    InvalidCommand,
    Onboarding,
    UnsupportedSessionSchema,
    NotOnboarded,
    Unsupported,
    ArtifactStore,
    PlatformArtifactMissing,
    Message,
};

// The one error type of the core library. Failures are values: every fallible operation
// returns Result<T>, and the text() is what users, logs and the bus see.
class CoreError {
public:
    static CoreError io(IoError e);
    static CoreError io(std::error_code ec) { return io(IoError::from_code(ec)); }
    static CoreError io_errno(int errnum) { return io(IoError::from_errno(errnum)); }
    static CoreError http(HttpError e);
    static CoreError json(json::JsonError e);
    static CoreError checksum_mismatch(std::string name);
    static CoreError size_mismatch(std::string name, std::uint64_t expected, std::uint64_t got);
    static CoreError cancelled();
    static CoreError control_api(std::uint16_t status, std::string body);
    static CoreError zenoh(std::string text);
    static CoreError invalid_command(std::string text);
    static CoreError onboarding(std::string text);
    static CoreError unsupported_session_schema(std::string schema);
    static CoreError not_onboarded();
    static CoreError unsupported(std::string text);
    static CoreError artifact_store(std::string text);
    static CoreError platform_artifact_missing(std::string text);
    static CoreError message(std::string text);

    ErrorKind kind() const { return kind_; }
    std::string text() const;

    // Payload access; each is meaningful only for its kinds.
    const IoError& io_error() const { return io_; }
    const HttpError& http_error() const { return http_; }
    const json::JsonError& json_error() const { return json_; }
    std::uint16_t status() const { return status_; }          // ControlApi
    const std::string& detail() const { return detail_; }     // string kinds; ControlApi body
    std::uint64_t expected() const { return expected_; }      // SizeMismatch
    std::uint64_t got() const { return got_; }                // SizeMismatch

    bool operator==(const CoreError&) const = default;

private:
    explicit CoreError(ErrorKind kind) : kind_(kind) {}

    ErrorKind kind_;
    std::uint16_t status_ = 0;
    std::uint64_t expected_ = 0;
    std::uint64_t got_ = 0;
    std::string detail_;
    IoError io_;
    HttpError http_;
    json::JsonError json_;
};

template <typename T>
using Result = std::expected<T, CoreError>;

using Status = Result<void>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

}  // namespace qelt_core
