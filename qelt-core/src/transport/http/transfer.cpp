/*
 * Carries one HTTP request from its options to its reply on a curl easy handle that the client
 * drives. start() configures the handle and adds it; curl then calls back with header lines and
 * body bytes and asks for upload data, until on_done() or abort() leads to finish(). The reply
 * goes out whole, piece by piece through request_chunk(), or into a consumer set by
 * start_consuming(), with `body_` holding what nobody has taken yet. When a side falls behind, its
 * pause flag is set and update_pause() passes both flags to curl. `finished_` makes the ending
 * happen once, whichever path reaches it first.
 */
#include <algorithm>
#include <cstring>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "foundation/log.hpp"
#include "transport/http/detail/engine.hpp"

namespace qelt_core::transport::http::detail {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "qelt_core::transport::http";
// How long a reader gathering a large piece waits with less: a slow body still reaches it
// (and its progress reports) several times a second.
constexpr auto kGatherPatience = std::chrono::milliseconds(200);

// The result is a view into the argument, so the underlying text must outlive it. Text made only
// of blanks gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
    return s;
}

// The comparison is exact, so "get" or an unlisted method counts as not idempotent and configure()
// gives it a fresh connection unless the request allows resending.
bool is_idempotent(std::string_view method) {
    return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" || method == "OPTIONS";
}

// A lone CR counts as well as a lone LF; configure() rejects a header field containing either.
bool has_line_break(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Whole seconds are shortened: 30000 becomes "30 s", while 1500 stays "1500 ms" so that nothing is
// rounded away.
std::string describe(Duration d) {
    if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
    return fmt::format("{} ms", d.count());
}

template <typename T>
std::optional<T> override_or(const std::optional<T>& request_value, const T& client_value) {
    return request_value ? request_value : std::optional<T>(client_value);
}

}  // namespace

// Values set on the request win over the client's options. The limits are brought into range here,
// and the later code relies on that without checking again.
Transfer::Transfer(std::shared_ptr<Client::Impl> client, Request request, Mode mode)
    : client_(std::move(client)), request_(std::move(request)), mode_(mode) {
    // Paired with the decrement in the destructor, so the count covers the object's whole lifetime
    // and not just the time curl is working.
    client_->live_transfers.fetch_add(1);
    const auto& o = client_->options;
    connect_timeout_ = request_.connect_timeout.value_or(o.connect_timeout);
    // A request can switch off the client's limit by giving zero: with a client timeout of 30000
    // and a request timeout of 0, the optional is reset below and curl is told 0, which means no
    // limit. The stall timeout works the same way.
    timeout_ = request_.timeout ? request_.timeout : o.timeout;
    if (timeout_ && timeout_->count() <= 0) timeout_.reset();
    stall_timeout_ = request_.stall_timeout ? request_.stall_timeout : o.stall_timeout;
    if (stall_timeout_ && stall_timeout_->count() <= 0) stall_timeout_.reset();
    max_redirects_ = std::max(0, request_.max_redirects.value_or(o.max_redirects));
    // With a limit of 0, on_write() would find even an empty buffer full and pause for good, and
    // the clamp in request_chunk() would have its upper bound below its lower one.
    buffer_limit_ = std::max<std::size_t>(o.stream_buffer_limit, 1);
    receive_buffer_ = std::clamp<std::size_t>(o.receive_buffer, 1024, 512 * 1024);
    if (auto* source = std::get_if<std::shared_ptr<BodySource>>(&request_.body)) source_ = *source;
}

// finish() and abandon() null the handle once they have disposed of it, so only a leftover one is
// freed here. It goes before the header list because curl does not copy that list and the handle
// still points at it.
Transfer::~Transfer() {
    if (easy_) curl_easy_cleanup(easy_);
    if (header_list_) curl_slist_free_all(header_list_);
    client_->live_transfers.fetch_sub(1);
}

