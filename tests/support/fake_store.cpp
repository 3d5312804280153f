/*
 * Serves the files of a temporary directory over plain HTTP on the loopback address, so tests can
 * download through a real socket and script how single replies go wrong. One thread accepts
 * connections and starts a thread for each, which reads one request, takes any misbehaviour set
 * for its path, answers and closes. Test calls such as put() and requests() meet those threads in
 * State, whose mutex guards the maps and vectors. stop() has to join the threads before State
 * goes, as they hold plain pointers to it. StoreIndex gathers builds in memory and writes them to
 * the store as JSON when published.
 */
#include "support/fake_store.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/archive_builder.hpp"

namespace qelt_test {
namespace fs = std::filesystem;

namespace {

std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return std::string(s);
}

std::string http_date(std::time_t t) {
    char buf[64];
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Loops because send() may take only part of the data. Returns false once the peer has gone or
// stop() has shut the socket down.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

struct Validators {
    std::string etag;
    std::string last_modified;
};

}  // namespace

// The offset times 31 repeats every 256 bytes, so the shifted terms tell blocks apart: offsets 1
// and 257 both give 31, while 4097 gives 127007 + 7, whose low byte is 38.
char pattern_byte(std::uint64_t offset) {
    // Varies within and across blocks so that a misplaced or repeated block changes the digest.
    return static_cast<char>((offset * 31 + (offset >> 12) * 7 + (offset >> 20)) & 0xFF);
}

struct FakeStore::State {
    TempDir dir;
    int listener = -1;
    std::uint16_t port = 0;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    // poll() in the accept loop waits without a time limit; a byte in this pipe is what wakes it
    // to stop.
    int wake_pipe[2] = {-1, -1};

    // Guards the containers and the counter below. It is not recursive, so no method may call
    // another that locks while holding it.
    mutable std::mutex mutex;
    std::condition_variable stopped;
    std::map<std::string, Misbehaviour> misbehaviour;
    std::map<std::string, Validators> validators;
    std::vector<StoreRequest> requests;
    std::vector<std::thread> connections;
    std::vector<int> open_fds;
    std::uint64_t generation = 0;

    void accept_loop();
    void serve(int fd);
    Validators validators_for(const std::string& path, const fs::path& file);
    void record(StoreRequest request) {
        std::lock_guard lock(mutex);
        requests.push_back(std::move(request));
    }
    // Waits up to `d`; false when the store is stopping.
    bool pause(std::chrono::milliseconds d) {
        // wait_for returns the predicate's value, true when stopping, hence the negation. The
        // mutex is released while waiting, so other connections go on during a long delay.
        std::unique_lock lock(mutex);
        return !stopped.wait_for(lock, d, [&] { return stopping.load(); });
    }
};

FakeStore::FakeStore() : state_(std::make_shared<State>()) {
    // sendfile has no MSG_NOSIGNAL: a client that hangs up early must not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    auto& s = *state_;
    s.listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.listener < 0) throw std::runtime_error("fake store: socket failed");
    int one = 1;
    ::setsockopt(s.listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(s.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(s.listener, 64) != 0)
        throw std::runtime_error("fake store: bind failed");
    socklen_t len = sizeof addr;
    ::getsockname(s.listener, reinterpret_cast<sockaddr*>(&addr), &len);
    s.port = ntohs(addr.sin_port);
    if (::pipe2(s.wake_pipe, O_CLOEXEC) != 0) throw std::runtime_error("fake store: pipe failed");
    s.acceptor = std::thread([st = state_.get()] { st->accept_loop(); });
}

FakeStore::~FakeStore() {
    stop();
    ::close(state_->wake_pipe[0]);
    ::close(state_->wake_pipe[1]);
}

void FakeStore::stop() {
    auto& s = *state_;
    // Only the first call goes on; the destructor calls stop() again after a test has done so and
    // finds nothing to do.
    if (s.stopping.exchange(true)) return;
    {
        // Shutting down, not closing, wakes threads blocked in recv() or send() while each thread
        // stays the one that closes its descriptor.
        std::lock_guard lock(s.mutex);
        for (int fd : s.open_fds) ::shutdown(fd, SHUT_RDWR);
    }
    // The mutex was taken after the flag was set, so a pause() that saw the flag unset is already
    // waiting by now and cannot miss this.
    s.stopped.notify_all();
    char byte = 0;
    [[maybe_unused]] auto ignored = ::write(s.wake_pipe[1], &byte, 1);
    if (s.acceptor.joinable()) s.acceptor.join();
    ::close(s.listener);
    s.listener = -1;
    // The list is swapped out so that the joins run without the mutex: each connection thread
    // needs it for its last step, and holding it here would deadlock.
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(s.mutex);
        threads.swap(s.connections);
    }
    for (auto& t : threads) t.join();
}

