// Arbitrary bytes as the kernel's /proc and /sys files the agent reads: the CPU, memory,
// temperature, GPU-busy and battery figures of a metrics sample, and the TCP socket table the
// gateway asks which local user holds a connection. The input is cut at NUL bytes into the
// files' contents; nothing may crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "system/socket_owner.hpp"
#include "telemetry/system_sampler.hpp"
#include "scratch_folder.hpp"

namespace fs = std::filesystem;

namespace {

const fs::path& scratch() {
    static const fs::path path = fs::temp_directory_path() / ("qelt-proc-fuzz-" + std::to_string(::getpid()));
    remove_at_exit(path);
    return path;
}

constexpr const char* kFiles[] = {
    "proc/stat",
    "proc/meminfo",
    "sys/class/thermal/thermal_zone0/temp",
    "sys/class/hwmon/hwmon0/temp1_input",
    "sys/class/drm/card0/device/gpu_busy_percent",
    "sys/class/power_supply/BAT0/type",
    "sys/class/power_supply/BAT0/capacity",
    "sys/class/power_supply/BAT0/status",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> parts;
    for (std::size_t start = 0; start <= input.size();) {
        const auto end = std::min(input.find('\0', start), input.size());
        parts.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    std::error_code ec;
    fs::remove_all(scratch(), ec);
    for (std::size_t i = 0; i < std::size(kFiles); ++i) {
        const fs::path file = scratch() / kFiles[i];
        fs::create_directories(file.parent_path(), ec);
        const std::string_view content = i < parts.size() ? parts[i] : std::string_view("1\n");
        std::ofstream(file, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    }
    qelt_core::telemetry::SystemSampler::Options options;
    options.proc_root = scratch() / "proc";
    options.sys_root = scratch() / "sys";
    options.nvidia_smi.reset();
    qelt_core::telemetry::SystemSampler sampler(options);
    (void)sampler.sample_gpu_and_power();

    qelt_core::system::TcpEnd local, remote;
    local.port = 54321;
    remote.port = 8100;
    local.address = {127, 0, 0, 1};
    remote.address = {127, 0, 0, 1};
    (void)qelt_core::system::tcp_socket_owner_in(input, local, remote);
    local.v6 = remote.v6 = true;
    (void)qelt_core::system::tcp_socket_owner_in(input, local, remote);
    return 0;
}
