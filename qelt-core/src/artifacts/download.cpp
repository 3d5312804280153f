#include "artifacts/download.hpp"

#include <charconv>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "artifacts/file_sink.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "system/fd.hpp"

namespace qelt_core::artifacts {
namespace fs = std::filesystem;
namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "qelt_core::state::download";

// How often the partial file is flushed and its safe length recorded, so that a crash
// loses at most this much of a long transfer.
constexpr auto kCheckpointInterval = std::chrono::seconds(2);
constexpr std::uint64_t kCheckpointMinBytes = 16 << 20;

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
    auto record = parse_resume_record(text.str());
    std::error_code ec;
    const auto size = fs::file_size(partial, ec);
    if (!record || ec || record->url != url || record->length == 0) return {};
    return ResumePoint{std::min<std::uint64_t>(size, record->length), record->validator};
}

Status save_record(const fs::path& path, const ResumeRecord& record) {
    // Not durable on its own: the bytes it vouches for were flushed before it was written.
    return save_file_atomic(path, format_resume_record(record), AtomicWriteFlags{.owner_only = true, .durable = false});
}

}  // namespace

std::string format_resume_record(const ResumeRecord& r) {
    return fmt::format("validator: {}\nurl: {}\nlength: {}\n", r.validator, r.url, r.length);
}