void FakeStore::State::accept_loop() {
    for (;;) {
        pollfd fds[2] = {{listener, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
        if (stopping) return;
        if (!(fds[0].revents & POLLIN)) continue;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        std::lock_guard lock(mutex);
        // Listed before its thread starts, and both under one lock, so the thread cannot erase the
        // descriptor before it is in the list.
        open_fds.push_back(fd);
        connections.emplace_back([this, fd] {
            serve(fd);
            std::lock_guard inner(mutex);
            // Taken off the list and closed under the same lock: otherwise the system could reuse
            // the number and stop() would shut down another descriptor.
            std::erase(open_fds, fd);
            ::close(fd);
        });
    }
}

// Makes the validators on a path's first request and keeps them until put() or put_pattern() drops
// them, so repeated and resumed downloads see the same ones.
Validators FakeStore::State::validators_for(const std::string& path, const fs::path& file) {
    std::lock_guard lock(mutex);
    auto it = validators.find(path);
    if (it != validators.end()) return it->second;
    struct stat st {};
    ::stat(file.c_str(), &st);
    // A 10-byte file served first gets "10-1" in quotes. After a replacement of the same size
    // within the same second only the counter differs, which is enough to change the ETag.
    Validators v{"\"" + std::to_string(st.st_size) + "-" + std::to_string(++generation) + "\"",
                 http_date(st.st_mtime)};
    validators[path] = v;
    return v;
}

// Answers one request and returns. Each return leads to the connection thread closing the socket,
// which is how cut replies and bodies without a length end.
void FakeStore::State::serve(int fd) {
    // Read the request head.
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        // A client that leaves early or sends an endless head gets no reply and is not recorded.
        if (n <= 0 || head.size() > 65536) return;
        head.append(buf, static_cast<std::size_t>(n));
    }
    StoreRequest req;
    std::size_t line_end = head.find("\r\n");
    {
        std::string line = head.substr(0, line_end);
        auto sp1 = line.find(' ');
        auto sp2 = line.find(' ', sp1 + 1);
        if (sp1 == std::string::npos || sp2 == std::string::npos) return;
        req.method = line.substr(0, sp1);
        std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
        auto q = target.find('?');
        req.path = target.substr(0, q);
        if (q != std::string::npos) req.query = target.substr(q + 1);
    }
    for (std::size_t pos = line_end + 2; pos < head.size();) {
        auto end = head.find("\r\n", pos);
        if (end == std::string::npos || end == pos) break;
        std::string line = head.substr(pos, end - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) req.headers[lower(line.substr(0, colon))] = trim(line.substr(colon + 1));
        pos = end + 2;
    }

    // The keys of put() and misbehave() have no leading slash, while the recorded path keeps it.
    // "/" alone gives an empty name, which matches no file.
    const std::string rel = req.path.size() > 1 ? req.path.substr(1) : std::string();
    Misbehaviour how;
    {
        std::lock_guard lock(mutex);
        auto it = misbehaviour.find(rel);
        if (it != misbehaviour.end()) {
            how = it->second;
            // The copy in how is already taken, so the last counted reply still misbehaves: with
            // times 2 the first request leaves 1, the second reaches 0 and erases the entry. A
            // negative count is never lowered.
            if (it->second.times > 0 && --it->second.times == 0) misbehaviour.erase(it);
        }
    }
    if (how.delay.count() > 0 && !pause(how.delay)) return;

    auto reply_status = [&](unsigned status, std::string_view reason) {
        req.status = status;
        std::string body = std::string(reason) + "\n";
        send_all(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                         "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\nConnection: close\r\n\r\n" + body);
        record(req);
    };
    if (how.status != 0) return reply_status(how.status, "Scripted");
    const fs::path file = dir.path() / rel;
    std::error_code ec;
    if (req.method != "GET") return reply_status(405, "Method Not Allowed");
    if (rel.find("..") != std::string::npos || !fs::is_regular_file(file, ec)) return reply_status(404, "Not Found");

    const Validators v = validators_for(rel, file);
    // A replacement body changes the size but not the validators, and the file has to exist all
    // the same.
    const std::uint64_t size = how.body ? how.body->size() : fs::file_size(file, ec);
    std::uint64_t first = 0;
    std::uint64_t last = size == 0 ? 0 : size - 1;
    bool partial = false;
    if (auto range = req.headers.find("range"); range != req.headers.end() && !how.refuse_ranges) {
        bool validator_ok = true;
        // If-Range must equal one of the current validators as exact text; otherwise the range is
        // dropped and the whole body goes out as a 200, as after a replacement.
        if (auto if_range = req.headers.find("if-range"); if_range != req.headers.end())
            validator_ok = if_range->second == v.etag || if_range->second == v.last_modified;
        const std::string& r = range->second;
        if (validator_ok && r.starts_with("bytes=")) {
            // For 150 stored bytes "bytes=100-199" gives first 100 and last 149, the end being
            // capped. "bytes=-5" leaves no digits before the dash, so stoull throws and the reply
            // is a 400.
            auto dash = r.find('-');
            try {
                first = std::stoull(r.substr(6, dash - 6));
                if (dash + 1 < r.size()) last = std::min<std::uint64_t>(std::stoull(r.substr(dash + 1)), last);
            } catch (...) {
                return reply_status(400, "Bad Request");
            }
            if (first >= size) {
                req.status = 416;
                send_all(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                                 "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
                record(req);
                return;
            }
            partial = true;
        }
    }
    const std::uint64_t length = size == 0 ? 0 : last - first + 1;
    std::string reply = partial ? "HTTP/1.1 206 Partial Content\r\n" : "HTTP/1.1 200 OK\r\n";
    req.status = partial ? 206 : 200;
    if (partial)
        reply += "Content-Range: bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                 std::to_string(how.declared_complete_length.value_or(size)) + "\r\n";
    if (!how.no_content_length)
        reply += "Content-Length: " + std::to_string(how.declared_length.value_or(length)) + "\r\n";
    reply += "ETag: " + v.etag + "\r\nLast-Modified: " + v.last_modified +
             "\r\nAccept-Ranges: bytes\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    // Recorded before the first byte leaves, so a test that has seen this reply finds the request,
    // and cut or stalled transfers are listed too.
    record(req);
    if (!send_all(fd, reply)) return;

    // The body, possibly cut short or held back part way.
    std::uint64_t limit = length;
    // The announced length stays as it was: of 1000 bytes with cut_after 300 the client is told
    // 1000, gets 300 and then sees the connection close.
    if (how.cut_after) limit = std::min(limit, *how.cut_after);
    if (how.stall_after) limit = std::min(limit, *how.stall_after);
    if (how.body) {
        send_all(fd, std::string_view(*how.body).substr(first, limit));
    } else {
        int in = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return;
        off_t offset = static_cast<off_t>(first);
        std::uint64_t left = limit;
        while (left > 0 && !stopping) {
            // sendfile() moves offset on by itself, so only left has to be counted down. A return
            // of 0 means the file ended early.
            ssize_t n = ::sendfile(fd, in, &offset, std::min<std::uint64_t>(left, 1 << 30));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            left -= static_cast<std::uint64_t>(n);
        }
        ::close(in);
    }
    if (how.stall_after && how.stall_for.count() > 0) pause(how.stall_for);
}

std::string FakeStore::base_url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::string FakeStore::url(std::string_view path) const { return base_url() + "/" + std::string(path); }

std::uint16_t FakeStore::port() const { return state_->port; }

const fs::path& FakeStore::root() const { return state_->dir.path(); }

void FakeStore::put(const std::string& path, std::string_view bytes) {
    write_bytes(root() / path, bytes);
    std::lock_guard lock(state_->mutex);
    state_->validators.erase(path);
}

void FakeStore::put_pattern(const std::string& path, std::uint64_t size) {
    const fs::path file = root() / path;
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    // One block is refilled for the whole file: 2500000 bytes go out as 1048576, 1048576 and
    // 402848.
    std::vector<char> block(1 << 20);
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - done));
        for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(done + i);
        out.write(block.data(), static_cast<std::streamsize>(n));
        done += n;
    }
    if (!out) throw std::runtime_error("fake store: cannot write " + file.string());
    std::lock_guard lock(state_->mutex);
    state_->validators.erase(path);
}

