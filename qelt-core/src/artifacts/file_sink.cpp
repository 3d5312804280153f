#include "artifacts/file_sink.hpp"

#include <atomic>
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
#include "system/fd.hpp"

namespace qelt_core::artifacts {
namespace asio = boost::asio;

namespace {

// Bytes queued for the workers (each batch counts once per worker) before append() waits.
constexpr std::size_t kMaxInFlight = 32 << 20;
// Spent batch buffers kept for the pieces to come; a few cover the turn-round of the workers.
constexpr std::size_t kSpareBuffers = 4;
// A checkpoint waiting in the write queue counts as this much in flight, so that sync()
// and close() wait for it too.
constexpr std::size_t kCheckpointToken = 1;

// One batch on its way through the workers; its buffer comes back when the last is done.
struct Batch {
    std::string bytes;
    std::atomic<int> holders{0};
};

}  // namespace

struct FileSink::Impl : std::enable_shared_from_this<FileSink::Impl> {
    Impl(asio::any_io_executor p, std::filesystem::path file)
        : pool(p), path(std::move(file)), hash_strand(asio::make_strand(p)), write_strand(asio::make_strand(p)) {}

    asio::any_io_executor pool;
    std::filesystem::path path;
    asio::strand<asio::any_io_executor> hash_strand;
    asio::strand<asio::any_io_executor> write_strand;
    system::UniqueFd fd;
    std::uint64_t kept = 0;
    std::uint64_t queued = 0;     // bytes handed to append() and kept, in total
    std::uint64_t write_pos = 0;  // touched by the write worker only
    std::unique_ptr<crypto::Sha256> sha;  // touched by the hash worker only, or after everything drained
    std::string digest;
    std::string current;  // the batch being gathered

    std::mutex mutex;
    std::size_t in_flight = 0;
    std::optional<CoreError> error;
    std::vector<std::string> spares;
    std::optional<asio::any_completion_handler<void()>> waiter;
    asio::any_io_executor waiter_executor;
    std::size_t waiter_threshold = 0;

    void finished(std::size_t bytes, std::optional<CoreError> failure = std::nullopt) {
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

    void release(const std::shared_ptr<Batch>& batch) {
        if (batch->holders.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::lock_guard lock(mutex);
        if (spares.size() < kSpareBuffers) spares.push_back(std::move(batch->bytes));
    }

    std::string take_spare() {
        std::lock_guard lock(mutex);
        if (spares.empty()) return {};
        std::string spare = std::move(spares.back());
        spares.pop_back();
        spare.clear();
        return spare;
    }

    bool failed() {
        std::lock_guard lock(mutex);
        return error.has_value();
    }

    // Completes once no more than `threshold` bytes are in flight, or a write failed.
    asio::awaitable<void> wait_until_at_most(std::size_t threshold) {
        auto initiate = [this](auto handler, std::size_t limit) {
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
            };
        auto waiting = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(initiate, asio::use_awaitable, threshold);
        co_await std::move(waiting);
    }

    void dispatch_batch() {
        if (current.empty()) return;
        auto batch = std::make_shared<Batch>();
        batch->bytes = std::move(current);
        current = {};
        const int holders = sha ? 2 : 1;
        batch->holders.store(holders, std::memory_order_relaxed);
        const std::size_t size = batch->bytes.size();
        {
            std::lock_guard lock(mutex);
            in_flight += size * static_cast<std::size_t>(holders);
        }
        auto self = shared_from_this();
        if (sha) {
            asio::post(hash_strand, [self, batch, size] {
                self->sha->update(batch->bytes.data(), size);
                self->release(batch);
                self->finished(size);
            });
        }
        asio::post(write_strand, [self, batch, size] {
            std::optional<CoreError> failure;
            // A failed write ends the file; what follows is dropped.
            if (!self->failed()) {
                const auto at = static_cast<long long>(self->write_pos);
                auto written = system::write_all_at(self->fd.get(), batch->bytes, at);
                if (written) {
                    self->write_pos += size;
                    // The disk takes the bytes while the body still streams in, rather than
                    // all at once in the flush that the checkpoint or the end waits for.
                    system::start_writeback(self->fd.get(), at, size);
                } else {
                    failure = std::move(written.error());
                }
            }
            self->release(batch);
            self->finished(size, std::move(failure));
        });
    }

    Status current_error() {
        std::lock_guard lock(mutex);
        if (error) return fail(*error);
        return {};
    }
};

Result<std::shared_ptr<FileSink>> FileSink::open(asio::any_io_executor pool, const std::filesystem::path& path,
                                                 std::uint64_t keep_bytes, bool hashing) {
    auto impl = std::make_shared<Impl>(pool, path);
    auto opened = system::open_for_rewriting(path, keep_bytes);
    if (!opened) return fail(std::move(opened.error()));
    impl->fd = std::move(*opened);
    impl->kept = impl->queued = impl->write_pos = keep_bytes;
    if (hashing) impl->sha = std::make_unique<crypto::Sha256>();
    return std::shared_ptr<FileSink>(new FileSink(std::move(impl)));
}

FileSink::~FileSink() = default;

asio::awaitable<Status> FileSink::hash_kept_prefix() {
    auto impl = impl_;
    if (!impl->sha || impl->kept == 0) co_return Status{};
    // Built apart from the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
    auto hashing = run_blocking(impl->pool, [impl]() -> Status {
        // The writer's descriptor is write-only; read the same file through a new one.
        auto in = system::open_for_reading(impl->path);
        if (!in) return fail(std::move(in.error()));
        std::string buffer(kBatchBytes, '\0');
        std::uint64_t offset = 0;
        while (offset < impl->kept) {
            const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), impl->kept - offset));
            auto got = system::read_some_at(in->get(), std::span<char>(buffer.data(), want), static_cast<long long>(offset));
            if (!got) return fail(std::move(got.error()));
            if (*got == 0) return fail(CoreError::io(IoError::other("partial file shorter than expected")));
            impl->sha->update(buffer.data(), *got);
            offset += *got;
        }
        return {};
    });
    co_return co_await std::move(hashing);
}

