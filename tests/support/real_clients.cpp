/*
 * Runs outside programs through the shell and turns what they print into values a test can check.
 * The SDK run builds one command line, captures its output whole and then parses it line by line
 * as JSON, while the skip check looks beforehand for node and for the package in the same client
 * folder. Arguments are put between single quotes, so they must not contain one.
 */
#include "support/real_clients.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

namespace qelt_test {

namespace fs = std::filesystem;

namespace {

fs::path openai_client_dir() { return fs::path(QELT_REPO_DIR) / "tests" / "openai_client"; }

}  // namespace

std::string shell_output(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    while (const auto n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

bool have_program(std::string_view name) {
    return std::system(fmt::format("command -v '{}' >/dev/null 2>&1", name).c_str()) == 0;
}

std::string openai_sdk_skip_reason() {
    if (!have_program("node")) return "node is not installed; the OpenAI SDK test needs it";
    if (!fs::exists(openai_client_dir() / "node_modules" / "openai")) {
        return fmt::format("the openai package is not installed in {} (scripts/install-deps installs it)",
                           openai_client_dir().string());
    }
    return {};
}

SdkRun run_openai_sdk(const std::string& base_url, const std::string& model) {
    SdkRun run;
    run.output = shell_output(
        fmt::format("cd '{}' && node run.mjs '{}' '{}' 2>&1", openai_client_dir().string(), base_url, model));
    std::size_t start = 0;
    while (start < run.output.size()) {
        const auto end = run.output.find('\n', start);
        // On a last line without a newline, end is npos and the count is huge, which substr cuts
        // to the text left: "a\nb" gives "a", then "b".
        auto parsed = qelt_core::json::parse_json(run.output.substr(start, end - start));
        if (!parsed) {
            // Records parsed before the bad line stay. The command merges stderr into the output,
            // so a warning printed by node also ends up here.
            run.readable = false;
            break;
        }
        run.records.push_back(std::move(*parsed));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return run;
}

}  // namespace qelt_test