void FakeStore::misbehave(const std::string& path, Misbehaviour how) {
    std::lock_guard lock(state_->mutex);
    state_->misbehaviour[path] = std::move(how);
}

void FakeStore::behave(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->misbehaviour.erase(path);
}

std::vector<StoreRequest> FakeStore::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::vector<StoreRequest> FakeStore::requests_for(std::string_view path) const {
    std::vector<StoreRequest> out;
    for (auto& r : requests())
        if (r.path == path) out.push_back(r);
    return out;
}

void FakeStore::clear_requests() {
    std::lock_guard lock(state_->mutex);
    state_->requests.clear();
}

namespace {

// Escapes only quotes and backslashes. Control characters pass unchanged, so the input must not
// hold them if the JSON is to be valid.
std::string quote(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// value turns each entry into JSON text, so nested maps are written by a lambda that calls
// object() again. std::map keeps the keys sorted, so equal content gives equal text.
template <typename Map, typename Fn>
std::string object(const Map& map, Fn value) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, v] : map) {
        if (!first) out += ",";
        first = false;
        out += quote(key) + ":" + value(v);
    }
    return out + "}";
}

}  // namespace

void StoreIndex::set_default(const std::string& capability, const std::string& artifact, const std::string& version) {
    defaults_[capability][artifact] = version;
}

