#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qelt_test {

// A stand-in for a Zenoh 1.x router on loopback, for tests that need a bus. It speaks the
// client subset of the protocol (INIT/OPEN with optional user/password authentication and
// the patch level, keep-alives, frames and fragments, PUSH/PUT, subscriber declarations,
// key expression declarations, CLOSE) with its own small encoder and decoder, written apart
// from the client's codec so that a fault in one is not mirrored by the other. It behaves
// like zenoh-pico 1.9 where the two may differ: it answers a client that announces no
// patch with an INIT ack whose extension flag is set but that carries nothing, sends the
// fragments of large messages flagged best effort, ignores fragments that do not start
// with the "first" marker once patch 1 is agreed, and reads a frame's network messages to
// the end of its batch, so that a keep-alive behind a frame ends the link. It runs on its
// own thread; every method is thread-safe. It stops by itself when destroyed.
class FakeZenohRouter {
public:
    struct Options {
        // When set, sessions must authenticate with exactly this user and password.
        std::optional<std::string> user;
        std::optional<std::string> password;
        std::chrono::milliseconds lease{10'000};  // announced in OPEN; keep-alives at a quarter
        std::uint16_t batch_size = 65'535;       // announced in INIT
        // Deliver injected samples through a key expression the router declares to the
        // session (a scope id plus a suffix), as real routers do, instead of the full key.
        bool declare_key_exprs = true;
        // Fragments of large samples flagged best effort, as zenoh-pico sends them; false:
        // reliable.
        bool best_effort_fragments = true;
        std::uint16_t port = 0;  // 0: any free port
        // When both are set the router also accepts TLS (see tls_endpoint) with this
        // certificate chain and key (PEM files), e.g. from make_tls_test_cert.
        std::optional<std::filesystem::path> tls_certificate;
        std::optional<std::filesystem::path> tls_private_key;
    };

    struct Put {
        std::string key;
        std::vector<std::uint8_t> payload;
    };

    FakeZenohRouter();
    explicit FakeZenohRouter(Options options);
    ~FakeZenohRouter();
    FakeZenohRouter(const FakeZenohRouter&) = delete;
    FakeZenohRouter& operator=(const FakeZenohRouter&) = delete;

    // "tcp/127.0.0.1:<port>": the endpoint a client configuration names.
    std::string endpoint() const;
    std::uint16_t port() const;
    // "tls/<host>:<tls port>"; `host` is the name the client verifies the certificate against.
    std::string tls_endpoint(const std::string& host = "localhost") const;

    // Puts `payload` on `key`: every open session with a subscriber on exactly that key gets
    // it, in injection order. Returns how many sessions it was sent to.
    std::size_t inject(const std::string& key, const std::vector<std::uint8_t>& payload);
    std::size_t inject(const std::string& key, const std::string& payload);

    // Every put received from a client, in arrival order (reassembled when fragmented).
    std::vector<Put> puts() const;
    bool wait_for_puts(std::size_t count, std::chrono::milliseconds timeout) const;
    void clear_puts();

    // Re-injects every put received on any key as a sample on `inbox_key` (an echo for
    // round-trip measurements). Empty: no echo.
    void set_echo(const std::string& inbox_key);

    // Sessions that completed the handshake and are still open.
    std::size_t sessions() const;
    bool wait_for_sessions(std::size_t count, std::chrono::milliseconds timeout) const;
    // Waits until some open session has a subscriber declared on `key`.
    bool wait_for_subscriber(const std::string& key, std::chrono::milliseconds timeout) const;
    // Handshakes refused for bad or missing credentials, and CLOSE messages received.
    std::size_t refused_handshakes() const;
    std::size_t close_messages() const;
    // TCP connections accepted so far (each connection attempt of a client counts).
    std::size_t connections_accepted() const;
    // Keep-alives received from clients.
    std::size_t keep_alives_received() const;
    // Batches that ended a link because they held something a peer must refuse (a keep-alive
    // behind a frame, an unknown message).
    std::size_t rejected_batches() const;
    // Fragments from clients ignored because their chain did not start with the "first"
    // marker while patch 1 was agreed.
    std::size_t unmarked_fragments() const;
    // The patch level agreed with the last client, or nullopt when it announced none.
    std::optional<std::uint64_t> last_patch() const;
    // Sends `batch` (one batch, without its length prefix) as is to every open session, for
    // tests of what a client does with messages it must refuse.
    void send_raw_batch(const std::vector<std::uint8_t>& batch);
    // The user name the last authenticated session gave.
    std::string last_user() const;

    // Stops sending anything (keep-alives included) while still reading: the client's lease
    // runs out. true resumes.
    void set_silent(bool silent);
    // Stops reading from the sessions (keep-alives still go out): what clients send piles
    // up until their writes block. false reads on.
    void set_stalled(bool stalled);
    // Ends every open link abruptly, without CLOSE; the listener stays.
    void drop_links();
    // Stops listening and drops every link; start() listens again on the same port.
    void stop();
    void start();
    // stop() then start(): the router went away and came back.
    void restart();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace qelt_test
