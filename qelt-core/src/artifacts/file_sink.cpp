#include "artifacts/file_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "crypto/sha256.hpp"
#include "foundation/blocking.hpp"

namespace qelt_core::artifacts {
namespace asio = boost::asio;

namespace {

// Pieces from the network are small; batching them keeps the number of hand-overs and
// system calls low.
constexpr std::size_t kBatchBytes = 1 << 20;
// Bytes queued for the workers (each batch counts once per worker) before append() waits.
constexpr std::size_t kMaxInFlight = 32 << 20;

}  // namespace

struct FileSink::Impl : std::enable_shared_from_this<FileSink::Impl> {
    explicit Impl(asio::any_io_executor p) : pool(p), hash_strand(asio::make_strand(p)), write_strand(asio::make_strand(p)) {}
    ~Impl() {
        if (fd >= 0) ::close(fd);
    }

    asio::any_io_executor pool;
    asio::strand<asio::any_io_executor> hash_strand;
    asio::strand<asio::any_io_executor> write_strand;
    int fd = -1;
    std::uint64_t kept = 0;
    std::uint64_t queued = 0;     // bytes handed to append() and kept, in total
    std::uint64_t write_pos = 0;  // touched by the write worker only
    std::unique_ptr<crypto::Sha256> sha;  // touched by the hash worker only, or after everything drained
    std::string digest;
    std::string batch;

    std::mutex mutex;
    std::size_t in_flight = 0;
    std::optional<IoError> error;
    std::optional<asio::any_completion_handler<void()>> waiter;
    asio::any_io_executor waiter_executor;
    std::size_t waiter_threshold = 0;

    void finished(std::size_t bytes, std::optional<IoError> failure = std::nullopt) {
        std::optional<asio::any_completion_handler<void()>> wake;
        asio::any_io_executor ex;
        {
            std::lock_guard lock(mutex);
            in_flight -= bytes;
            if (failure && !error) error = std::move(failure);
            if (waiter && (in_flight <= waiter_threshold || error)) {
                wake = std::move(waiter);
                waiter.reset();
                ex = waiter_executor;
            }
        }
        if (wake) asio::post(ex, std::move(*wake));
    }

    // Completes once no more than `threshold` bytes are in flight, or a write failed.
    asio::awaitable<void> wait_until_at_most(std::size_t threshold) {
        co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
            [this](auto handler, std::size_t limit) {
                auto ex = asio::get_associated_executor(handler, pool);
                std::unique_lock lock(mutex);
                if (in_flight <= limit || error) {
                    lock.unlock();
                    asio::post(ex, std::move(handler));
                    return;
                }
                waiter.emplace(std::move(handler));
                waiter_executor = ex;
                waiter_threshold = limit;
            },
            asio::use_awaitable, threshold);
    }

    void dispatch_batch() {
        if (batch.empty()) return;
        auto piece = std::make_shared<const std::string>(std::exchange(batch, {}));
        batch.reserve(kBatchBytes + (64 << 10));
        const std::size_t size = piece->size();
        {
            std::lock_guard lock(mutex);
            in_flight += sha ? 2 * size : size;
        }
        auto self = shared_from_this();
        if (sha) {
            asio::post(hash_strand, [self, piece] {
                self->sha->update(piece->data(), piece->size());
                self->finished(piece->size());
            });
        }
        asio::post(write_strand, [self, piece] {
            bool failed_before;
            {
                std::lock_guard lock(self->mutex);
                failed_before = self->error.has_value();
            }
            // A failed write ends the file; what follows is dropped.
            if (failed_before) return self->finished(piece->size());
            const char* p = piece->data();
            std::size_t left = piece->size();
            while (left > 0) {
                ssize_t n = ::pwrite(self->fd, p, left, static_cast<off_t>(self->write_pos));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return self->finished(piece->size(), IoError::last());
                if (n == 0) return self->finished(piece->size(), IoError::from_errno(ENOSPC));
                p += n;
                left -= static_cast<std::size_t>(n);
                self->write_pos += static_cast<std::uint64_t>(n);
            }
            self->finished(piece->size());
        });
    }

