#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"

namespace qelt_core::artifacts {

// Streams a download into a file on the blocking pool: each batch of about a megabyte is
// hashed (when a digest is wanted) and written by two workers at once, so that receiving,
// hashing and writing overlap. Batches are handed over, not copied, and their buffers come
// back for the next ones. The caller waits only while more than a few megabytes are still
// in flight. Awaited operations must not overlap.
class FileSink {
public:
    // The size the sink hands its batches over at: a reader that gathers pieces this large
    // passes them on without a copy.
    static constexpr std::size_t kBatchBytes = 1 << 20;

    // Opens `path` keeping its first `keep_bytes` (the file is cut to that length; 0 starts
    // an empty file) and positions the writer after them.
    static Result<std::shared_ptr<FileSink>> open(boost::asio::any_io_executor pool, const std::filesystem::path& path,
                                                  std::uint64_t keep_bytes, bool hashing);
    ~FileSink();

    // Feeds the kept bytes to the digest (after a resumed start); on the blocking pool.
    boost::asio::awaitable<Status> hash_kept_prefix();

    // Takes the bytes of `piece` and leaves it empty, holding a spent buffer to receive the
    // next piece into when one is free. A write that failed before is returned here.
    boost::asio::awaitable<Status> append(std::string& piece);

    // Makes what was appended so far durable behind the caller's back: once it is written and
    // flushed, `on_durable` runs on the pool with the length the file now holds for certain.
    // Nothing runs when a write or the flush fails (the next append, sync or close says so).
    void checkpoint(std::function<void(std::uint64_t)> on_durable);

    // Waits until everything queued is written and flushes it to disk. Returns the number of
    // bytes the file now holds for certain.
    boost::asio::awaitable<Result<std::uint64_t>> sync();

    // sync(), then closes the file; the digest is ready afterwards.
    boost::asio::awaitable<Status> close();

    // The digest of everything written (after close()); empty when not hashing.
    const std::string& hex_digest() const;

    std::uint64_t bytes_queued() const;  // kept bytes plus every appended piece

    struct Impl;

private:
    explicit FileSink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace qelt_core::artifacts