void Transfer::start() {
    if (finished_) return;
    started_ = true;
    if (request_.cancel) {
        // An already cancelled request ends before any curl handle is taken and without
        // subscribing.
        if (request_.cancel->cancelled()) return finish(CoreError::cancelled());
        // The subscription holds only a weak reference, so a long-lived cancel token does not keep
        // the transfer alive. The callback posts to the serial executor instead of acting
        // directly, because cancellation may come from another thread or from inside one of curl's
        // callbacks.
        std::weak_ptr<Transfer> weak = weak_from_this();
        auto serial = client_->serial;
        cancel_subscription_ = request_.cancel->subscribe([weak, serial] {
            asio::post(serial, [weak] {
                if (auto t = weak.lock()) t->cancel_requested();
            });
        });
    }
    // On false, configure() has already called finish() with the error, so there is nothing left
    // to report.
    if (!configure()) return;
    // Must come before arming the timer, which computes its expiry from `last_progress_`.
    touch();
    arm_stall_timer();
    if (log::enabled(log::Level::Trace, log_target)) {
        log::trace(log_target, "request", {log::field("method", request_.method), log::field("url", request_.url)});
    }
    client_->add(shared_from_this());
    // Outside curl's callbacks here: let curl send the request now rather than after a
    // round through the queue. It may also have finished at once (a URL it cannot use).
    client_->on_timeout();
}

