#include "artifacts/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "artifacts/file_sink.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"

namespace qelt_core::artifacts {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "qelt_core::state::download";

// How often the partial file is flushed and its safe length recorded, so that a crash
// loses at most this much of a long transfer.
constexpr auto kCheckpointInterval = std::chrono::seconds(2);
constexpr std::uint64_t kCheckpointMinBytes = 16 << 20;

struct ResumeRecord {
    std::string validator;
    std::string url;
    std::uint64_t length = 0;
};

std::string format_record(const ResumeRecord& r) {
    return fmt::format("validator: {}\nurl: {}\nlength: {}\n", r.validator, r.url, r.length);
}

std::optional<ResumeRecord> parse_record(const std::string& text) {
    ResumeRecord r;
    bool has_length = false;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(": ");
        if (colon == std::string::npos) continue;
        auto key = line.substr(0, colon);
        auto value = line.substr(colon + 2);
        if (key == "validator") r.validator = value;
        if (key == "url") r.url = value;
        if (key == "length") {
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), r.length);
            has_length = ec == std::errc() && end == value.data() + value.size();
        }
    }
    if (r.validator.empty() || r.url.empty() || !has_length) return std::nullopt;
    return r;
}

// If-Range needs a strong validator: an ETag that is not weak, else the Last-Modified date.
std::optional<std::string> validator_of(const http::StreamedResponse& reply) {
    if (auto etag = reply.headers().get("ETag"); etag && !etag->empty() && !etag->starts_with("W/"))
        return std::string(*etag);
    if (auto modified = reply.headers().get("Last-Modified"); modified && !modified->empty())
        return std::string(*modified);
    return std::nullopt;
}

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove(p, ignored);
}

Status sync_directory(const fs::path& dir) {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(CoreError::io(IoError::last()));
    const int rc = ::fsync(fd);
    const IoError err = IoError::last();
    ::close(fd);
    if (rc != 0) return fail(CoreError::io(err));
    return {};
}

// Where a resume can start: the kept length, when the record matches this URL and the
// partial file still holds that many bytes.
struct ResumePoint {
    std::uint64_t offset = 0;
    std::string validator;
};

ResumePoint find_resume_point(const fs::path& partial, const fs::path& record_path, const std::string& url) {
    std::ifstream in(record_path, std::ios::binary);
    if (!in) return {};
    std::stringstream text;
    text << in.rdbuf();
    auto record = parse_record(text.str());
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    if (!record || ec || record->url != url || record->length == 0) return {};
    return ResumePoint{std::min<std::uint64_t>(size, record->length), record->validator};
}

Status save_record(const fs::path& path, const ResumeRecord& record) {
    // Not durable on its own: the bytes it vouches for were flushed before it was written.
    return save_file_atomic(path, format_record(record), AtomicWriteFlags{.owner_only = false, .durable = false});
}

}  // namespace

ProgressSink offer_to(std::shared_ptr<ProgressChannel> channel) {
    return [channel = std::move(channel)](const DownloadProgress& p) {
        channel->try_send(boost::system::error_code{}, p);
    };
}

std::optional<CoreError> refuse_error_status(const http::StreamedResponse& reply) {
    return http::status_error(reply.status(), reply.effective_url());
}

fs::path partial_path(const fs::path& dest) {
    fs::path p = dest;
    p += ".part";
    return p;
}

fs::path resume_record_path(const fs::path& dest) {
    fs::path p = dest;
    p += ".part.resume";
    return p;
}

