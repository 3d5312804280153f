/*
 * Finds out how much GPU memory the device has by running llama-server and parsing the device
 * lines it prints. The outcome is kept in one process-wide record, from which the sizing budget is
 * computed without running the tool again. Detections run one at a time and are spaced by a
 * minimum interval, normally on a background thread; readers take only the list's lock and so do
 * not wait for the tool.
 */
#include "engines/gpu.hpp"

#include <charconv>
#include <mutex>
#include <thread>

#include "engines/tool_run.hpp"
#include "foundation/log.hpp"
#include "system/files.hpp"

namespace qelt_core::engines {
namespace fs = std::filesystem;

namespace {

// The largest MiB count whose byte value still fits 64 bits: (2^44 - 1) * 2^20 is 2^64 - 2^20.
constexpr std::uint64_t kMaxMib = (std::uint64_t{1} << 44) - 1;
constexpr std::uint64_t kMib = 1048576;
constexpr std::uint64_t kGpuReserve = 1073741824;
constexpr std::chrono::seconds kListDevicesLimit{60};

// The lock running is taken before the other two, which are held briefly and not together. No list
// means none was ever read; an empty list means the tool ran and named no GPU.
struct Detection {
    std::mutex running;  // held for a whole detection
    std::mutex list_mutex;
    std::optional<std::vector<status::GpuView>> list;
    std::mutex time_mutex;
    std::optional<std::chrono::steady_clock::time_point> last;
};

Detection& detection() {
    static Detection d;
    return d;
}

std::string_view trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parse_mib(std::string_view text) {
    // std::from_chars does not accept a leading plus, so it is removed here.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || v > kMaxMib) return std::nullopt;
    return v;
}

}  // namespace

std::optional<status::GpuView> parse_device_list(std::string_view line) {
    line = trim(line);
    const auto colon = line.find(": ");
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view device = line.substr(0, colon);
    const std::string_view rest = line.substr(colon + 2);
    // Searches from the end because the name may hold parentheses itself: in "A0: Card (X) (8192
    // MiB, 8000 MiB free)" the name is "Card (X)".
    const auto paren = rest.rfind(" (");
    if (paren == std::string_view::npos) return std::nullopt;
    const std::string_view name = rest.substr(0, paren);
    std::string_view amounts = rest.substr(paren + 2);
    constexpr std::string_view kEnding = " MiB free)";
    if (!amounts.ends_with(kEnding)) return std::nullopt;
    amounts.remove_suffix(kEnding.size());
    const auto sep = amounts.find(" MiB, ");
    if (sep == std::string_view::npos) return std::nullopt;
    const auto total = parse_mib(trim(amounts.substr(0, sep)));
    const auto free = parse_mib(trim(amounts.substr(sep + 6)));
    if (!total || !free || *total == 0) return std::nullopt;
    return status::GpuView{std::string(device), std::string(name), *total * kMib, *free * kMib};
}

void detect_gpus(const fs::path& llama_dir, std::chrono::seconds min_interval) {
    Detection& d = detection();
    std::lock_guard running(d.running);
    {
        std::lock_guard lock(d.time_mutex);
        const auto now = std::chrono::steady_clock::now();
        // Checked after waiting for running, so a caller held up by another detection sees its
        // fresh time and returns instead of starting the tool again.
        if (d.last && (now < *d.last || now - *d.last < min_interval)) return;
    }
    system::ProcessSpec spec;
    spec.program = (llama_dir / "llama-server").string();
    spec.args = {"--list-devices"};
    spec.env = {{"LD_LIBRARY_PATH", llama_dir.string()}};
    spec.stdin_null = false;
    const auto output = run_with_timeout(std::move(spec), kListDevicesLimit);

    std::vector<status::GpuView> found;
    if (output) {
        std::string_view rest = *output;
        while (!rest.empty()) {
            const auto nl = rest.find('\n');
            if (auto gpu = parse_device_list(rest.substr(0, nl))) found.push_back(std::move(*gpu));
            // The last line may lack a newline. Without this exit, npos + 1 would wrap to 0,
            // nothing would be removed and the loop would not end.
            if (nl == std::string_view::npos) break;
            rest.remove_prefix(nl + 1);
        }
        if (found.empty()) {
            log::info(kGpuTarget, "no GPU found; sizing models by system memory");
        }
        for (const auto& gpu : found) {
            log::info(kGpuTarget, "GPU memory",
                      {log::field("device", gpu.device), log::field("name", gpu.name),
                       log::field("total_mib", gpu.total_bytes >> 20), log::field("free_mib", gpu.free_bytes >> 20)});
        }
        std::lock_guard lock(d.list_mutex);
        // Replaces the list only after a successful run; when the tool fails, the previous list
        // stays in use.
        d.list = std::move(found);
    } else {
        log::info(kGpuTarget, "GPU memory not read; sizing models by system memory");
    }
    std::lock_guard lock(d.time_mutex);
    // Set after failures too, and at the end of the run, so the interval counts from when the tool
    // finished.
    d.last = std::chrono::steady_clock::now();
}

void start_gpu_detection(const fs::path& llama_dir) {
    const fs::path program = llama_dir / "llama-server";
    if (const auto info = system::stat_path(program); !info || !info->regular) return;
    // The thread is detached and may outlive the caller, so it captures its own copy of the path.
    std::thread([llama_dir] { detect_gpus(llama_dir, kGpuDetectionSpacing); }).detach();
}

std::optional<std::vector<status::GpuView>> detected_gpus() {
    Detection& d = detection();
    std::lock_guard lock(d.list_mutex);
    return d.list;
}

std::optional<std::uint64_t> gpu_memory_budget() {
    const auto gpus = detected_gpus();
    // None tells the caller there is no GPU to size by, which differs from a budget of 0, where
    // GPUs exist but have no memory to spare.
    if (!gpus || gpus->empty()) return std::nullopt;
    std::uint64_t budget = 0;
    // Holds back 1 GiB on each GPU: 8 GiB free adds 7 GiB, while 1 GiB or less adds 0 instead of
    // wrapping below zero.
    for (const auto& gpu : *gpus) budget += gpu.free_bytes > kGpuReserve ? gpu.free_bytes - kGpuReserve : 0;
    return budget;
}

namespace detail {
void reset_gpu_detection() {
    Detection& d = detection();
    // Waits for a detection in progress, which would otherwise write its list and time after the
    // reset.
    std::lock_guard running(d.running);
    {
        std::lock_guard lock(d.list_mutex);
        d.list.reset();
    }
    std::lock_guard lock(d.time_mutex);
    d.last.reset();
}

// Leaves the time of the last detection alone, so a later detect_gpus call may still replace this
// list.
void set_detected_gpus(std::optional<std::vector<status::GpuView>> gpus) {
    Detection& d = detection();
    std::lock_guard lock(d.list_mutex);
    d.list = std::move(gpus);
}
}  // namespace detail

}  // namespace qelt_core::engines