std::string StoreIndex::add_build(FakeStore& store, const std::string& capability, const std::string& artifact,
                                  const std::string& version, const std::string& build_id, const std::string& path,
                                  std::string_view bytes) {
    // The store needs a relative path, as joining root() with "/a" would yield "/a" itself; the
    // index still lists the path as it was given.
    std::string rel = path;
    while (rel.starts_with('/')) rel.erase(0, 1);
    store.put(rel, bytes);
    const std::string digest = sha256_hex(bytes);
    builds_[capability][artifact][version][build_id] = "{\"path\":" + quote(path) + ",\"sha256\":" + quote(digest) + "}";
    return digest;
}

void StoreIndex::add_raw_build(const std::string& capability, const std::string& artifact, const std::string& version,
                               const std::string& build_id, const std::string& raw_json) {
    builds_[capability][artifact][version][build_id] = raw_json;
}

std::string StoreIndex::json() const {
    std::string out = "{\"schema\":" + schema;
    out += ",\"defaults\":" + object(defaults_, [](const auto& artifacts) {
               return object(artifacts, [](const std::string& v) { return quote(v); });
           });
    for (const auto& [capability, artifacts] : builds_) {
        out += "," + quote(capability) + ":" + object(artifacts, [](const auto& versions) {
                   return object(versions, [](const auto& ids) {
                       return object(ids, [](const std::string& raw) { return raw; });
                   });
               });
    }
    return out + "}";
}

// Builds added later show up only after another publish(), which also gives the index a new ETag.
void StoreIndex::publish(FakeStore& store) const { store.put("index/manifest.v1.json", json()); }

}  // namespace qelt_test
