#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/error.hpp"
#include "foundation/facts.hpp"

// Settings read from the environment. Every reader looks at the environment afresh at
// each call and never fails: an unset, empty or unusable value gives the default.
namespace qelt_core {

// Ports and their defaults.
inline constexpr std::string_view kServePortEnv = "QELT_SERVE_PORT";
inline constexpr std::uint16_t kDefaultServePort = 8100;
inline constexpr std::string_view kLlmBackendPortEnv = "QELT_LLM_BACKEND_PORT";
inline constexpr std::uint16_t kDefaultLlmBackendPort = 8150;
inline constexpr std::string_view kLlamaServerBasePortEnv = "QELT_LLAMA_SERVER_BASE_PORT";
inline constexpr std::uint16_t kDefaultLlamaServerBasePort = 8200;
inline constexpr std::string_view kSttBackendPortEnv = "QELT_STT_BACKEND_PORT";
inline constexpr std::uint16_t kDefaultSttBackendPort = 8003;
inline constexpr std::string_view kAgentBackendPortEnv = "QELT_AGENT_BACKEND_PORT";
inline constexpr std::uint16_t kDefaultAgentBackendPort = 8110;

// Places and switches.
inline constexpr std::string_view kServeHostEnv = "QELT_SERVE_HOST";
inline constexpr std::string_view kDefaultServeHost = "127.0.0.1";
inline constexpr std::string_view kServeAdvertiseEnv = "QELT_SERVE_ADVERTISE";
inline constexpr std::string_view kCompactToolOutputEnv = "QELT_COMPACT_TOOL_OUTPUT";

// Built-in addresses of the control plane and the stores, each overridable.
inline constexpr std::string_view kControlUrlEnv = "QELT_CONTROL_URL";
inline constexpr std::string_view kDefaultControlUrl = "https://control.quorvane.example";
inline constexpr std::string_view kApiBaseEnv = "QELT_API_BASE";
inline constexpr std::string_view kDefaultApiBase = "https://control.quorvane.example/api/v1";
inline constexpr std::string_view kReleaseBaseEnv = "QELT_RELEASE_BASE";
inline constexpr std::string_view kDefaultReleaseBase = "https://releases.quorvane.example/releases";
inline constexpr std::string_view kVersionCheckUrlEnv = "QELT_VERSION_CHECK_URL";
inline constexpr std::string_view kVersionCheckPath = "/devices/agent/latest-version";
inline constexpr std::string_view kArtifactBaseEnv = "QUORVANE_ARTIFACT_BASE";
inline constexpr std::string_view kDefaultArtifactBase = "https://artifacts.quorvane.example";

// The log target of the port warning.
inline constexpr std::string_view kFactsTarget = "qelt_core::facts";

// The variable's value when it is set and valid UTF-8 (empty values included).
std::optional<std::string> env_text(std::string_view name);

// An unsigned 16-bit decimal: optional "+", one or more ASCII digits, at most 65535.
// The text is taken as it is; port_from_env trims it first.
std::optional<std::uint16_t> parse_port_text(std::string_view text);

// The port in the variable, trimmed of Unicode white space. Unset, non-UTF-8 or blank
// gives the default silently; an invalid text warns "invalid port override, using
// default" (fields `value`, the text as set, and `default`) and gives the default.
std::uint16_t port_from_env(std::string_view name, std::uint16_t default_port);

inline std::uint16_t serve_port() { return port_from_env(kServePortEnv, kDefaultServePort); }
inline std::uint16_t llm_backend_port() { return port_from_env(kLlmBackendPortEnv, kDefaultLlmBackendPort); }
inline std::uint16_t llama_server_base_port() {
    return port_from_env(kLlamaServerBasePortEnv, kDefaultLlamaServerBasePort);
}
inline std::uint16_t stt_backend_port() { return port_from_env(kSttBackendPortEnv, kDefaultSttBackendPort); }
inline std::uint16_t agent_backend_port() { return port_from_env(kAgentBackendPortEnv, kDefaultAgentBackendPort); }

// QELT_SERVE_HOST when set and non-empty (untrimmed), else "127.0.0.1".
std::string serve_host_from_env();

// The variable's value when set and non-empty (untrimmed), else the default; either way
// without any trailing "/".
std::string url_from_env(std::string_view name, std::string_view default_url);

inline std::string control_url() { return url_from_env(kControlUrlEnv, kDefaultControlUrl); }
inline std::string api_base() { return url_from_env(kApiBaseEnv, kDefaultApiBase); }
inline std::string release_base() { return url_from_env(kReleaseBaseEnv, kDefaultReleaseBase); }
inline std::string artifact_base() { return url_from_env(kArtifactBaseEnv, kDefaultArtifactBase); }
// QELT_VERSION_CHECK_URL, else the API base in use followed by the latest-version path.
std::string version_check_url(std::string_view api_base_in_use);
inline std::string version_check_url() { return version_check_url(api_base()); }

// True for "1", "on", "yes" or "true" after trimming, in any ASCII case; false otherwise.
bool parse_flag_text(std::optional<std::string_view> text);
bool compact_tool_output_enabled();

// The address to advertise to peers: QELT_SERVE_ADVERTISE when set and non-empty; else
// the local IPv4 address of the default route; else the lowest private IPv4 address of
// a non-virtual interface; else none.
std::optional<std::string> lan_address_detect();

// The last step of lan_address_detect over a given interface list.
std::optional<std::string> lowest_private_address(const std::vector<facts::NetworkInterface>& interfaces);

bool is_virtual_interface(std::string_view name);

// Whether something listens on 127.0.0.1:port, asked with a connect: only a refused
// connection counts as free; anything else gives the Message "{process} port {port} is
// already in use by another process".
Status ensure_port_free(std::uint16_t port, std::string_view process_name);

// The command line a user should run: "quorvane " followed by the arguments.
std::string format_command_hint(std::string_view arguments);

// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t unix_time_now();

// The machine's total physical memory in bytes (0 when the system does not tell).
std::uint64_t total_memory_bytes();

}  // namespace qelt_core