// Takes an easy handle and translates the request into curl options. Each path that returns false
// has called finish() first, so the caller must simply stop.
bool Transfer::configure() {
    if (auto ready = client_->start(); !ready) {
        finish(CoreError::http(HttpError{failure_message(false), {ready.error().text()}}));
        return false;
    }
    easy_ = client_->take_easy();
    if (!easy_) {
        finish(CoreError::http(HttpError{failure_message(false), {"out of memory"}}));
        return false;
    }
    // The first failing option stays in `rc` and turns the later set() calls into no-ops; the
    // single check at the end then reports the original cause.
    CURLcode rc = CURLE_OK;
    auto set = [&](CURLoption option, auto value) {
        if (rc == CURLE_OK) rc = curl_easy_setopt(easy_, option, value);
    };
    set(CURLOPT_URL, request_.url.c_str());
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_ERRORBUFFER, error_buffer_);
    set(CURLOPT_PRIVATE, static_cast<void*>(this));
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(this));
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_write);
    set(CURLOPT_WRITEDATA, static_cast<void*>(this));
    set(CURLOPT_OPENSOCKETFUNCTION, &Client::Impl::on_open_socket);
    set(CURLOPT_OPENSOCKETDATA, static_cast<void*>(client_.get()));
    set(CURLOPT_CLOSESOCKETFUNCTION, &Client::Impl::on_close_socket);
    set(CURLOPT_CLOSESOCKETDATA, static_cast<void*>(client_.get()));
    // Nothing but HTTP, on the first request and on every redirect.
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // HTTP/1.1 only: pausing a reply for back-pressure is dependable there.
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // A proxy's CONNECT reply is not the reply to our request.
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_BUFFERSIZE, static_cast<long>(receive_buffer_));
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout_.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ ? timeout_->count() : 0));
    set(CURLOPT_FOLLOWLOCATION, max_redirects_ > 0 ? 1L : 0L);
    set(CURLOPT_MAXREDIRS, static_cast<long>(max_redirects_));
    // The empty proxy name switches every proxy off, the environment's included.
    if (request_.bypass_proxy) set(CURLOPT_PROXY, "");
    if (client_->ca_file) set(CURLOPT_CAINFO, client_->ca_file->c_str());
    if (client_->ca_dir) set(CURLOPT_CAPATH, client_->ca_dir->c_str());
    // This file is added to the certificate store in on_ssl_context(), so it extends the
    // authorities configured above instead of replacing them.
    if (client_->options.extra_ca_file) {
        set(CURLOPT_SSL_CTX_FUNCTION, &Transfer::on_ssl_context);
        set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(this));
    }

    // Header fields; a line break inside one would smuggle in another request.
    for (const auto& header : request_.headers) {
        // A colon inside a name would move the point where the receiver splits the field, turning
        // part of the name into value. One bad field fails the request before anything is sent.
        if (header.name.empty() || has_line_break(header.name) || has_line_break(header.value) ||
            header.name.find(':') != std::string::npos) {
            finish(CoreError::http(HttpError{failure_message(false), {fmt::format("invalid header field `{}`", header.name)}}));
            return false;
        }
        // curl reads "Name:" with nothing after it as an order to drop that header; "Name;" is its
        // notation for sending the field with an empty value.
        const auto line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
        header_list_ = curl_slist_append(header_list_, line.c_str());
    }
    // curl would wait for a "100 Continue" before large bodies; servers rarely send one.
    if (!request_.headers.contains("Expect")) header_list_ = curl_slist_append(header_list_, "Expect:");

    const auto& method = request_.method;
    // curl sends a request again when a reused connection dies before any reply; that is
    // harmless only for idempotent methods. The others get a connection of their own, on
    // which nothing is ever sent twice.
    if (!is_idempotent(method) && !request_.resend_allowed) set(CURLOPT_FRESH_CONNECT, 1L);
    const bool has_body = !std::holds_alternative<std::monostate>(request_.body);
    // The order of the branches matters: GET and HEAD are matched first, so a body set on them is
    // not sent. Other methods use curl's POST machinery when they have a body, and a plain custom
    // request when they have none, as with a bare DELETE.
    if (method == "GET") {
        set(CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (has_body || method == "POST") {
        set(CURLOPT_POST, 1L);
        // curl keeps the pointer given as CURLOPT_POSTFIELDS and does not copy the bytes, so
        // `data` may only point at storage that lasts as long as the transfer, here the request's
        // own body. It stays null for a POST without a body, which is sent with length zero.
        const std::string* data = nullptr;
        if (auto* text = std::get_if<std::string>(&request_.body)) data = text;
        if (auto* shared = std::get_if<std::shared_ptr<const std::string>>(&request_.body)) {
            static const std::string empty;
            data = *shared ? shared->get() : &empty;
        }
        if (source_) {
            set(CURLOPT_READFUNCTION, &Transfer::on_read);
            set(CURLOPT_READDATA, static_cast<void*>(this));
            // A known size is announced up front. An unknown one is passed as -1 and the body goes
            // out chunked, unless the caller has already set a transfer encoding.
            const auto size = source_->size();
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size ? static_cast<curl_off_t>(*size) : -1));
            if (!size && !request_.headers.contains("Transfer-Encoding"))
                header_list_ = curl_slist_append(header_list_, "Transfer-Encoding: chunked");
        } else if (data) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(data->size()));
            set(CURLOPT_POSTFIELDS, data->data());
        } else {
            set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
            set(CURLOPT_POSTFIELDS, "");
        }
        // CURLOPT_POST settles how the body is sent, and this replaces only the method word: a PUT
        // with a body is uploaded like a POST but reads "PUT" on the request line.
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
        // curl would otherwise announce a form.
        if (!request_.headers.contains("Content-Type")) header_list_ = curl_slist_append(header_list_, "Content-Type:");
    } else {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    set(CURLOPT_HTTPHEADER, header_list_);

    // The handle is still held at this point, so transport_error() can read its details before
    // finish() gives it away.
    if (rc != CURLE_OK) {
        finish(transport_error(rc));
        return false;
    }
    return true;
}

// curl calls this while preparing a TLS context. Returning anything but CURLE_OK fails the
// transfer with that code, so an unreadable extra file stops the request instead of being ignored.
int Transfer::on_ssl_context(CURL*, void* ssl_ctx, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    const auto path = self->client_->options.extra_ca_file->string();
    if (!store || X509_STORE_load_file(store, path.c_str()) != 1) return CURLE_SSL_CACERT_BADFILE;
    return CURLE_OK;
}

