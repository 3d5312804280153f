#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "transport/http/client.hpp"
#include "transport/http/detail/curl_library.hpp"
#include "transport/http/detail/waiter.hpp"

namespace qelt_core::transport::http {

std::optional<std::uint64_t> content_length_of(const Headers& headers);

namespace detail {

// Where the client's work runs, one handler at a time: a strand over the client's executor,
// or that executor itself when one thread runs its context (ClientOptions::single_thread).
using Serial = boost::asio::any_io_executor;

// One socket that curl asked us to watch. Sockets curl opened through us are owned and
// closed by us; others (the resolver's wake-up pair) are watched through a duplicate.
struct Socket {
    explicit Socket(const Serial& serial) : descriptor(serial) {}
    boost::asio::posix::stream_descriptor descriptor;
    curl_socket_t fd = CURL_SOCKET_BAD;
    int wanted = CURL_POLL_NONE;
    bool reading = false;
    bool writing = false;
    bool closed = false;
    bool owned = true;
};

class Transfer;

}  // namespace detail

// The curl multi handle and everything that drives it; touched only on the serial executor.
struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
    Impl(boost::asio::any_io_executor executor, ClientOptions options);
    ~Impl();
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    void register_for_shutdown();
    // Opens libcurl and makes the multi handle before a transfer when the client has none
    // (on the serial executor); why libcurl cannot be used otherwise.
    Status start();
    // With ClientOptions::close_after_idle, closes the multi handle (and the cached
    // connections) once no transfer came for that long, which lets libcurl close.
    void release_when_idle();
    void close_multi();
    // The execution context is shutting down: drop every transfer and its waiting callers.
    void shutdown();

    void add(std::shared_ptr<detail::Transfer> transfer);     // serially
    void remove(detail::Transfer& transfer);                  // serially, outside curl callbacks
    void drain_messages();                                    // serially, outside curl callbacks

    // Easy handles of finished transfers, reset, for the next ones: making a handle costs a
    // forwarded request more than its options do. Serially.
    CURL* take_easy();
    void give_back_easy(CURL* easy);

    // curl callbacks
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void* socketp);
    static int on_timer(CURLM* multi, long timeout_ms, void* userp);
    static curl_socket_t on_open_socket(void* clientp, curlsocktype purpose, curl_sockaddr* address);
    static int on_close_socket(void* clientp, curl_socket_t fd);

    void watch(const std::shared_ptr<detail::Socket>& socket);
    void on_ready(const std::shared_ptr<detail::Socket>& socket, int flag);
    // Runs curl's due work: its timeouts, and what a newly added transfer has to send.
    void on_timeout();

    boost::asio::any_io_executor executor;
    detail::Serial serial;
    ClientOptions options;
    // The trust store in place of the system's, as OpenSSL's own tools take it from
    // SSL_CERT_FILE and SSL_CERT_DIR; read once, when the client is made.
    std::optional<std::string> ca_file;
    std::optional<std::string> ca_dir;
    std::optional<detail::CurlUse> curl;  // held while `multi` exists
    CURLM* multi = nullptr;
    boost::asio::steady_timer timer;
    boost::asio::steady_timer idle_timer;
    // Transfer objects alive, reply bodies still held by their readers included.
    std::atomic<std::size_t> live_transfers{0};
    std::unordered_map<curl_socket_t, std::shared_ptr<detail::Socket>> sockets;
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> transfers;
    std::vector<CURL*> idle_easies;
    bool shutting_down = false;
};

namespace detail {

enum class Mode { Whole, Streamed };

// One request from its start to the end of its reply body. Lives on the serial executor;
// the public objects only post to it.
class Transfer : public std::enable_shared_from_this<Transfer> {
public:
    Transfer(std::shared_ptr<Client::Impl> client, Request request, Mode mode);
    ~Transfer();

