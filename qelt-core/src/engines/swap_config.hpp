#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desired/records.hpp"
#include "foundation/error.hpp"

// llama-swap's configuration file as the language-model engine writes it: the records with
// llama-swap's own keys in a fixed order, written byte-exactly, so that an unchanged
// configuration is recognised by its bytes.
namespace qelt_core::engines {

struct SwapModel {
    std::string cmd;
    std::string proxy;
    std::uint32_t ttl = 300;
    std::vector<std::string> env;
    bool operator==(const SwapModel&) const = default;
};

struct SwapMatrix {
    std::map<std::string, std::string> vars;  // "m0" → alias
    std::string resident;                     // "m0 & m1"
    bool operator==(const SwapMatrix&) const = default;
};

struct SwapConfig {
    std::map<std::string, SwapModel> models;  // by serving alias, in byte order
    std::optional<SwapMatrix> matrix;
    bool operator==(const SwapConfig&) const = default;
};

// The matrix that keeps every model of `models` resident together.
SwapMatrix resident_matrix(const std::map<std::string, SwapModel>& models);

// The file's bytes: indented two spaces, no final line feed.
std::string write_swap_config(const SwapConfig& config);

// One served language model as the engine knows it.
struct SwapModelInput {
    std::string pipeline_id;
    std::string alias;
    std::string model_name;
    desired::LlmEngine engine;
};

struct SwapPorts {
    std::uint16_t llama_server_base = 8200;
    std::uint16_t llm_backend = 8150;
    std::uint16_t serve = 8100;
};

// llama-swap splits a command text like a shell, so a path carrying a quote, a backslash, a
// backtick, a dollar sign or a control character would change the command it runs: such a
// path is refused ("{what} path {path} holds a character the llama-swap command line cannot
// carry"). `what` names the path in the message.
Status check_command_path(std::string_view what, const std::filesystem::path& path);

// The configuration for `models`: each model's llama-server on base port + its position in
// pipeline-id order, its context when `contexts` (by pipeline id) has one, and the matrix
// when `capacity` keeps two or more models resident. Fails on a duplicate alias ("duplicate
// serving alias '{}'"), a refused path, a port past 65535 or one that is the serving or the
// llama-swap port.
Result<SwapConfig> build_swap_config(const std::vector<SwapModelInput>& models, const std::filesystem::path& data_root,
                                     const std::map<std::string, std::uint32_t>& contexts, std::uint8_t capacity,
                                     const SwapPorts& ports);

}  // namespace qelt_core::engines