asio::awaitable<Status> FileSink::append(std::string& piece) {
    if (auto err = impl_->current_error(); !err) co_return err;
    impl_->queued += piece.size();
    if (impl_->current.empty()) {
        // A gathered piece becomes the batch as it is.
        impl_->current.swap(piece);
        piece = impl_->take_spare();
    } else {
        impl_->current += piece;
        piece.clear();
    }
    if (impl_->current.size() >= kBatchBytes) {
        impl_->dispatch_batch();
        co_await impl_->wait_until_at_most(kMaxInFlight);
    }
    co_return impl_->current_error();
}

void FileSink::checkpoint(std::function<void(std::uint64_t)> on_durable) {
    auto impl = impl_;
    impl->dispatch_batch();
    {
        std::lock_guard lock(impl->mutex);
        impl->in_flight += kCheckpointToken;
    }
    // Behind every batch queued so far, on the writer's own strand: its position is then
    // exactly what the flush covers.
    asio::post(impl->write_strand, [impl, on_durable = std::move(on_durable)] {
        std::optional<CoreError> failure;
        if (!impl->failed()) {
            if (auto synced = system::sync_data(impl->fd.get()); !synced) failure = std::move(synced.error());
            else on_durable(impl->write_pos);
        }
        impl->finished(kCheckpointToken, std::move(failure));
    });
}

asio::awaitable<Result<std::uint64_t>> FileSink::sync() {
    auto impl = impl_;
    impl->dispatch_batch();
    co_await impl->wait_until_at_most(0);
    if (auto err = impl->current_error(); !err) co_return fail(err.error());
    // Nothing is in flight, so the writer is idle and its position settled.
    const std::uint64_t length = impl->write_pos;
    auto flushing = run_blocking(impl->pool, [impl]() -> Status { return system::sync_data(impl->fd.get()); });
    auto synced = co_await std::move(flushing);
    if (!synced) co_return fail(synced.error());
    co_return length;
}

asio::awaitable<Status> FileSink::close() {
    auto synced = co_await sync();
    if (!synced) co_return fail(synced.error());
    if (auto closed = system::close_fd(std::move(impl_->fd)); !closed) co_return closed;
    if (impl_->sha) impl_->digest = impl_->sha->finish_hex();
    co_return Status{};
}

const std::string& FileSink::hex_digest() const { return impl_->digest; }

std::uint64_t FileSink::bytes_queued() const { return impl_->queued; }

}  // namespace qelt_core::artifacts