asio::awaitable<Status> download_to_file(http::Client client, asio::any_io_executor pool, http::Request request,
                                         fs::path dest, DownloadOptions options) {
    const fs::path partial = partial_path(dest);
    const fs::path record_path = resume_record_path(dest);
    const std::string request_url = request.url;

    auto discard_partial = [&]() -> asio::awaitable<void> {
        co_await run_blocking(pool, [&]() -> Status {
            remove_quietly(partial);
            remove_quietly(record_path);
            return {};
        });
    };

    auto prepared = co_await run_blocking(pool, [&]() -> Result<ResumePoint> {
        if (dest.has_parent_path()) {
            std::error_code ec;
            fs::create_directories(dest.parent_path(), ec);
            if (ec) return fail(CoreError::io(ec));
        }
        return find_resume_point(partial, record_path, request_url);
    });
    if (!prepared) co_return fail(prepared.error());
    ResumePoint resume = *prepared;

    request.connect_timeout = options.connect_timeout;
    request.stall_timeout = options.stall_timeout;
    request.timeout = http::Duration::zero();
    if (options.cancel) request.cancel = options.cancel;

    // One request, or two when the server will not continue where the partial file ends.
    std::optional<http::StreamedResponse> reply;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> total;
    for (int attempt = 0; attempt < 2 && !reply; ++attempt) {
        http::Request attempt_request = request;
        const bool resuming = resume.offset > 0;
        if (resuming) http::set_resume_range(attempt_request, resume.offset, resume.validator);
        auto sent = co_await client.stream(std::move(attempt_request));
        if (!sent) {
            if (sent.error().kind() == ErrorKind::Cancelled) co_await discard_partial();
            co_return fail(sent.error());
        }
        if (resuming && sent->status() == 416) {
            log::info(kLogTarget, "server refused to continue the partial download; starting over",
                      {log::field("url", request_url)});
            resume = {};
            continue;
        }
        if (auto refused = options.check_status(*sent)) co_return fail(*refused);
        if (resuming && sent->status() == 206) {
            auto range = sent->headers().get("Content-Range");
            auto parsed = range ? http::parse_content_range(*range) : std::nullopt;
            if (!parsed || parsed->first != resume.offset) {
                log::info(kLogTarget, "server sent a range that does not continue the partial download; starting over",
                          {log::field("url", request_url)});
                resume = {};
                continue;
            }
            offset = resume.offset;
            if (parsed->complete_length) total = parsed->complete_length;
            else if (auto rest = sent->content_length()) total = offset + *rest;
        } else {
            if (resuming)
                log::info(kLogTarget, "server sent the whole file again; starting over", {log::field("url", request_url)});
            total = sent->content_length();
        }
        reply.emplace(std::move(*sent));
    }
    if (!reply) co_return fail(CoreError::http(HttpError{
        fmt::format("could not resume or restart the download of {}", request_url), {}}));

    const std::string name = reply->effective_url().empty() ? request_url : reply->effective_url();
    if (!options.expected_sha256 && !total) {
        // Without a digest the length is the only check, so there is nothing to verify against.
        co_await discard_partial();
        co_return fail(CoreError::message("no Content-Length to verify download size: " + name));
    }

    ResumeRecord record;
    if (offset > 0) {
        record = ResumeRecord{resume.validator, request_url, offset};
    } else if (auto validator = validator_of(*reply)) {
        record = ResumeRecord{*validator, request_url, 0};
    }
    auto sink = co_await run_blocking(pool, [&]() -> Result<std::shared_ptr<FileSink>> {
        auto opened = FileSink::open(pool, partial, offset, options.expected_sha256.has_value());
        if (!opened) return opened;
        // A fresh start forgets any earlier record before the first byte lands.
        if (offset == 0) {
            if (record.validator.empty()) remove_quietly(record_path);
            else if (auto saved = save_record(record_path, record); !saved) return fail(saved.error());
        }
        return opened;
    });
    if (!sink) {
        // Most often a full disk: what the open left behind vouches for nothing.
        co_await discard_partial();
        co_return fail(sink.error());
    }
    if (offset > 0) {
        log::info(kLogTarget, "resuming download", {log::field("url", request_url), log::field("offset", offset)});
        if (auto hashed = co_await (*sink)->hash_kept_prefix(); !hashed) co_return fail(hashed.error());
    }

    // Keeps the record's length in step with what is safely on disk.
    auto checkpoint = [&]() -> asio::awaitable<void> {
        if (record.validator.empty()) co_return;
        auto synced = co_await (*sink)->sync();
        if (!synced) co_return;
        record.length = *synced;
        co_await run_blocking(pool, [&]() -> Status { return save_record(record_path, record); });
    };

    // A write that failed (a full disk, most often) leaves the partial file's end in doubt,
    // and its bytes hold space that the disk needs: it goes, with its record, rather than
    // stay as a file that no record can vouch for.
    auto drop_after_write_failure = [&](CoreError error) -> asio::awaitable<Status> {
        reply->cancel();
        co_await (*sink)->close();
        co_await discard_partial();
        co_return fail(std::move(error));
    };

    std::uint64_t bytes_done = offset;
    auto last_checkpoint = std::chrono::steady_clock::now();
    std::uint64_t checkpoint_bytes = bytes_done;
    for (;;) {
        if (options.cancel && options.cancel->cancelled()) {
            reply->cancel();
            co_await (*sink)->close();
            co_await discard_partial();
            co_return fail(CoreError::cancelled());
        }
        auto chunk = co_await reply->next_chunk();
        if (!chunk) {
            if (chunk.error().kind() == ErrorKind::Cancelled) {
                co_await (*sink)->close();
                co_await discard_partial();
                co_return fail(chunk.error());
            }
            co_await checkpoint();
            co_return fail(chunk.error());
        }
        if (chunk->empty()) break;
        bytes_done += chunk->size();
        if (auto appended = co_await (*sink)->append(std::move(*chunk)); !appended) {
            co_return co_await drop_after_write_failure(appended.error());
        }
        if (options.progress) options.progress(DownloadProgress{bytes_done, total});
        const auto now = std::chrono::steady_clock::now();
        if (now - last_checkpoint >= kCheckpointInterval && bytes_done - checkpoint_bytes >= kCheckpointMinBytes) {
            co_await checkpoint();
            last_checkpoint = now;
            checkpoint_bytes = bytes_done;
        }
    }
    if (auto closed = co_await (*sink)->close(); !closed) co_return co_await drop_after_write_failure(closed.error());

    if (options.expected_sha256) {
        if ((*sink)->hex_digest() != *options.expected_sha256) {
            co_await discard_partial();
            co_return fail(CoreError::checksum_mismatch(name));
        }
    } else if (bytes_done != *total) {
        co_await discard_partial();
        co_return fail(CoreError::size_mismatch(name, *total, bytes_done));
    }

    co_return co_await run_blocking(pool, [&]() -> Status {
        std::error_code ec;
        fs::rename(partial, dest, ec);
        if (ec) return fail(CoreError::io(ec));
        remove_quietly(record_path);
        return sync_directory(dest.parent_path());
    });
}

asio::awaitable<Status> fetch_url_to_file(http::Client client, asio::any_io_executor pool, std::string url,
                                          std::optional<std::string> expected_sha256, fs::path dest) {
    DownloadOptions options;
    options.expected_sha256 = std::move(expected_sha256);
    http::Request request("GET", std::move(url));
    co_return co_await download_to_file(std::move(client), pool, std::move(request), std::move(dest),
                                        std::move(options));
}

}  // namespace qelt_core::artifacts
