#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "foundation/error.hpp"
#include "foundation/paths.hpp"
#include "transport/http/client.hpp"

// Checking for a newer release and staging it beside the installed executable: the one
// staging path of the agent, used by the reconciler's update job and by the installation
// lifecycle alike. Committing the staged executable is update/commit's.
namespace qelt_core::update {

inline constexpr std::string_view kStageTarget = "qelt_core::daemon::reconciler";

// "quorvane-qelt-linux-x64-headless.tar.gz" or "quorvane-qelt-linux-x64-desktop.AppImage".
std::string release_asset_name(bool headless);

// "{release base}/v{version}/{asset}" and "{release base}/v{version}/checksums.txt", the base
// from QELT_RELEASE_BASE (else the built-in release store) without trailing "/".
std::string release_asset_url(std::string_view version, bool headless);
std::string checksum_list_url(std::string_view version);

// A release version as this agent accepts one from outside: digits "." digits "." digits and
// nothing else, so the text can go into URLs, paths and the journal as it is.
bool is_release_version(std::string_view version);

// The asset's SHA-256 in lower case from a checksum list: the first line whose last field
// (leading "*" and then leading "./" removed) is the asset name and whose first field is 64
// hexadecimal digits.
std::optional<std::string> find_asset_checksum(std::string_view list, std::string_view asset_name);

// Blocking: the first regular file named "quorvane" (in any directory of the archive) is
// written to `staged`, replacing what is there. A name ending in ".zip" (any case) is read as
// a zip, anything else as a gzip-compressed tar. "no quorvane binary in the update archive"
// when there is none; "zip open: {}" / "zip entry: {}" for an unreadable zip; Io otherwise.
Status unpack_update_package(const std::filesystem::path& package, const std::filesystem::path& staged);

// Blocking: makes `staged` executable (0755), runs it with "--version" and
// APPIMAGE_EXTRACT_AND_RUN=1, and accepts it only when it exits 0 within `limit` and its
// standard output holds `version`. Otherwise the file is removed and the error is "staged
// binary failed verification (reported: {})" with the trimmed output.
Status verify_staged_binary(const std::filesystem::path& staged, std::string_view version,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));

// Blocking: unpack, remove the package whatever happened, then verify.
Status stage_update(const std::filesystem::path& package, const std::filesystem::path& staged, std::string_view version);

struct StageRequest {
    Root root;
    control::SharedControlClient control;  // the version check
    transport::http::Client fetch_client;   // the checksum list and the asset
    boost::asio::any_io_executor pool;      // blocking work
    bool headless = true;
};

// The whole job: none when no newer version exists; else the staged version once the asset
// is downloaded with its checksum, unpacked (headless), verified and the pending journal
// written. Refuses a version that was rolled back on this device and one that is not
// digits.digits.digits.
boost::asio::awaitable<Result<std::optional<std::string>>> check_and_stage_update(StageRequest request);

}  // namespace qelt_core::update