std::optional<ResumeRecord> parse_resume_record(std::string_view text) {
    ResumeRecord r;
    bool has_length = false;
    while (!text.empty()) {
        const auto feed = text.find('\n');
        const std::string_view line = text.substr(0, feed);
        text.remove_prefix(feed == std::string_view::npos ? text.size() : feed + 1);
        const auto colon = line.find(": ");
        if (colon == std::string_view::npos) continue;
        const auto key = line.substr(0, colon);
        const auto value = line.substr(colon + 2);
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

namespace {

// One download, from the partial file it may resume to the rename onto its destination.
// Each step is one member; run() strings them together.
class StreamedDownload {
public:
    StreamedDownload(http::Client client, asio::any_io_executor pool, http::Request request, fs::path dest,
                     DownloadOptions options)
        : client_(std::move(client)),
          pool_(std::move(pool)),
          request_(std::move(request)),
          dest_(std::move(dest)),
          options_(std::move(options)),
          partial_(partial_path(dest_)),
          record_path_(resume_record_path(dest_)),
          url_(request_.url) {}

    asio::awaitable<Status> run() {
        if (auto found = co_await find_resume(); !found) co_return found;
        if (auto sent = co_await send_request(); !sent) co_return sent;
        if (auto opened = co_await open_partial(); !opened) co_return opened;
        if (auto streamed = co_await stream_body(); !streamed) co_return streamed;
        if (auto verified = co_await verify(); !verified) co_return verified;
        co_return co_await commit();
    }

private:
    // The destination's folder exists, and the partial file's kept length is known.
    asio::awaitable<Status> find_resume() {
        auto preparing = run_blocking(pool_, [this]() -> Result<ResumePoint> {
            if (dest_.has_parent_path()) {
                std::error_code ec;
                fs::create_directories(dest_.parent_path(), ec);
                if (ec) return fail(CoreError::io(ec));
            }
            return find_resume_point(partial_, record_path_, url_);
        });
        auto prepared = co_await std::move(preparing);
        if (!prepared) co_return fail(prepared.error());
        resume_ = *prepared;
        co_return Status{};
    }

    // One request, or two when the server will not continue where the partial file ends.
    asio::awaitable<Status> send_request() {
        request_.connect_timeout = options_.connect_timeout;
        request_.stall_timeout = options_.stall_timeout;
        request_.timeout = http::Duration::zero();
        if (options_.cancel) request_.cancel = options_.cancel;
        for (int attempt = 0; attempt < 2 && !reply_; ++attempt) {
            http::Request attempt_request = request_;
            const bool resuming = resume_.offset > 0;
            if (resuming) http::set_resume_range(attempt_request, resume_.offset, resume_.validator);
            auto sending = client_.stream(std::move(attempt_request));
            auto sent = co_await std::move(sending);
            if (!sent) {
                if (sent.error().kind() == ErrorKind::Cancelled) co_await discard_partial();
                co_return fail(sent.error());
            }
            if (resuming && sent->status() == 416) {
                log::info(kLogTarget, "server refused to continue the partial download; starting over",
                          {log::field("url", url_)});
                resume_ = {};
                continue;
            }
            if (auto refused = options_.check_status(*sent)) co_return fail(*refused);
            if (resuming && sent->status() == 206) {
                auto range = sent->headers().get("Content-Range");
                auto parsed = range ? http::parse_content_range(*range) : std::nullopt;
                if (!parsed || parsed->first != resume_.offset) {
                    log::info(kLogTarget,
                              "server sent a range that does not continue the partial download; starting over",
                              {log::field("url", url_)});
                    resume_ = {};
                    continue;
                }
                offset_ = resume_.offset;
                if (parsed->complete_length) total_ = parsed->complete_length;
                else if (auto rest = sent->content_length()) total_ = offset_ + *rest;
            } else {
                if (resuming)
                    log::info(kLogTarget, "server sent the whole file again; starting over", {log::field("url", url_)});
                total_ = sent->content_length();
            }
            reply_.emplace(std::move(*sent));
        }
        if (!reply_)
            co_return fail(CoreError::http(
                HttpError{fmt::format("could not resume or restart the download of {}", url_), {}}));
        name_ = reply_->effective_url().empty() ? url_ : reply_->effective_url();
        co_return Status{};
    }

    // The partial file, cut to the bytes that continue, with the record that vouches for them.
    asio::awaitable<Status> open_partial() {
        if (!options_.expected_sha256 && !total_) {
            // Without a digest the length is the only check, so there is nothing to verify against.
            co_await discard_partial();
            co_return fail(CoreError::message("no Content-Length to verify download size: " + name_));
        }
        if (offset_ > 0) {
            record_ = ResumeRecord{resume_.validator, url_, offset_};
        } else if (auto validator = validator_of(*reply_)) {
            record_ = ResumeRecord{*validator, url_, 0};
        }
        auto opening = run_blocking(pool_, [this]() -> Result<std::shared_ptr<FileSink>> {
            auto opened = FileSink::open(pool_, partial_, offset_, options_.expected_sha256.has_value());
            if (!opened) return opened;
            // A fresh start forgets any earlier record before the first byte lands.
            if (offset_ == 0) {
                if (record_.validator.empty()) remove_quietly(record_path_);
                else if (auto saved = save_record(record_path_, record_); !saved) return fail(saved.error());
            }
            return opened;
        });
        auto opened = co_await std::move(opening);
        if (!opened) {
            // Most often a full disk: what the open left behind vouches for nothing.
            co_await discard_partial();
            co_return fail(opened.error());
        }
        sink_ = std::move(*opened);
        if (offset_ > 0) {
            log::info(kLogTarget, "resuming download", {log::field("url", url_), log::field("offset", offset_)});
            if (auto hashed = co_await sink_->hash_kept_prefix(); !hashed) co_return fail(hashed.error());
        }
        co_return Status{};
    }

    // The body into the partial file, hashed on the way, with progress and checkpoints.
    asio::awaitable<Status> stream_body() {
        bytes_done_ = offset_;
        auto last_checkpoint = std::chrono::steady_clock::now();
        std::uint64_t checkpoint_bytes = bytes_done_;
        // Goes round between the client and the sink, so no piece costs an allocation.
        std::string piece;
        for (;;) {
            if (options_.cancel && options_.cancel->cancelled()) {
                reply_->cancel();
                co_await sink_->close();
                co_await discard_partial();
                co_return fail(CoreError::cancelled());
            }
            auto reading = reply_->next_chunk_into(piece, FileSink::kBatchBytes);
            auto read = co_await std::move(reading);
            if (!read) {
                if (read.error().kind() == ErrorKind::Cancelled) {
                    co_await sink_->close();
                    co_await discard_partial();
                    co_return fail(read.error());
                }
                co_await checkpoint_now();
                co_return fail(read.error());
            }
            if (piece.empty()) break;
            bytes_done_ += piece.size();
            if (auto appended = co_await sink_->append(piece); !appended)
                co_return co_await drop_after_write_failure(appended.error());
            if (options_.progress) options_.progress(DownloadProgress{bytes_done_, total_});
            const auto now = std::chrono::steady_clock::now();
            if (now - last_checkpoint >= kCheckpointInterval && bytes_done_ - checkpoint_bytes >= kCheckpointMinBytes) {
                checkpoint_in_background();
                last_checkpoint = now;
                checkpoint_bytes = bytes_done_;
            }
        }
        if (auto closed = co_await sink_->close(); !closed) co_return co_await drop_after_write_failure(closed.error());
        co_return Status{};
    }

    asio::awaitable<Status> verify() {
        if (options_.expected_sha256) {
            if (sink_->hex_digest() != *options_.expected_sha256) {
                co_await discard_partial();
                co_return fail(CoreError::checksum_mismatch(name_));
            }
        } else if (bytes_done_ != *total_) {
            co_await discard_partial();
            co_return fail(CoreError::size_mismatch(name_, *total_, bytes_done_));
        }
        co_return Status{};
    }

    // One rename puts the verified file in place; the folder's entry is then made durable.
    asio::awaitable<Status> commit() {
        auto committing = run_blocking(pool_, [this]() -> Status {
            std::error_code ec;
            fs::rename(partial_, dest_, ec);
            if (ec) return fail(CoreError::io(ec));
            remove_quietly(record_path_);
            return system::sync_directory(dest_.parent_path());
        });
        co_return co_await std::move(committing);
    }

    asio::awaitable<void> discard_partial() {
        auto discarding = run_blocking(pool_, [this]() -> Status {
            remove_quietly(partial_);
            remove_quietly(record_path_);
            return {};
        });
        co_await std::move(discarding);
    }

    // Keeps the record's length in step with what is safely on disk, while the body goes on.
    void checkpoint_in_background() {
        if (record_.validator.empty()) return;
        sink_->checkpoint([record = record_, path = record_path_](std::uint64_t durable) mutable {
            record.length = durable;
            (void)save_record(path, record);
        });
    }

    // The same, waited for: the transfer broke and the partial file stays for a resume.
    asio::awaitable<void> checkpoint_now() {
        if (record_.validator.empty()) co_return;
        auto synced = co_await sink_->sync();
        if (!synced) co_return;
        record_.length = *synced;
        auto saving = run_blocking(pool_, [this]() -> Status { return save_record(record_path_, record_); });
        co_await std::move(saving);
    }

    // A write that failed (a full disk, most often) leaves the partial file's end in doubt,
    // and its bytes hold space that the disk needs: it goes, with its record, rather than
    // stay as a file that no record can vouch for.
    asio::awaitable<Status> drop_after_write_failure(CoreError error) {
        reply_->cancel();
        co_await sink_->close();
        co_await discard_partial();
        co_return fail(std::move(error));
    }

    http::Client client_;
    asio::any_io_executor pool_;
    http::Request request_;
    fs::path dest_;
    DownloadOptions options_;
    fs::path partial_;
    fs::path record_path_;
    std::string url_;

    ResumePoint resume_;
    std::optional<http::StreamedResponse> reply_;
    std::uint64_t offset_ = 0;
    std::optional<std::uint64_t> total_;
    std::string name_;  // the URL that answered, for the failures
    ResumeRecord record_;
    std::shared_ptr<FileSink> sink_;
    std::uint64_t bytes_done_ = 0;
};

}  // namespace

asio::awaitable<Status> download_to_file(http::Client client, asio::any_io_executor pool, http::Request request,
                                         fs::path dest, DownloadOptions options) {
    StreamedDownload download(std::move(client), std::move(pool), std::move(request), std::move(dest),
                              std::move(options));
    co_return co_await download.run();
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