    // Entry points, posted to the serial executor.
    void start();
    // `spare` becomes the buffer the following piece is received into; the piece is handed
    // over once it holds `gather` bytes (capped at the buffer limit), or see kGatherPatience.
    void request_chunk(Waiter<std::string> waiter, std::string spare = {}, std::size_t gather = 0);
    void cancel_requested();
    // The body goes to `consumer` from here on; `waiter` completes at its end.
    void start_consuming(Waiter<void> waiter, BodyConsumer consumer);
    // Hands the consumer what it held back (or what arrived before it came), then lets curl
    // receive again; ends the consumption once the transfer has finished and nothing is left.
    void resume_consumer();

    Waiter<Response> whole_waiter;
    Waiter<StreamedResponse> head_waiter;

    std::size_t max_buffered() const { return max_buffered_.load(std::memory_order_relaxed); }
    const std::shared_ptr<Client::Impl>& client() const { return client_; }

    CURL* easy() const { return easy_; }
    // Called by Impl when curl reports the transfer done, or refuses to take it.
    void on_done(CURLcode code);
    void fail_to_add(CURLMcode code);
    // Drops the transfer without resuming its callers (the context is going away).
    void abandon();

private:
    static size_t on_header(char* data, size_t size, size_t count, void* userp);
    static size_t on_write(char* data, size_t size, size_t count, void* userp);
    static size_t on_read(char* data, size_t size, size_t count, void* userp);
    static int on_ssl_context(CURL* easy, void* ssl_ctx, void* userp);

    bool configure();
    void head_complete();
    void deliver_chunk();
    std::string take_body();
    void resume_receive();
    void fetch_upload_piece();
    void update_pause();

    void touch();
    void arm_stall_timer();
    void on_stall_timer();

    // Ends the transfer with `error` (removing it from curl first when it is still there).
    void abort(CoreError error);
    void finish(std::optional<CoreError> error);
    CoreError transport_error(CURLcode code) const;
    std::string failure_message(bool too_many_redirects) const;
    // Whether curl may follow the redirect to `location`; records the refusal when not.
    bool may_follow(std::string_view location);

    std::shared_ptr<Client::Impl> client_;
    Request request_;
    Mode mode_;
    CURL* easy_ = nullptr;
    curl_slist* header_list_ = nullptr;
    char error_buffer_[CURL_ERROR_SIZE] = {};

    Duration connect_timeout_;
    std::optional<Duration> timeout_;
    std::optional<Duration> stall_timeout_;
    int max_redirects_ = 0;
    std::size_t buffer_limit_ = 0;
    std::size_t receive_buffer_ = 0;

    // upload
    std::shared_ptr<BodySource> source_;
    std::string upload_piece_;
    std::size_t upload_offset_ = 0;
    bool upload_fetching_ = false;
    bool upload_ended_ = false;
    std::optional<CoreError> upload_error_;

    // reply head
    Headers headers_;
    unsigned status_ = 0;
    bool head_done_ = false;

    // reply body
    std::string body_;
    std::atomic<std::size_t> max_buffered_{0};
    Waiter<std::string> chunk_waiter_;
    std::string spare_;  // the waiting reader's buffer, taking over from body_ when it is handed out
    std::size_t gather_ = 1;
    std::chrono::steady_clock::time_point chunk_wait_started_;
    // A reader that takes the body from curl's buffer instead (body_ then holds only what came
    // before it, or what it held back).
    BodyConsumer consumer_;
    Waiter<void> consume_waiter_;

    bool send_paused_ = false;
    bool fast_ = false;  // the body has outrun its reader at least once
    bool receive_paused_ = false;

    // A redirect we would not follow; curl is stopped and this is the transfer's error.
    std::optional<CoreError> refused_redirect_;

    bool started_ = false;
    std::string effective_url_;
    bool finished_ = false;
    std::optional<CoreError> error_;

    std::chrono::steady_clock::time_point last_progress_;
    std::optional<boost::asio::steady_timer> stall_timer_;
    std::uint64_t cancel_subscription_ = 0;
};

}  // namespace detail
}  // namespace qelt_core::transport::http
