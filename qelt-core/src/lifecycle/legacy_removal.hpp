#pragma once

#include <chrono>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

// Removal of the maker's earlier product, "Ulmex Qelt": its install root, its user units, the
// commands that point into it, and its desktop entries, icons and application data.
namespace qelt_core::lifecycle {

inline constexpr std::string_view kMigrateTarget = "qelt_core::migrate";
inline constexpr std::string_view kUlmexTarget = "qelt_core::migrate::ulmex";

// The legacy product's four user units, in the order they are retired.
inline constexpr std::string_view kLegacyUnits[] = {"ulmex-qelt-headless.service", "ulmex-qelt-companion.service",
                                                    "ulmex-qelt-agent.service", "ulmex-qelt.service"};

// The systemd unit whose cgroup this process runs in ("ulmex-qelt-agent.service" when the
// legacy launcher's unit started it), from /proc/self/cgroup; none outside a service.
std::optional<std::string> own_service_unit();

struct LegacyRemovalOptions {
    // Where system-wide command links live; a setting so that tests never touch the real one.
    std::filesystem::path system_bin_dir = "/usr/local/bin";
    std::chrono::milliseconds uninstaller_limit{120'000};
    // The unit this process runs in is disabled but never stopped: stopping it would end the
    // very process that is taking the legacy installation over.
    std::optional<std::string> own_unit = own_service_unit();
    std::ostream* out = &std::cout;
};

// Finds the legacy install root and units, runs the legacy uninstaller (with a minimal
// environment, killed after its time limit), retires the units, deletes the root and the
// commands into it, and removes the desktop files. Reports nothing back; prints its two lines
// only when it found something.
void legacy_uninstall(const LegacyRemovalOptions& options = {});

// Removes the legacy desktop entries, icons and application data under the data directory,
// and refreshes the desktop caches when at least one of them was there.
void desktop_integration_files(const std::filesystem::path& data_dir);

// `systemctl <args>` with the streams inherited; a systemctl that can't be run is a warning,
// its exit status is not looked at.
void legacy_units_disable(const std::vector<std::string>& args);

// Removes what is at the path: a directory with everything in it (a link to one only as the
// link), anything else as a file. Nothing there (a dangling link included) is false, as is a
// removal that failed.
bool remove_path(const std::filesystem::path& path);

}  // namespace qelt_core::lifecycle
