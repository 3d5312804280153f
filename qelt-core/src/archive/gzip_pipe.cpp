#include "archive/gzip_pipe.hpp"

#include <archive.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "system/fd.hpp"

namespace qelt_core::archive {

Result<std::unique_ptr<GzipPipe>> GzipPipe::start(int fd) {
    std::unique_ptr<GzipPipe> pipe(new GzipPipe(fd));
    try {
        pipe->thread_ = std::thread([p = pipe.get()] { p->run(); });
    } catch (const std::system_error& e) {
        return fail(CoreError::io(e.code()));
    }
    return pipe;
}

GzipPipe::GzipPipe(int fd) : fd_(fd) {}

GzipPipe::~GzipPipe() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool GzipPipe::failed() const {
    std::lock_guard lock(mutex_);
    return !error_.empty();
}

std::string GzipPipe::error_text() const {
    std::lock_guard lock(mutex_);
    return error_;
}

long GzipPipe::read_callback(::archive* a, void* self, const void** buffer) {
    auto* pipe = static_cast<GzipPipe*>(self);
    std::unique_lock lock(pipe->mutex_);
    pipe->changed_.wait(lock, [&] { return !pipe->ready_.empty() || pipe->done_; });
    if (pipe->current_.capacity() > 0) pipe->spare_.push_back(std::exchange(pipe->current_, {}));
    if (pipe->ready_.empty()) {
        if (!pipe->error_.empty()) {
            archive_set_error(a, EIO, "%s", pipe->error_.c_str());
            return -1;
        }
        return 0;
    }
    pipe->current_ = std::move(pipe->ready_.front());
    pipe->ready_.pop_front();
    lock.unlock();
    pipe->changed_.notify_all();
    *buffer = pipe->current_.data();
    return static_cast<long>(pipe->current_.size());
}

Status GzipPipe::finish() {
    std::unique_lock lock(mutex_);
    draining_ = true;
    ready_.clear();
    changed_.notify_all();
    changed_.wait(lock, [&] { return done_; });
    if (!error_.empty()) return fail(CoreError::io(IoError::other(error_)));
    return {};
}

bool GzipPipe::push(std::vector<char> block) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return stop_ || draining_ || ready_.size() < kMaxQueued; });
    if (stop_) return false;
    if (draining_) {
        block.clear();
        spare_.push_back(std::move(block));
        return true;
    }
    ready_.push_back(std::move(block));
    lock.unlock();
    changed_.notify_all();
    return true;
}

void GzipPipe::run() {
    decode();
    {
        std::lock_guard lock(mutex_);
        done_ = true;
    }
    changed_.notify_all();
}

void GzipPipe::decode() {
    auto set_error = [&](std::string text) {
        std::lock_guard lock(mutex_);
        error_ = std::move(text);
    };
    z_stream z{};
    if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return set_error("cannot start the gzip decoder");
    struct Ender {
        z_stream* z;
        ~Ender() { inflateEnd(z); }
    } ender{&z};

    std::vector<unsigned char> input(kBlockSize);
    bool input_ended = false;
    bool in_member = false;  // inside a gzip member whose end has not been seen yet
    bool any_member = false;
    for (;;) {
        std::vector<char> block;
        {
            std::lock_guard lock(mutex_);
            if (!spare_.empty()) {
                block = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        block.resize(kBlockSize);
        z.next_out = reinterpret_cast<Bytef*>(block.data());
        z.avail_out = static_cast<uInt>(block.size());
        while (z.avail_out > 0) {
            if (z.avail_in == 0 && !input_ended) {
                auto n = system::read_some(fd_, std::span(reinterpret_cast<char*>(input.data()), input.size()));
                if (!n) return set_error(n.error().text());
                if (*n == 0) input_ended = true;
                z.next_in = input.data();
                z.avail_in = static_cast<uInt>(*n);
            }
            if (z.avail_in == 0 && input_ended) {
                if (in_member || !any_member) return set_error(any_member ? "unexpected end of gzip stream"
                                                                          : "not in gzip format");
                break;
            }
            int rc = inflate(&z, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                in_member = false;
                any_member = true;
                if (inflateReset(&z) != Z_OK) return set_error("cannot restart the gzip decoder");
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                // Bytes after a complete member that do not start another are padding, as
                // gzip itself treats them.
                if (rc == Z_DATA_ERROR && any_member && !in_member) {
                    input_ended = true;
                    z.avail_in = 0;
                    break;
                }
                if (!any_member && !in_member) return set_error("not in gzip format");
                return set_error(z.msg ? z.msg : "damaged gzip stream");
            }
            in_member = true;
        }
        block.resize(block.size() - z.avail_out);
        if (block.empty()) return;
        if (!push(std::move(block))) return;
    }
}

}  // namespace qelt_core::archive
