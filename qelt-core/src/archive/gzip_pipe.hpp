#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/error.hpp"

struct archive;

namespace qelt_core::archive {

// Inflates a gzip stream (one member or several in a row) from a file descriptor on a thread
// of its own and hands the output to an archive reader block by block, so that inflating and
// unpacking run side by side. The queue between them is bounded; the descriptor stays owned
// by the caller and must outlive the pipe.
class GzipPipe {
public:
    static Result<std::unique_ptr<GzipPipe>> start(int fd);
    ~GzipPipe();
    GzipPipe(const GzipPipe&) = delete;
    GzipPipe& operator=(const GzipPipe&) = delete;

    // The read callback of libarchive; the client data is the pipe.
    static long read_callback(::archive* a, void* self, const void** buffer);

    // Whether the decoder stopped on an error, and its text.
    bool failed() const;
    std::string error_text() const;

    // Inflates what the reader left unread, so that a damaged or cut stream is noticed even
    // when the archive's end came first; the decoder's error as an I/O error.
    Status finish();

private:
    explicit GzipPipe(int fd);
    void run();
    void decode();
    bool push(std::vector<char> block);  // false when the pipe is being torn down

    static constexpr std::size_t kBlockSize = 1 << 20;
    static constexpr std::size_t kMaxQueued = 8;

    int fd_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::vector<char>> ready_;
    std::vector<std::vector<char>> spare_;
    std::vector<char> current_;  // the block the reader is using
    bool done_ = false;
    bool stop_ = false;
    bool draining_ = false;
    std::string error_;
    std::thread thread_;
};

}  // namespace qelt_core::archive
