#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/error.hpp"

namespace qelt_core::onboard {

// The operating system's host name: at most 256 bytes, cut at the first NUL; the empty text
// when it cannot be read or is not valid UTF-8.
std::string system_host_name();

// A name for a new device: "user@host", else the user (when longer than 2 bytes), else the
// host ("{}-qelt" when shorter than 3 bytes), else "qelt-device".
std::string make_default_device_name();
// The same rule over given values (no user: none; no host: the empty text).
std::string default_device_name_from(const std::optional<std::string>& user, const std::string& host);

// The name the control plane proposed, unless it is absent, blank or exactly "unknown".
std::string choose_device_name(const std::optional<std::string>& proposed, std::string fallback);

// The device fingerprint: lower-case hexadecimal SHA-256 of the trimmed machine id, taken from
// /etc/machine-id, /var/lib/dbus/machine-id or state/machine-id under the data root; when none
// holds one, a random id is made and stored there so that the next call gives the same answer.
std::string compute_machine_id_hash(const std::filesystem::path& data_root);

// The machine-id sources, in the order they are tried; the last one lives under the data root.
struct MachineIdSources {
    std::filesystem::path system_file = "/etc/machine-id";
    std::filesystem::path dbus_file = "/var/lib/dbus/machine-id";
    std::filesystem::path stored_file;
};
std::string compute_machine_id_hash(const MachineIdSources& sources);

// A fleet key argument "file:<path>" stands for the trimmed content of that file; any other
// text is the key itself, unchanged. The key never appears in an error text.
Result<std::string> resolve_fleet_key(std::string_view argument);

}  // namespace qelt_core::onboard
