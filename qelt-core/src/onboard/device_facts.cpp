/*
 * Gathers what a machine says about itself when it becomes a device: its name, its host name and a
 * stable fingerprint, and also resolves the fleet key argument. Each fact comes from a chain of
 * sources, where a missing or unusable one gives way to the next. The fingerprint chain ends by
 * creating an id and trying to store it, so computing it can write to the data root.
 */
#include "onboard/device_facts.hpp"

#include <array>
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/paths.hpp"
#include "foundation/read_file.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"
#include "system/host.hpp"

namespace qelt_core::onboard {
namespace {

std::string_view trim(std::string_view text) { return trim_unicode_whitespace(text); }

// A variable set to the empty text counts as unset, so an empty USER still lets LOGNAME be tried.
std::optional<std::string> non_empty_env(std::string_view name) {
    auto value = env_text(name);
    if (!value || value->empty()) return std::nullopt;
    return value;
}

std::array<std::uint8_t, 16> random_machine_id_bytes() {
    std::array<std::uint8_t, 16> bytes{};
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    // A short read also fails the stream, so only a full 16 bytes are accepted here.
    if (urandom.read(reinterpret_cast<char*>(bytes.data()), bytes.size())) return bytes;
    // Without /dev/urandom, the cryptographic generator; all-zero ids would make
    // every such machine the same device.
    if (!crypto::random_bytes(bytes)) bytes.fill(0);
    return bytes;
}

}  // namespace

std::string system_host_name() {
    auto name = system::host_name();
    // The empty text is what default_device_name_from takes as "no host".
    if (!name || !is_valid_utf8(*name)) return {};
    return std::move(*name);
}

std::string make_default_device_name() {
    std::optional<std::string> user = non_empty_env("USER");
    if (!user) user = non_empty_env("LOGNAME");
    if (!user) user = non_empty_env("USERNAME");
    return default_device_name_from(user, system_host_name());
}

// Lengths are in bytes. Without a host, user "ann" stays "ann" while "al" gives "qelt-device";
// without a user, host "pi" becomes "pi-qelt".
std::string default_device_name_from(const std::optional<std::string>& user, const std::string& host) {
    if (user && !host.empty()) return fmt::format("{}@{}", *user, host);
    if (user) return user->size() > 2 ? *user : std::string("qelt-device");
    if (!host.empty()) return host.size() < 3 ? host + "-qelt" : host;
    return "qelt-device";
}

std::string choose_device_name(const std::optional<std::string>& proposed, std::string fallback) {
    // Trimming serves only the blank test: an accepted name is returned with its spaces, and
    // "Unknown" passes because the comparison is exact.
    if (proposed && !trim(*proposed).empty() && *proposed != "unknown") return *proposed;
    return fallback;
}

std::string compute_machine_id_hash(const MachineIdSources& sources) {
    for (const auto* path : {&sources.system_file, &sources.dbus_file, &sources.stored_file}) {
        if (path->empty()) continue;
        auto content = read_whole_file(*path);
        // An unreadable, non-UTF-8 or blank source is passed over, not reported as an error.
        if (!content || !is_valid_utf8(*content)) continue;
        const auto id = trim(*content);
        if (!id.empty()) return crypto::sha256_hex(id);
    }
    const auto bytes = random_machine_id_bytes();
    // The hash is taken over this hexadecimal text, not the raw bytes. The same text goes into the
    // file, so a later call that reads it back arrives at the same fingerprint.
    const std::string id = crypto::hex_lower(bytes);
    if (!sources.stored_file.empty()) {
        // A failure to store only costs a new id next time; the enrolment goes on.
        (void)write_file_atomic(sources.stored_file, id, AtomicWriteFlags{.owner_only = true, .durable = true});
    }
    return crypto::sha256_hex(id);
}

std::string compute_machine_id_hash(const std::filesystem::path& data_root) {
    // Only the stored file depends on the data root; the two system paths keep their defaults.
    MachineIdSources sources;
    sources.stored_file = machine_id_path(data_root);
    return compute_machine_id_hash(sources);
}

Result<std::string> resolve_fleet_key(std::string_view argument) {
    constexpr std::string_view kPrefix = "file:";
    // The prefix is case-sensitive: "FILE:key" is taken as the key itself.
    if (argument.size() <= 4 || !argument.starts_with(kPrefix)) return std::string(argument);
    const std::string path(argument.substr(kPrefix.size()));
    auto content = read_whole_file(path);
    if (!content) {
        return fail(CoreError::onboarding(fmt::format("could not read fleet key file {}: {}", path, content.error().io_error().text())));
    }
    if (!is_valid_utf8(*content)) {
        return fail(CoreError::onboarding(fmt::format("could not read fleet key file {}: stream did not contain valid UTF-8", path)));
    }
    const auto key = trim(*content);
    if (key.empty()) return fail(CoreError::onboarding(fmt::format("fleet key file {} is empty", path)));
    // key is a view into content, so it is copied out before content is destroyed.
    return std::string(key);
}

}  // namespace qelt_core::onboard
