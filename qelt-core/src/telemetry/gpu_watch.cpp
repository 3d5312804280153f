#include "telemetry/gpu_watch.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>
#include <system_error>

#include "foundation/read_file.hpp"
#include "foundation/utf8.hpp"
#include "system/path_lookup.hpp"
#include "system/process.hpp"

namespace qelt_core::telemetry {
namespace fs = std::filesystem;

struct GpuWatch::Shared {
    Options options;
    mutable std::mutex mutex;
    std::optional<Clock::Instant> reading_at;
    float reading = -1.0F;
    // The running tool. Touched only under the mutex; whoever takes it out waits for it.
    mutable std::optional<system::Process> child;
    std::uint64_t started = 0;
    std::uint64_t finished = 0;
    std::vector<std::uint64_t> ended;  // start numbers whose thread has returned
    bool closing = false;              // the owner is going: a new child is killed at once
};

namespace {

std::string_view trim(std::string_view text) {
    constexpr std::string_view kSpace = " \t\r\n\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

std::optional<std::uint32_t> parse_index(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<float> parse_float(std::string_view text) {
    // from_chars takes a leading minus but no plus; a plus and a minus together is no number.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-')) return std::nullopt;
    }
    float value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool fresh_at(const std::optional<Clock::Instant>& stamp, Clock::Instant now) {
    return stamp && (*stamp > now || now - *stamp < kGpuReadingFresh);
}

// Takes the held child out when it is still the one with this process id (any child at all
// when `pid` is 0).
std::optional<system::Process> take_child(GpuWatch::Shared& shared, int pid = 0) {
    std::lock_guard lock(shared.mutex);
    if (!shared.child || (pid != 0 && shared.child->pid() != pid)) return std::nullopt;
    return std::exchange(shared.child, std::nullopt);
}

// Splits the tool's output into lines and hands each to `on_line`. Stops at the end of the
// output, a read error or a line that is not UTF-8; an overlong line is dropped whole.
template <typename OnLine>
void read_lines(int fd, OnLine&& on_line) {
    std::string pending;
    bool dropping = false;  // inside a line past the limit, until its line feed
    char chunk[8 * 1024];
    auto deliver = [&](std::string_view line) {
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!is_valid_utf8(line)) return false;
        on_line(line);
        return true;
    };
    for (;;) {
        const auto got = system::read_some(fd, chunk);
        if (!got || *got == 0) break;
        std::string_view data(chunk, *got);
        while (!data.empty()) {
            const auto newline = data.find('\n');
            const std::string_view part = data.substr(0, newline);
            if (!dropping) pending.append(part);
            if (pending.size() > kGpuLineLimit) {
                pending.clear();
                dropping = true;
            }
            if (newline == std::string_view::npos) break;
            data.remove_prefix(newline + 1);
            if (!dropping && !deliver(pending)) return;
            pending.clear();
            dropping = false;
        }
    }
    if (!dropping && !pending.empty()) deliver(pending);
}

// The watcher thread: one run of the tool, its lines into the shared reading, then the tool
// reaped. Nothing is logged: a GPU reading is a best-effort figure.
void run_gpu_watch(std::shared_ptr<GpuWatch::Shared> shared, std::uint64_t number) {
    system::name_this_thread("gpu-watch");
    system::ProcessSpec spec;
    spec.program = shared->options.program;
    spec.args = gpu_watch_args();
    spec.stdin_null = true;
    spec.stdout_to = system::Redirect::capture();
    spec.stderr_to = system::Redirect::null();
    // The tool dies with this thread, which lives until the tool has been reaped.
    spec.die_with_parent = true;
    auto started = system::Process::spawn(spec);
    if (started) {
        const int pid = started->pid();
        system::UniqueFd out = started->take_stdout();
        std::optional<system::Process> replaced;
        bool closing = false;
        {
            std::lock_guard lock(shared->mutex);
            closing = shared->closing;
            if (!closing) {
                replaced = std::exchange(shared->child, std::move(*started));
            }
        }
        replaced.reset();  // an older child has been killed by the restart; reap what is left
        if (closing) {
            started->kill_and_reap();
        } else {
            GpuLineReader reader;
            read_lines(out.get(), [&](std::string_view line) {
                if (const auto value = reader.feed(line)) {
                    std::lock_guard lock(shared->mutex);
                    shared->reading_at = shared->options.clock->now();
                    shared->reading = *value;
                }
            });
            out.reset();
            // Its output is over: a tool that lingers is of no further use, so it does not get
            // to hold this thread.
            if (auto mine = take_child(*shared, pid)) mine->kill_and_reap();
        }
    }
    std::lock_guard lock(shared->mutex);
    shared->finished = std::max(shared->finished, number);
    shared->ended.push_back(number);
}

}  // namespace

std::vector<std::string> gpu_watch_args() {
    return {"--query-gpu=index,utilization.gpu", "--format=csv,noheader,nounits", "--loop=5"};
}

std::optional<float> GpuLineReader::feed(std::string_view line) {
    const auto comma = line.find(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const auto index = parse_index(trim(line.substr(0, comma)));
    if (!index) return std::nullopt;
    if (!last_index_ || *last_index_ >= *index) cycle_max_ = -1.0F;
    const auto value = parse_float(trim(line.substr(comma + 1)));
    if (value && std::isfinite(*value) && *value >= 0.0F && *value <= 100.0F) cycle_max_ = std::max(cycle_max_, *value);
    last_index_ = *index;
    return cycle_max_;
}

GpuWatch::GpuWatch(Options options) : shared_(std::make_shared<Shared>()) {
    shared_->options = std::move(options);
    if (!shared_->options.clock) shared_->options.clock = system_clock();
}

GpuWatch::~GpuWatch() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->closing = true;
    }
    if (auto child = take_child(*shared_)) child->kill_and_reap();
    for (auto& reader : readers_) reader.thread.join();
}

GpuWatch::Check GpuWatch::check() const {
    const auto now = shared_->options.clock->now();
    std::lock_guard lock(shared_->mutex);
    return {shared_->child && shared_->child->running(), fresh_at(shared_->reading_at, now)};
}

std::uint64_t GpuWatch::started() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->started;
}