// Receives one header line per call and collects the fields of the current reply only. Returning
// `length` accepts the line; returning less makes curl end the transfer. The data has no
// terminating zero, hence the string_view with an explicit length.
size_t Transfer::on_header(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const size_t length = size * count;
    self->touch();
    if (self->head_done_) return length;  // trailers of a chunked body
    std::string_view line(data, length);
    if (line.starts_with("HTTP/")) {
        // A new reply begins: an interim one, a redirect that is followed, or the final one.
        self->headers_.clear();
        // Zero marks a status that could not be parsed; head_complete() then asks curl for it. For
        // "HTTP/1.1 301 Moved" the loop below reads the digits after the first space and stops at
        // the next one, giving 301.
        self->status_ = 0;
        const auto space = line.find(' ');
        if (space != std::string_view::npos) {
            unsigned code = 0;
            for (size_t i = space + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
            self->status_ = code;
        }
        return length;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // The blank line ends one reply's head, which is not necessarily the last one.
    if (line.empty()) {
        const unsigned code = self->status_;
        // After an interim reply such as 100 the real head is still to come, and its status line
        // clears what was collected here.
        if (code >= 100 && code < 200) return length;
        // A 3xx reply is an intermediate step only if redirects are on and it names a location.
        // Otherwise, for example a 304, it is the final reply and its head goes to the caller.
        if (self->max_redirects_ > 0 && code >= 300 && code < 400) {
            auto location = self->headers_.get("Location");
            if (location && !trim(*location).empty()) {
                // Returning short stops curl before it follows the redirect.
                return self->may_follow(trim(*location)) ? length : 0;
            }
        }
        self->head_complete();
        return length;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !self->headers_.empty()) {
        // An obsolete folded continuation of the previous field.
        Headers folded;
        // The list is rebuilt to change its last entry: "X-Note: a" followed by a line "   b" ends
        // up as one field with the value "a b". Earlier fields are copied unchanged and in order.
        size_t index = 0;
        for (const auto& h : self->headers_) {
            ++index;
            if (index == self->headers_.size())
                folded.add(h.name, h.value + " " + std::string(trim(line)));
            else
                folded.add(h.name, h.value);
        }
        self->headers_ = std::move(folded);
        return length;
    }
    const auto colon = line.find(':');
    // A line that is neither a status line, a continuation nor a "name: value" pair is skipped
    // without failing the reply.
    if (colon == std::string_view::npos) return length;
    self->headers_.add(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
    return length;
}

// Judges the next hop against the address that sent the redirect, which after earlier hops is no
// longer the request's URL. A refusal is stored because the short return from on_header() reaches
// on_done() only as a general curl error.
bool Transfer::may_follow(std::string_view location) {
    char* current = nullptr;
    if (!easy_ || curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &current) != CURLE_OK || !current) current = request_.url.data();
    // A POST counts as carrying a body even when none was set, since configure() sends an empty
    // one.
    const bool carries_body = !std::holds_alternative<std::monostate>(request_.body) || request_.method == "POST";
    auto refusal = judge_redirect(current, location, carries_body, request_.redirect_scope);
    if (!refusal) return true;
    refused_redirect_ = CoreError::http(HttpError{
        failure_message(true), {fmt::format("refused redirect to {} ({})", refusal->location, refusal->reason)}});
    return false;
}

// Fixes the status, final address and headers once. It is reached from the blank line, from the
// first body bytes or from on_done(), whichever comes first; after that on_header() ignores
// further lines, so trailers cannot alter the head.
void Transfer::head_complete() {
    if (head_done_) return;
    head_done_ = true;
    char* url = nullptr;
    if (easy_ && curl_easy_getinfo(easy_, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) effective_url_ = url;
    if (status_ == 0 && easy_) {
        long code = 0;
        curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
        status_ = static_cast<unsigned>(code);
    }
    // Only a streamed request gets its head early; a whole one waits for finish(). Clearing the
    // waiter afterwards keeps finish() from completing it a second time.
    if (mode_ == Mode::Streamed && head_waiter) {
        head_waiter.complete(
            StreamedResponse(shared_from_this(), status_, headers_, effective_url_, content_length_of(headers_)));
        head_waiter = {};
    }
}

// Returning `length` takes the bytes. Returning CURL_WRITEFUNC_PAUSE takes none of them, and curl
// offers the same bytes again after unpausing, so a paused piece must not also be stored.
size_t Transfer::on_write(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const size_t length = size * count;
    self->touch();
    if (!self->head_done_) self->head_complete();
    if (self->mode_ == Mode::Whole) {
        self->body_.append(data, length);
        return length;
    }
    if (self->consumer_) {
        // Bytes held back from before go first, so that none overtakes another.
        if (!self->body_.empty() || self->consumer_(std::span<const char>(data, length)) == BodyIntake::Held) {
            self->receive_paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        return length;
    }
    // The check comes before appending, so the buffer may pass the limit by one delivery: with a
    // limit of 65536 and 65000 bytes held, a piece of 16384 is still added, making 81384, and the
    // next one pauses. The reserve below allows for that extra piece.
    if (self->body_.size() >= self->buffer_limit_) {
        // The reader is behind: hold the reply back at the sender until it reads.
        self->receive_paused_ = true;
        self->fast_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    if (self->body_.empty() && self->fast_) {
        // A body that outruns its reader fills the whole buffer before the reader comes back:
        // take the room at once rather than growing (and copying) it step by step.
        self->body_.reserve(self->buffer_limit_ + self->receive_buffer_);
    }
    self->body_.append(data, length);
    if (self->body_.size() > self->max_buffered_.load(std::memory_order_relaxed))
        self->max_buffered_.store(self->body_.size(), std::memory_order_relaxed);
    // touch() above has just set `last_progress_`, so it serves as the current time. With a gather
    // size of 65536, 3000 bytes arriving after 50 ms are kept; 3000 more after 230 ms exceed the
    // patience and all 6000 are handed over. The patience is tested only when bytes arrive.
    if (self->chunk_waiter_ && (self->body_.size() >= self->gather_ ||
                                self->last_progress_ - self->chunk_wait_started_ >= kGatherPatience))
        self->deliver_chunk();
    return length;
}

std::string Transfer::take_body() {
    std::string chunk = std::move(body_);
    // The reader's old buffer receives what comes next: a reader that hands its buffer back
    // each time keeps two buffers going round instead of one allocation per piece.
    body_ = std::move(spare_);
    // The spare comes back with the reader's old contents. clear() removes them but in practice
    // keeps the capacity, which is the point of reusing it.
    body_.clear();
    spare_ = {};
    return chunk;
}

// The slot is emptied before completing, so that a reader who asks for the next piece straight
// away is not refused as overlapping.
void Transfer::deliver_chunk() {
    auto waiter = std::move(chunk_waiter_);
    chunk_waiter_ = {};
    waiter.complete(take_body());
}

// Hands the rest of the body to a consumer; the waiter completes only when the body has ended or
// failed. Bytes that came in before this call, and a transfer that is already over, are dealt with
// by the immediate resume_consumer().
void Transfer::start_consuming(Waiter<void> waiter, BodyConsumer consumer) {
    if (chunk_waiter_ || consumer_) {
        waiter.complete(fail(CoreError::http(HttpError{failure_message(false), {"overlapping reads of one body"}})));
        return;
    }
    consumer_ = std::move(consumer);
    consume_waiter_ = std::move(waiter);
    resume_consumer();
}

// Works in a fixed order: held-back bytes, then the ending, then unpausing curl. The consumer
// therefore sees everything that arrived before it learns of the end or of an error.
void Transfer::resume_consumer() {
    if (!consumer_) return;
    if (!body_.empty()) {
        // Held means nothing was taken: `body_` stays complete and is offered again on the next
        // call, even if the transfer has finished in the meantime.
        if (consumer_(std::span<const char>(body_)) == BodyIntake::Held) return;
        body_ = {};
    }
    if (finished_) {
        auto waiter = std::move(consume_waiter_);
        consume_waiter_ = {};
        // What it holds (a sink, a file) goes now, not when the last reference to the
        // transfer does.
        consumer_ = {};
        if (error_) {
            waiter.complete(fail(*error_));
        } else {
            waiter.complete(Status{});
        }
        return;
    }
    if (receive_paused_ && easy_) {
        receive_paused_ = false;
        touch();
        update_pause();
    }
}

// Completes with at least `gather` bytes where possible, with whatever is left once the transfer
// is over, and with an empty string at a clean end. Only one reader may wait at a time.
void Transfer::request_chunk(Waiter<std::string> waiter, std::string spare, std::size_t gather) {
    if (chunk_waiter_ || consumer_) {
        waiter.complete(fail(CoreError::http(HttpError{failure_message(false), {"overlapping reads of one body"}})));
        return;
    }
    spare_ = std::move(spare);
    // on_write() pauses at the buffer limit, so a reader waiting for more than that could never be
    // satisfied by size.
    gather_ = std::clamp<std::size_t>(gather, 1, buffer_limit_);
    // After the end, a remainder smaller than `gather_` is still handed out, and an error is
    // reported only once the buffer is empty.
    if (!body_.empty() && (body_.size() >= gather_ || finished_)) {
        waiter.complete(take_body());
        resume_receive();
        return;
    }
    if (finished_) {
        if (error_) {
            waiter.complete(fail(*error_));
        } else {
            waiter.complete(std::string());
        }
        return;
    }
    chunk_waiter_ = std::move(waiter);
    chunk_wait_started_ = std::chrono::steady_clock::now();
    resume_receive();
}

// Does nothing unless the reply is paused and the buffer has dropped below its limit; otherwise
// curl would deliver into a full buffer and be paused again at once.
void Transfer::resume_receive() {
    if (!receive_paused_ || finished_ || !easy_ || body_.size() >= buffer_limit_) return;
    receive_paused_ = false;
    touch();
    update_pause();
}

// curl_easy_pause() sets both directions together, so the mask is built from both flags; passing
// just the one that changed would release the other. The extra reference keeps the object alive
// while callbacks run inside these calls.
void Transfer::update_pause() {
    if (!easy_ || finished_) return;
    auto keep = shared_from_this();
    const int mask = (receive_paused_ ? CURLPAUSE_RECV : 0) | (send_paused_ ? CURLPAUSE_SEND : 0);
    // Unpausing may deliver held-back data at once, through on_write.
    curl_easy_pause(easy_, mask);
    client_->drain_messages();
}

// Hands curl the next part of the request body. Zero tells curl that the body is complete, so when
// no piece is ready yet it must pause instead. A piece of 100000 bytes with room for 65536 goes
// out as 65536 and then 34464.
size_t Transfer::on_read(char* data, size_t size, size_t count, void* userp) {
    auto* self = static_cast<Transfer*>(userp);
    const size_t capacity = size * count;
    if (self->upload_offset_ < self->upload_piece_.size()) {
        const size_t n = std::min(capacity, self->upload_piece_.size() - self->upload_offset_);
        std::memcpy(data, self->upload_piece_.data() + self->upload_offset_, n);
        self->upload_offset_ += n;
        self->touch();
        return n;
    }
    // Tested only after the current piece is used up, so bytes already fetched are sent before a
    // failure or the end takes effect.
    if (self->upload_error_) return CURL_READFUNC_ABORT;
    if (self->upload_ended_) return 0;
    if (!self->upload_fetching_) self->fetch_upload_piece();
    self->send_paused_ = true;
    return CURL_READFUNC_PAUSE;
}

// Asks the source for one piece at a time, guarded by `upload_fetching_`. The completion holds a
// weak reference, so a slow source does not prolong the life of a transfer nobody wants.
void Transfer::fetch_upload_piece() {
    upload_fetching_ = true;
    std::weak_ptr<Transfer> weak = weak_from_this();
    asio::co_spawn(
        client_->serial, source_->next(),
        [weak](std::exception_ptr exception, Result<std::string> piece) {
            auto self = weak.lock();
            if (!self) return;
            self->upload_fetching_ = false;
            if (self->finished_) return;
            // A thrown exception is turned into an error result, so the steps below handle both
            // kinds of failure alike.
            if (exception) piece = fail(CoreError::http(HttpError{self->failure_message(false), {"request body source failed"}}));
            if (!piece) {
                self->upload_error_ = piece.error();
            } else if (piece->empty()) {
                // An empty piece is the source's signal for the end of the body.
                self->upload_ended_ = true;
            } else {
                self->upload_piece_ = std::move(*piece);
                self->upload_offset_ = 0;
            }
            // All three outcomes unpause, because curl has to call on_read() again to learn of new
            // bytes, the end or the failure.
            if (self->send_paused_) {
                self->send_paused_ = false;
                self->touch();
                self->update_pause();
            }
        });
}

void Transfer::touch() { last_progress_ = std::chrono::steady_clock::now(); }

// The timer is not moved for each byte received. With a stall timeout of 30 s and the last data at
// second 12, it fires at 30, finds only 18 s of silence and is armed again for 42.
void Transfer::arm_stall_timer() {
    if (!stall_timeout_ || finished_) return;
    if (!stall_timer_) stall_timer_.emplace(client_->serial);
    stall_timer_->expires_at(last_progress_ + *stall_timeout_);
    std::weak_ptr<Transfer> weak = weak_from_this();
    stall_timer_->async_wait(asio::bind_executor(client_->serial, [weak](boost::system::error_code ec) {
        // Cancelling the timer, as finish() does, also runs this handler, but with an error set.
        if (ec) return;
        if (auto self = weak.lock()) self->on_stall_timer();
    }));
}

void Transfer::on_stall_timer() {
    if (finished_) return;
    if (receive_paused_ || send_paused_) {
        // Held back by our own side, not by the network.
        touch();
    } else if (std::chrono::steady_clock::now() - last_progress_ >= *stall_timeout_) {
        return abort(CoreError::http(
            HttpError{failure_message(false), {fmt::format("transfer stalled: no data moved for {}", describe(*stall_timeout_))}}));
    }
    arm_stall_timer();
}

void Transfer::cancel_requested() { abort(CoreError::cancelled()); }

// The handle must leave the client's multi handle before finish() gives it back for reuse by
// another transfer. `keep` guards against a completed waiter dropping the last reference midway.
void Transfer::abort(CoreError error) {
    if (finished_) return;
    auto keep = shared_from_this();
    if (easy_) client_->remove(*this);
    finish(std::move(error));
}

// Ends the transfer without completing any waiter; the waiting callers are destroyed, not resumed.
// The easy handle is freed here and does not go back for reuse.
void Transfer::abandon() {
    if (finished_) return;
    finished_ = true;
    if (stall_timer_) stall_timer_->cancel();
    if (request_.cancel && cancel_subscription_) request_.cancel->unsubscribe(cancel_subscription_);
    if (easy_) {
        curl_easy_cleanup(easy_);
        easy_ = nullptr;
    }
    error_ = CoreError::cancelled();
    // Destroying the handlers destroys the suspended callers, which may hold the last
    // references to this transfer: keep it alive until the end.
    auto keep = shared_from_this();
    // Locals are destroyed in reverse order, so `keep`, declared before these, goes last. Moving
    // the handlers out also empties the member slots before any caller is torn down.
    auto whole = std::move(whole_waiter);
    auto head = std::move(head_waiter);
    auto chunk = std::move(chunk_waiter_);
    auto consumed = std::move(consume_waiter_);
    auto consumer = std::move(consumer_);
    source_.reset();
}

void Transfer::fail_to_add(CURLMcode code) {
    finish(CoreError::http(HttpError{failure_message(false), {curl_multi_strerror(code)}}));
}

// The more specific cause wins: a refused redirect and a failed upload both reach curl as general
// aborts, so the stored errors replace its code. The error text is built before finish() because
// that gives up the handle it is read from.
void Transfer::on_done(CURLcode code) {
    auto keep = shared_from_this();
    std::optional<CoreError> error;
    if (refused_redirect_) {
        error = *refused_redirect_;
    } else if (code == CURLE_OK) {
        if (!head_done_) head_complete();
    } else if (code == CURLE_ABORTED_BY_CALLBACK && upload_error_) {
        error = *upload_error_;
    } else {
        error = transport_error(code);
    }
    client_->remove(*this);
    finish(std::move(error));
}

// The wording follows the phase: once the head is complete a failure concerns the body, before
// that the sending. The URL shown is the requested one, even after redirects.
std::string Transfer::failure_message(bool too_many_redirects) const {
    if (too_many_redirects) return fmt::format("error following redirect for url ({})", request_.url);
    if (head_done_) return fmt::format("error reading response body for url ({})", request_.url);
    return fmt::format("error sending request for url ({})", request_.url);
}

// Causes run from specific to general: curl's message for this transfer if there is one, its fixed
// text for the code, then the system error when one was recorded.
CoreError Transfer::transport_error(CURLcode code) const {
    HttpError error{failure_message(code == CURLE_TOO_MANY_REDIRECTS), {}};
    const auto detail = trim(error_buffer_);
    if (!detail.empty()) error.causes.emplace_back(detail);
    error.causes.emplace_back(curl_easy_strerror(code));
    long os_errno = 0;
    if (easy_ && curl_easy_getinfo(easy_, CURLINFO_OS_ERRNO, &os_errno) == CURLE_OK && os_errno != 0)
        error.causes.push_back(IoError::from_errno(static_cast<int>(os_errno)).text());
    return CoreError::http(std::move(error));
}

// The common ending for success, failure and cancellation; later calls return at once. Handle,
// header list and source are released before any waiter completes, and `error_` is kept for
// readers that ask afterwards.
void Transfer::finish(std::optional<CoreError> error) {
    if (finished_) return;
    finished_ = true;
    error_ = error;
    if (stall_timer_) stall_timer_->cancel();
    if (request_.cancel && cancel_subscription_) request_.cancel->unsubscribe(cancel_subscription_);
    if (easy_) {
        // Out of the multi handle by now (or never in it): the next transfer may take it.
        client_->give_back_easy(easy_);
        easy_ = nullptr;
    }
    if (header_list_) {
        curl_slist_free_all(header_list_);
        header_list_ = nullptr;
    }
    source_.reset();
    if (error && error->kind() != ErrorKind::Cancelled)
        log::debug(log_target, "request failed", {log::field("url", request_.url), log::field("error", error->text())});
    // Cancelling discards buffered bytes, so a waiting reader gets the cancellation itself. After
    // other failures the bytes stay and are delivered ahead of the error.
    if (error && error->kind() == ErrorKind::Cancelled) body_.clear();

    // A whole reply is all or nothing: on an error the part of the body received so far is not
    // passed on.
    if (mode_ == Mode::Whole) {
        if (error) {
            whole_waiter.complete(fail(*error));
        } else {
            whole_waiter.complete(Response{status_, std::move(headers_), std::move(body_), effective_url_});
        }
        whole_waiter = {};
        return;
    }
    // A head waiter still present here means that no head was ever delivered, so even an ending
    // without an error has to be reported as a failure.
    if (head_waiter) {
        head_waiter.complete(fail(error ? *error : CoreError::http(HttpError{failure_message(false), {"no reply"}})));
        head_waiter = {};
    }
    // What arrived before a failure is handed over first, as next_chunk() does.
    if (consumer_) return resume_consumer();
    // With bytes left over, the waiting reader gets those now and learns of the error or the end
    // from its next request_chunk().
    if (chunk_waiter_) {
        if (!body_.empty()) {
            deliver_chunk();
        } else {
            auto waiter = std::move(chunk_waiter_);
            chunk_waiter_ = {};
            if (error) {
                waiter.complete(fail(*error));
            } else {
                waiter.complete(std::string());
            }
        }
    }
}

}  // namespace qelt_core::transport::http::detail
