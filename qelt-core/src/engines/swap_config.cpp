/*
 * Builds the llama-swap configuration for a set of language models and writes it as indented JSON.
 * build_swap_config orders the models by pipeline id, gives them consecutive ports, puts together
 * a llama-server command line for each and adds a matrix when all of them may stay loaded at once;
 * write_swap_config turns the result into text. Paths and aliases are checked before they enter a
 * command line, since they are put between double quotes without escaping. The first problem ends
 * the build with an error, so the caller gets a whole configuration or none.
 */
#include "engines/swap_config.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "json/writer.hpp"

namespace qelt_core::engines {
namespace fs = std::filesystem;

// Aliases "chat" and "code" become m0 and m1, with the expression "m0 & m1". The expression holds
// only these short names, so no character of an alias can change its meaning. The numbers follow
// alias order, not port order.
SwapMatrix resident_matrix(const std::map<std::string, SwapModel>& models) {
    SwapMatrix matrix;
    std::size_t index = 0;
    for (const auto& [alias, model] : models) {
        const std::string name = fmt::format("m{}", index++);
        if (!matrix.resident.empty()) matrix.resident += " & ";
        matrix.resident += name;
        matrix.vars.emplace(name, alias);
    }
    return matrix;
}

std::string write_swap_config(const SwapConfig& config) {
    std::string out;
    json::Writer w(out, json::Layout::Indented);
    w.begin_object();
    w.key("healthCheckTimeout");
    w.u64(120);
    w.key("logToStdout");
    w.string("both");
    w.key("models");
    w.begin_object();
    // Entries come out sorted by alias, as the map keeps them, and not in the order the ports were
    // given out.
    for (const auto& [alias, model] : config.models) {
        w.key(alias);
        w.begin_object();
        w.key("cmd");
        w.string(model.cmd);
        w.key("proxy");
        w.string(model.proxy);
        w.key("ttl");
        w.u64(model.ttl);
        if (!model.env.empty()) {
            w.key("env");
            w.begin_array();
            for (const auto& entry : model.env) {
                w.element();
                w.string(entry);
            }
            w.end_array();
        }
        w.end_object();
    }
    w.end_object();
    // The set is written in terms of the names under "vars", so both have to come from the same
    // resident_matrix call.
    if (config.matrix) {
        w.key("matrix");
        w.begin_object();
        w.key("vars");
        w.begin_object();
        for (const auto& [name, alias] : config.matrix->vars) {
            w.key(name);
            w.string(alias);
        }
        w.end_object();
        w.key("sets");
        w.begin_object();
        w.key("resident");
        w.string(config.matrix->resident);
        w.end_object();
        w.end_object();
    }
    w.key("performance");
    w.begin_object();
    w.key("disabled");
    w.boolean(true);
    w.end_object();
    w.end_object();
    return out;
}

namespace {
// What llama-swap's shell-like splitting reads as something other than the text itself.
bool command_line_can_carry(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed: without the cast, the bytes of a non-ASCII UTF-8 name could be
        // negative and pass for control characters.
        const auto u = static_cast<unsigned char>(c);
        return c == '"' || c == '\\' || c == '`' || c == '$' || u < 0x20 || u == 0x7f;
    });
}
}  // namespace

// Spaces are accepted because build_swap_config puts the path between double quotes.
Status check_command_path(std::string_view what, const fs::path& path) {
    const std::string& text = path.native();
    if (command_line_can_carry(text)) return {};
    return fail(CoreError::message(fmt::format("{} path {} holds a character the llama-swap command line cannot carry",
                                               what, log::debug_quoted(text))));
}

Result<SwapConfig> build_swap_config(const std::vector<SwapModelInput>& models, const fs::path& data_root,
                                     const std::map<std::string, std::uint32_t>& contexts, std::uint8_t capacity,
                                     const SwapPorts& ports) {
    const fs::path llama_dir = engine_dir(data_root, "llm") / "llama";
    const fs::path server = llama_dir / "llama-server";
    // Checked once ahead of the loop, since every command starts with this path; it can fail even
    // when there are no models.
    if (auto ok = check_command_path("llama-server", server); !ok) return fail(std::move(ok.error()));

    std::vector<const SwapModelInput*> ordered;
    for (const auto& m : models) ordered.push_back(&m);
    // The position after sorting decides the port: with base 9000, id "a" gets 9000 and "b" gets
    // 9001 whatever order they came in. Equal ids keep their input order.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SwapModelInput* a, const SwapModelInput* b) { return a->pipeline_id < b->pipeline_id; });

    SwapConfig config;
    for (std::size_t i = 0; i < ordered.size(); ++i) {
        const SwapModelInput& m = *ordered[i];
        // Added in 32 bits so that running past the range is seen: base 65535 gives the second
        // model 65536, which is refused instead of wrapping to 0.
        const std::uint32_t wide_port = std::uint32_t{ports.llama_server_base} + static_cast<std::uint32_t>(i);
        if (wide_port > 65535) {
            return fail(CoreError::message(
                fmt::format("llama-server port {} for '{}' is beyond 65535", wide_port, m.alias)));
        }
        const auto port = static_cast<std::uint16_t>(wide_port);
        // A clash ends the build; the port is not skipped, as that would shift the ports of the
        // models after it.
        if (port == ports.serve || port == ports.llm_backend) {
            return fail(CoreError::message(fmt::format("llama-server port {} for '{}' is also the {} port", port, m.alias,
                                                       port == ports.serve ? "serving" : "llama-swap")));
        }
        const fs::path model_path = model_file_path(data_root, m.model_name);
        if (auto ok = check_command_path("model", model_path); !ok) return fail(std::move(ok.error()));

        SwapModel model;
        model.cmd = fmt::format("\"{}\" --model \"{}\" --port {}", server.string(), model_path.string(), port);
        model.cmd += m.engine.n_gpu_layers ? fmt::format(" --n-gpu-layers {}", *m.engine.n_gpu_layers)
                                           : std::string(" --n-gpu-layers auto");
        // Without an entry the option is left out, and llama-server settles the context size
        // itself.
        if (const auto ctx = contexts.find(m.pipeline_id); ctx != contexts.end()) {
            model.cmd += fmt::format(" --ctx-size {}", ctx->second);
        }
        // Without a name of its own, llama-server names the model file's path in every reply.
        if (!command_line_can_carry(m.alias)) {
            return fail(CoreError::message(fmt::format(
                "serving alias {} holds a character the llama-swap command line cannot carry", log::debug_quoted(m.alias))));
        }
        model.cmd += fmt::format(" --alias \"{}\"", m.alias);
        model.cmd += " --log-prefix --log-timestamps";
        model.proxy = fmt::format("http://127.0.0.1:{}", port);
        model.env = {fmt::format("LD_LIBRARY_PATH={}", llama_dir.string())};
        // emplace keeps the earlier entry and reports false, so a repeated alias becomes an error
        // instead of a model that silently goes missing.
        if (!config.models.emplace(m.alias, std::move(model)).second) {
            return fail(CoreError::message(fmt::format("duplicate serving alias '{}'", m.alias)));
        }
    }
    // All or nothing: three models with capacity 3 form one resident set, with capacity 2 they get
    // no matrix. A single model has nothing to stay loaded beside.
    if (config.models.size() >= 2 && capacity >= config.models.size()) config.matrix = resident_matrix(config.models);
    return config;
}

}  // namespace qelt_core::engines