std::uint64_t GpuWatch::finished() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->finished;
}

float GpuWatch::utilisation() {
    const auto& clock = *shared_->options.clock;
    if (!check().fresh && (!last_start_ || clock.now() - *last_start_ >= kGpuWatchRestartAfter)) restart();
    const auto now = clock.now();
    std::lock_guard lock(shared_->mutex);
    return fresh_at(shared_->reading_at, now) ? shared_->reading : -1.0F;
}

void GpuWatch::restart() {
    if (check().running) {
        if (auto child = take_child(*shared_)) child->kill_and_reap();
    }
    join_ended_threads();
    last_start_ = shared_->options.clock->now();
    std::uint64_t number = 0;
    {
        std::lock_guard lock(shared_->mutex);
        number = ++shared_->started;
    }
    try {
        readers_.push_back({number, std::thread(run_gpu_watch, shared_, number)});
    } catch (const std::system_error&) {
        std::lock_guard lock(shared_->mutex);
        shared_->finished = std::max(shared_->finished, number);
    }
    // Wait, in real time, for the first line: a sample that started the tool can usually
    // report its figure at once.
    const auto until = std::chrono::steady_clock::now() + kGpuFirstReadingWait;
    while (std::chrono::steady_clock::now() < until) {
        if (check().fresh || finished() >= started()) break;
        std::this_thread::sleep_for(kGpuFirstReadingPoll);
    }
}

void GpuWatch::join_ended_threads() {
    std::vector<std::uint64_t> ended;
    {
        std::lock_guard lock(shared_->mutex);
        ended.swap(shared_->ended);
    }
    std::erase_if(readers_, [&](Reader& reader) {
        if (std::find(ended.begin(), ended.end(), reader.number) == ended.end()) return false;
        reader.thread.join();
        return true;
    });
}

std::optional<float> read_drm_busy_percent(const fs::path& sys_root) {
    std::error_code ec;
    fs::directory_iterator it(sys_root / "class" / "drm", ec);
    if (ec) return std::nullopt;
    std::optional<float> busiest;
    for (fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        if (!name.starts_with("card") || name.size() == 4 ||
            !std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        const auto text = read_whole_file(it->path() / "device" / "gpu_busy_percent");
        if (!text) continue;
        const auto value = parse_float(trim(*text));
        if (!value || !(*value >= 0.0F && *value <= 100.0F)) continue;
        busiest = busiest ? std::max(*busiest, *value) : *value;
    }
    return busiest;
}

}  // namespace qelt_core::telemetry
