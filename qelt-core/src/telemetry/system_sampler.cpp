/*
 * Builds a metrics sample from kernel text files, a disk callback and up to two GPU sources.
 * Construction takes a first CPU reading and decides which GPU sources exist; each sample then
 * compares a new CPU reading with the stored one and replaces it. The other figures are read
 * afresh. A source that cannot be read leaves its figure unset or at -1 and does not fail the
 * sample.
 */
#include "telemetry/system_sampler.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "system/path_lookup.hpp"

namespace qelt_core::telemetry {
namespace fs = std::filesystem;
namespace {

// An empty file gives an empty string; only a file that cannot be opened or read gives none.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string out = text.str();
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::optional<std::int64_t> read_integer(const fs::path& path) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // The whole text must be a number: `42000` passes, `42 C` does not.
    if (ec != std::errc() || end != text->data() + text->size()) return std::nullopt;
    return value;
}

// Entries of a directory whose names start with `prefix`, in name order; none when unlistable.
std::vector<fs::path> entries(const fs::path& dir, std::string_view prefix = {}) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) out.push_back(it->path());
    // Directory order is unspecified; sorting makes the choice of the first battery repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

double round2(double v) { return std::round(v * 100.0) / 100.0; }

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

struct Memory {
    std::uint64_t total = 0;
    std::uint64_t available = 0;
};

Memory read_memory(const fs::path& proc_root) {
    Memory m;
    std::ifstream in(proc_root / "meminfo");
    std::string key;
    std::uint64_t kib = 0;
    std::string unit;
    while (in >> key >> kib) {
        // Drops the rest of the line, so the next read starts at a key. `MemTotal: 16384 kB`
        // becomes 16777216 bytes; a key that is absent leaves its field at 0.
        std::getline(in, unit);
        if (key == "MemTotal:") m.total = kib * 1024;
        else if (key == "MemAvailable:") m.available = kib * 1024;
    }
    return m;
}

// Compares in thousandths of a degree and converts at the end: sensors at 45000 and 61500 give
// 61.5. Without a readable sensor the answer is -1.
float hottest_temperature(const fs::path& sys_root) {
    std::optional<std::int64_t> hottest;
    auto consider = [&](const fs::path& file) {
        if (auto milli = read_integer(file)) hottest = hottest ? std::max(*hottest, *milli) : *milli;
    };
    for (const auto& zone : entries(sys_root / "class" / "thermal", "thermal_zone")) consider(zone / "temp");
    for (const auto& hwmon : entries(sys_root / "class" / "hwmon", "hwmon"))
        for (const auto& file : entries(hwmon, "temp"))
            if (file.filename().string().ends_with("_input")) consider(file);
    if (!hottest) return -1.0F;
    return static_cast<float>(*hottest) / 1000.0F;
}

void read_battery(const fs::path& sys_root, transport::MetricsSample& sample) {
    for (const auto& supply : entries(sys_root / "class" / "power_supply")) {
        // A supply whose type cannot be read differs from "Battery" too, and is skipped.
        if (read_text(supply / "type") != "Battery") continue;
        const auto capacity = read_integer(supply / "capacity");
        sample.battery_percent = capacity ? static_cast<float>(*capacity) : -1.0F;
        const auto status = read_text(supply / "status").value_or("");
        if (status == "Charging" || status == "Full") sample.power = "mains";
        else if (status == "Discharging" || status == "Empty") sample.power = "battery";
        else sample.power.reset();
        return;
    }
    // A machine without a battery says nothing of its power source.
    sample.battery_percent = -1.0F;
    sample.power.reset();
}

}  // namespace

SystemSampler::SystemSampler() : SystemSampler(Options{}) {}

SystemSampler::SystemSampler(Options options) : options_(std::move(options)) {
    // Calling an empty std::function throws, so a missing gauge becomes one that answers
    // "unknown".
    if (!options_.free_disk_bytes) options_.free_disk_bytes = [] { return std::optional<std::uint64_t>(); };
    // The baseline for the first sample's CPU figure.
    previous_ = read_cpu();
    if (const auto& tool = options_.nvidia_smi) {
        std::error_code ec;
        const bool found = tool->find('/') != std::string::npos ? fs::is_regular_file(*tool, ec)
                                                                : system::find_on_path(*tool);
        if (found) gpu_watch_ = std::make_unique<GpuWatch>(GpuWatch::Options{*tool, options_.clock});
    }
    // Probed once: when no figure is found now, later samples do not look for it.
    drm_ = read_drm_busy_percent(options_.sys_root).has_value();
}

SystemSampler::~SystemSampler() = default;

std::optional<SystemSampler::CpuTimes> SystemSampler::read_cpu() const {
    std::ifstream in(options_.proc_root / "stat");
    std::string label;
    if (!(in >> label) || label != "cpu") return std::nullopt;
    // Only the first eight counters are summed; the guest times after them are already counted in
    // user time by the kernel.
    std::uint64_t field[8] = {};
    for (auto& f : field)
        if (!(in >> f)) return std::nullopt;
    CpuTimes t;
    for (const auto f : field) t.total += f;
    t.idle = field[3] + field[4];  // idle and waiting for I/O
    return t;
}

transport::MetricsSample SystemSampler::sample_gpu_and_power() {
    std::lock_guard lock(mutex_);
    transport::MetricsSample s;
    const auto since = options_.clock->wall_now().time_since_epoch();
    s.timestamp = since.count() < 0 ? 0.0 : std::chrono::duration<double>(since).count();

    const auto now = read_cpu();
    // From total 1000 and idle 800 to total 1200 and idle 950, 50 of 200 ticks were busy: 25%.
    // Without a growing total there is nothing to divide by, and the figure keeps its default. An
    // idle count that went backwards counts as no idle time.
    if (now && previous_ && now->total > previous_->total) {
        const double total = static_cast<double>(now->total - previous_->total);
        const double idle = static_cast<double>(now->idle >= previous_->idle ? now->idle - previous_->idle : 0);
        s.cpu_usage = static_cast<float>(std::clamp((total - idle) / total * 100.0, 0.0, 100.0));
    }
    // A failed read keeps the old baseline, so the next figure covers the longer span.
    if (now) previous_ = now;

    const Memory memory = read_memory(options_.proc_root);
    // Guards the division and the unsigned subtraction. With 16 GiB in total and 4 GiB available,
    // usage is 75% and headroom 4.0.
    if (memory.total > 0 && memory.available <= memory.total) {
        s.ram_usage = static_cast<float>(static_cast<double>(memory.total - memory.available) /
                                         static_cast<double>(memory.total) * 100.0);
        s.ram_headroom_gb = round2(static_cast<double>(memory.available) / kGiB);
    }

    const auto free_disk = options_.free_disk_bytes();
    s.storage_available_gb = free_disk ? round2(static_cast<double>(*free_disk) / kGiB) : -1.0;
    s.temperature_celsius = hottest_temperature(options_.sys_root);
    const float nvidia = gpu_watch_ ? gpu_watch_->utilisation() : -1.0F;
    const float drm = drm_ ? read_drm_busy_percent(options_.sys_root).value_or(-1.0F) : -1.0F;
    // -1 marks a missing source, so the larger value is the real reading, or -1 when both are
    // missing.
    s.gpu_usage = std::max(nvidia, drm);
    read_battery(options_.sys_root, s);
    s.tokens_per_second = 0;
    s.ttft_ms = -1;
    return s;
}

}  // namespace qelt_core::telemetry
