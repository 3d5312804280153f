#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "transport/http/cancel.hpp"
#include "transport/http/headers.hpp"
#include "transport/http/request.hpp"
#include "transport/http/response.hpp"

namespace qelt_core::transport::http {

// Defaults for every request of a client; a Request may override each of them.
struct ClientOptions {
    // Time to set up the connection (name lookup, TCP and TLS).
    Duration connect_timeout = std::chrono::seconds(30);
    // Time for the whole exchange, body included; none by default.
    std::optional<Duration> timeout;
    // No byte moving in either direction for this long fails the transfer; none by default.
    std::optional<Duration> stall_timeout;
    int max_redirects = 10;
    // A CA certificate file (PEM) trusted in addition to the system trust store; for test
    // servers. Peer and host-name verification are always on.
    std::optional<std::filesystem::path> extra_ca_file;
    // The most body bytes held for a streamed reply whose reader is behind; past it the
    // transfer pauses until the reader catches up.
    std::size_t stream_buffer_limit = 1 << 20;
    // The buffer each transfer receives into (from 1 KiB to 512 KiB). Large bodies arrive in
    // fewer pieces through a large one (64 KiB measured best on loopback); libcurl makes it
    // anew for every transfer, so a client of many small replies does better with a small one.
    std::size_t receive_buffer = 64 * 1024;
    // A long-running process closes its kept-alive connections once no transfer came for this
    // long, and libcurl closes when no client holds it any more: an idle agent does not keep
    // the HTTP stack mapped. None by default: the client holds libcurl from its first
    // transfer until it goes.
    std::optional<Duration> close_after_idle;
    // The executor's context is run by one thread, and only ever will be (an io_context
    // that a single thread runs): the client's work is then already one handler at a time
    // and skips the strand it otherwise takes. Callers may still await it from other
    // threads. Wrong for a context that several threads run.
    bool single_thread = false;
};

// The HTTP client: libcurl's multi interface driven by an asio executor, without a thread of
// its own. The proxy variables of the environment (http_proxy, https_proxy, all_proxy,
// no_proxy) apply as curl reads them; TLS uses the system trust store, or the file and the
// hashed folder that SSL_CERT_FILE and SSL_CERT_DIR name, as OpenSSL's own tools do. Requests
// with a method that is not idempotent (POST, PATCH, …) go out on a fresh connection, so that
// they are sent at most once, unless the request allows a resend (Request::resend_allowed).
//
// A Client is a cheap handle: copies share one connection pool and one strand (or, with
// ClientOptions::single_thread, the executor's one thread), and every transfer of it runs
// there. The calls may be awaited from coroutines on any
// executor of the same io_context (or any other); each resumes its caller on the caller's
// own executor. Several requests may run at once. The transfers still running when the
// last copy goes away are aborted.
class Client {
public:
    explicit Client(boost::asio::any_io_executor executor, ClientOptions options = {});

    // Sends the request and reads the whole reply body into memory. A reply with any status
    // is a success; failing to get one is an HttpError ("error sending request for url
    // (…)", causes from curl and the OS), a cancellation CoreError::cancelled().
    boost::asio::awaitable<Result<Response>> fetch(Request request);

    // Sends the request and returns as soon as the final reply's status and headers are in
    // (after redirects); the body is then pulled from the StreamedResponse.
    boost::asio::awaitable<Result<StreamedResponse>> stream(Request request);

    const ClientOptions& options() const;
    boost::asio::any_io_executor executor() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace qelt_core::transport::http