    Status current_error() {
        std::lock_guard lock(mutex);
        if (error) return fail(CoreError::io(*error));
        return {};
    }
};

Result<std::shared_ptr<FileSink>> FileSink::open(asio::any_io_executor pool, const std::filesystem::path& path,
                                                 std::uint64_t keep_bytes, bool hashing) {
    auto impl = std::make_shared<Impl>(pool);
    impl->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (keep_bytes == 0 ? O_TRUNC : 0), 0666);
    if (impl->fd < 0) return fail(CoreError::io(IoError::last()));
    if (keep_bytes > 0 && ::ftruncate(impl->fd, static_cast<off_t>(keep_bytes)) != 0)
        return fail(CoreError::io(IoError::last()));
    impl->kept = impl->queued = impl->write_pos = keep_bytes;
    if (hashing) impl->sha = std::make_unique<crypto::Sha256>();
    impl->batch.reserve(kBatchBytes + (64 << 10));
    return std::shared_ptr<FileSink>(new FileSink(std::move(impl)));
}

FileSink::~FileSink() = default;

asio::awaitable<Status> FileSink::hash_kept_prefix() {
    auto impl = impl_;
    if (!impl->sha || impl->kept == 0) co_return Status{};
    const std::string path = "/proc/self/fd/" + std::to_string(impl->fd);
    // Built apart from the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
    auto hashing = run_blocking(impl->pool, [impl, path]() -> Status {
        // The writer's descriptor is write-only; read the same file through a new one.
        int in = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return fail(CoreError::io(IoError::last()));
        std::vector<char> buffer(kBatchBytes);
        std::uint64_t offset = 0;
        while (offset < impl->kept) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), impl->kept - offset));
            ssize_t n = ::pread(in, buffer.data(), want, static_cast<off_t>(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                auto err = n < 0 ? IoError::last() : IoError::other("partial file shorter than expected");
                ::close(in);
                return fail(CoreError::io(err));
            }
            impl->sha->update(buffer.data(), static_cast<std::size_t>(n));
            offset += static_cast<std::uint64_t>(n);
        }
        ::close(in);
        return {};
    });
    co_return co_await std::move(hashing);
}

asio::awaitable<Status> FileSink::append(std::string piece) {
    if (auto err = impl_->current_error(); !err) co_return err;
    impl_->queued += piece.size();
    if (impl_->batch.empty() && piece.size() >= kBatchBytes) {
        impl_->batch = std::move(piece);
    } else {
        impl_->batch += piece;
    }
    if (impl_->batch.size() >= kBatchBytes) {
        impl_->dispatch_batch();
        co_await impl_->wait_until_at_most(kMaxInFlight);
    }
    co_return impl_->current_error();
}

asio::awaitable<Result<std::uint64_t>> FileSink::sync() {
    auto impl = impl_;
    impl->dispatch_batch();
    co_await impl->wait_until_at_most(0);
    if (auto err = impl->current_error(); !err) co_return fail(err.error());
    // Nothing is in flight, so the writer is idle and its position settled.
    const std::uint64_t length = impl->write_pos;
    auto flushing = run_blocking(impl->pool, [impl]() -> Status {
        if (::fdatasync(impl->fd) != 0) return fail(CoreError::io(IoError::last()));
        return {};
    });
    auto synced = co_await std::move(flushing);
    if (!synced) co_return fail(synced.error());
    co_return length;
}

asio::awaitable<Status> FileSink::close() {
    auto synced = co_await sync();
    if (!synced) co_return fail(synced.error());
    const int fd = std::exchange(impl_->fd, -1);
    if (::close(fd) != 0) co_return fail(CoreError::io(IoError::last()));
    if (impl_->sha) impl_->digest = impl_->sha->finish_hex();
    co_return Status{};
}

const std::string& FileSink::hex_digest() const { return impl_->digest; }

std::uint64_t FileSink::bytes_queued() const { return impl_->queued; }

}  // namespace qelt_core::artifacts
