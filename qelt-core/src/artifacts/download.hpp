#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>

#include "foundation/error.hpp"
#include "transport/http/client.hpp"

namespace qelt_core::artifacts {

namespace http = qelt_core::transport::http;

struct DownloadProgress {
    std::uint64_t bytes_done = 0;             // bytes of the file received so far
    std::optional<std::uint64_t> total_bytes;  // the announced length of the whole file
    bool operator==(const DownloadProgress&) const = default;
};

// Receives one progress record per piece of the body, on the downloading coroutine's
// executor. It must not block: a slow consumer loses records instead of slowing the transfer.
using ProgressSink = std::function<void(const DownloadProgress&)>;

using ProgressChannel = boost::asio::experimental::channel<void(boost::system::error_code, DownloadProgress)>;

// A sink that offers each record to the channel without waiting and drops it when the
// channel is full or closed. The channel must live on the downloading coroutine's executor.
ProgressSink offer_to(std::shared_ptr<ProgressChannel> channel);

// Judges a reply's status before its body is read: the failure for a refused one.
using StatusCheck = std::function<std::optional<CoreError>(const http::StreamedResponse&)>;

// The default check: a status of 400 to 599 is an Http failure naming the URL.
std::optional<CoreError> refuse_error_status(const http::StreamedResponse& reply);

struct DownloadOptions {
    // 64 lowercase hexadecimal characters. With a digest the file must match it; without
    // one its length must equal the announced Content-Length, which must be present.
    std::optional<std::string> expected_sha256;
    ProgressSink progress;
    std::optional<http::CancelHandle> cancel;
    StatusCheck check_status = refuse_error_status;
    // There is no limit on the whole transfer, so a large file on a slow link finishes;
    // a connection that cannot be made, or that moves no byte for this long, fails.
    http::Duration connect_timeout = std::chrono::seconds(30);
    http::Duration stall_timeout = std::chrono::seconds(60);
};

// Where a download to `dest` streams before it is verified: the destination's own name
// with ".part" appended, so that no two destinations ever share one.
std::filesystem::path partial_path(const std::filesystem::path& dest);

// Beside the partial file: the validator (ETag, else Last-Modified) of the reply that
// delivered its first bytes, the URL, and how many of its bytes are safely on disk.
std::filesystem::path resume_record_path(const std::filesystem::path& dest);

// The record's content: "validator: {}\nurl: {}\nlength: {}\n". A record missing any of the
// three, or with a length that is not a plain decimal, reads as none (the download starts over).
struct ResumeRecord {
    std::string validator;
    std::string url;
    std::uint64_t length = 0;
};
std::string format_resume_record(const ResumeRecord& record);
std::optional<ResumeRecord> parse_resume_record(std::string_view text);

// Downloads `request` (a GET, already carrying whatever credential it needs) into `dest`.
//
// The body streams into the partial file while it is hashed; only a complete, verified
// file is moved onto `dest`, by one rename, so `dest` is either the old file or the new one.
// An interrupted download (a cut connection, a stall, a crash) leaves the partial file and
// its resume record, and the next download to the same destination from the same URL asks
// only for the rest with a Range request guarded by If-Range; a server that answers with
// the whole body (200), or with a range that does not fit, makes it start over. The kept
// bytes are hashed again before the transfer goes on, so the digest covers the whole file.
//
// Failures: the request's own (Http, or what `check_status` returns); Http for a broken
// body (the partial file stays for a resume); Io for the file system (a failed write, on a
// full disk say, removes the partial file and its record); Cancelled (the partial file is
// removed); ChecksumMismatch, SizeMismatch and "no Content-Length to
// verify download size: {}" (the partial file is removed). File work runs on `pool`.
boost::asio::awaitable<Status> download_to_file(http::Client client, boost::asio::any_io_executor pool,
                                                http::Request request, std::filesystem::path dest,
                                                DownloadOptions options = {});

// GET `url` into `dest` with download_to_file, refusing statuses 400 to 599.
boost::asio::awaitable<Status> fetch_url_to_file(http::Client client, boost::asio::any_io_executor pool,
                                                 std::string url, std::optional<std::string> expected_sha256,
                                                 std::filesystem::path dest);

}  // namespace qelt_core::artifacts
