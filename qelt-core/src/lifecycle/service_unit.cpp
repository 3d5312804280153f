#include "lifecycle/service_unit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "control/client.hpp"
#include "lifecycle/names.hpp"
#include "log.hpp"
#include "paths.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

bool needs_quotes(std::string_view text) {
    return text.empty() || text.find_first_of(" \t\"'\\") != std::string_view::npos;
}

bool has_control_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// Doubles the specifier sign and, for commands, the variable sign; escapes for quoting.
std::string escaped(std::string_view text, bool double_dollar, bool quoting) {
    std::string out;
    for (const char c : text) {
        if (c == '%') out += "%%";
        else if (c == '$' && double_dollar) out += "$$";
        else if (quoting && (c == '\\' || c == '"')) (out += '\\') += c;
        else out += c;
    }
    return out;
}

std::string quoted_word(std::string_view text, bool double_dollar) {
    if (!needs_quotes(text)) return escaped(text, double_dollar, false);
    return "\"" + escaped(text, double_dollar, true) + "\"";
}

}  // namespace

std::string systemd_exec_word(std::string_view word) { return quoted_word(word, true); }

std::string systemd_path_value(std::string_view path) { return escaped(path, false, false); }

std::string systemd_environment_assignment(std::string_view name, std::string_view value) {
    return quoted_word(fmt::format("{}={}", name, value), false);
}

std::string stale_mount_cleanup_command() {
    return fmt::format(
        "for m in $$(grep \" fuse.{} \" /proc/self/mounts | cut -d\" \" -f2); do ls \"$$m\" >/dev/null 2>&1 || "
        "fusermount -uz \"$$m\" 2>/dev/null; done; exit 0",
        kProgramName);
}

Result<std::string> user_unit_text(const fs::path& data_root, bool headless) {
    const std::string root = control::utf8_lossy(data_root.native());
    if (has_control_character(root))
        return fail(CoreError::message(fmt::format(
            "the data root {} holds a control character, which a service unit can't carry; choose another QELT_ROOT",
            log::debug_quoted(root))));
    const std::string exec_start =
        fmt::format("ExecStart={} run\n", systemd_exec_word(control::utf8_lossy(binary_path_in(data_root).native())));
    const std::string working_dir = fmt::format("WorkingDirectory={}\n", systemd_path_value(root));
    const std::string environment = fmt::format("Environment={}\n", systemd_environment_assignment(kRootEnv, root));
    if (headless) {
        return fmt::format(
            "[Unit]\nDescription={} agent\n\n[Service]\n{}{}{}Restart=always\nRestartSec=2\n\n[Install]\n"
            "WantedBy=default.target\n",
            kProductName, exec_start, working_dir, environment);
    }
    return fmt::format(
        "[Unit]\nDescription={}\nAfter=graphical-session.target\nPartOf=graphical-session.target\n\n[Service]\n{}{}"
        "KillMode=mixed\n{}Environment=WEBKIT_DISABLE_DMABUF_RENDERER=1\nEnvironment=GDK_BACKEND=x11\n"
        "Restart=on-failure\nRestartSec=5\nExecStopPost=-/bin/sh -c '{}'\n\n[Install]\nWantedBy=graphical-session.target\n",
        kProductName, exec_start, working_dir, environment, stale_mount_cleanup_command());
}

std::string desktop_entry_text() {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nName={0}\nComment={0} device agent\nExec=systemctl --user start {1}\n"
        "Icon={2}\nTerminal=false\nStartupNotify=false\nCategories=Utility;\n",
        kProductName, kUnitName, kApplicationId);
}

}  // namespace qelt_core::lifecycle
