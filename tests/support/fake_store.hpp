#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace qelt_test {

// How the fake store mistreats the replies for one object path. Everything unset means an
// honest reply. The misbehaviour holds for the next `times` replies of that path (every one
// when `times` is negative); after that the path is served honestly again.
struct Misbehaviour {
    int times = -1;
    // Close the connection after this many body bytes of the reply (a cut transfer).
    std::optional<std::uint64_t> cut_after;
    // Ignore Range and If-Range: always a 200 with the whole body.
    bool refuse_ranges = false;
    // After this many body bytes, send nothing more for `stall_for`, then close.
    std::optional<std::uint64_t> stall_after;
    std::chrono::milliseconds stall_for{0};
    // The Content-Length announced instead of the true one (the body is sent as it is).
    std::optional<std::uint64_t> declared_length;
    // The complete length that a 206 reply's Content-Range announces instead of the true one.
    std::optional<std::uint64_t> declared_complete_length;
    // No Content-Length: the body ends when the connection closes.
    bool no_content_length = false;
    // These bytes instead of the stored file, under the file's own validators (a store that
    // serves the wrong content).
    std::optional<std::string> body;
    // Reply with this status and a short text body instead.
    unsigned status = 0;
    // Answer the request only after this delay.
    std::chrono::milliseconds delay{0};
};

// One request as the fake store received it. Header names are in lower case. (Named apart
// from the fake HTTP server's record: both live in the one test-support library.)
struct StoreRequest {
    std::string method;
    std::string path;   // without the query, as sent (still percent-encoded)
    std::string query;  // after "?", without it
    std::map<std::string, std::string> headers;
    unsigned status = 0;  // the status the store answered with
};

// A static object store on 127.0.0.1 over plain HTTP/1.1: a temporary directory whose files
// are served at their relative paths ("/index/manifest.v1.json"). GET only, one request per
// connection. Replies carry Content-Length, a strong ETag and Last-Modified (both change
// when the file is replaced through put()), and honour "Range: bytes=N-" / "bytes=N-M" with
// If-Range, answering 206 with Content-Range (416 past the end). A missing file is a 404.
// Every request is recorded. The store stops, and frees its port, when destroyed or stop()ped.
class FakeStore {
public:
    FakeStore();
    ~FakeStore();
    FakeStore(const FakeStore&) = delete;
    FakeStore& operator=(const FakeStore&) = delete;

    // "http://127.0.0.1:{port}".
    std::string base_url() const;
    std::string url(std::string_view path) const;  // base_url() + "/" + path
    std::uint16_t port() const;
    const std::filesystem::path& root() const;

    // Stores bytes at a relative path, replacing the file and its validators.
    void put(const std::string& path, std::string_view bytes);
    // Stores a file of `size` bytes of a repeatable pattern (for large transfers) without
    // holding it in memory.
    void put_pattern(const std::string& path, std::uint64_t size);

    void misbehave(const std::string& path, Misbehaviour how);
    void behave(const std::string& path);  // drops the path's misbehaviour

    std::vector<StoreRequest> requests() const;
    std::vector<StoreRequest> requests_for(std::string_view path) const;  // path with leading "/"
    void clear_requests();

    // Closes the listening socket and every open connection: afterwards the base URL
    // refuses connections (an unreachable store).
    void stop();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Builds the store's index "index/manifest.v1.json" with correct digests.
class StoreIndex {
public:
    // The raw text of "schema"; "1" unless a test wants another (e.g. "2", "\"1\"", "1.5").
    std::string schema = "1";

    void set_default(const std::string& capability, const std::string& artifact, const std::string& version);
    // Puts the archive into the store at `path` and lists it as that build with its SHA-256,
    // which it returns.
    std::string add_build(FakeStore& store, const std::string& capability, const std::string& artifact,
                          const std::string& version, const std::string& build_id, const std::string& path,
                          std::string_view bytes);
    // Lists a build with a JSON value of the test's own making (missing or odd members).
    void add_raw_build(const std::string& capability, const std::string& artifact, const std::string& version,
                       const std::string& build_id, const std::string& raw_json);

    std::string json() const;
    // Writes json() to "index/manifest.v1.json" in the store.
    void publish(FakeStore& store) const;

private:
    std::map<std::string, std::map<std::string, std::string>> defaults_;
    // capability -> artifact -> version -> build id -> raw JSON of the entry
    std::map<std::string, std::map<std::string, std::map<std::string, std::map<std::string, std::string>>>> builds_;
};

// The byte at `offset` of put_pattern's content.
char pattern_byte(std::uint64_t offset);

}  // namespace qelt_test
