/*
 * Builds the text of the systemd user unit and of the desktop entry from a data root and fixed
 * names. user_unit_text first refuses roots that a unit can't express, then renders the root in
 * three ways, as a program, a plain path and an environment assignment, because systemd parses
 * each differently. The small helpers at the top do the quoting and escaping for all three.
 */
#include "lifecycle/service_unit.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "control/client.hpp"
#include "foundation/log.hpp"
#include "foundation/paths.hpp"
#include "lifecycle/names.hpp"

namespace qelt_core::lifecycle {
namespace fs = std::filesystem;
namespace {

// Empty text needs quotes too, or the word would vanish from the line.
bool needs_quotes(std::string_view text) {
    return text.empty() || text.find_first_of(" \t\"'\\") != std::string_view::npos;
}

// systemd refuses such a character in an executable's path, and a line break would end the
// setting early and start another.
bool has_unit_unsafe_character(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Plain char may be signed, and the bytes of a non-ASCII UTF-8 path would then be
        // negative, fall below 0x20 and get the path refused.
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '\\';
    });
}

// Doubles the specifier sign; escapes what double quotes would otherwise end or change.
std::string escaped(std::string_view text, bool quoting) {
    std::string out;
    for (const char c : text) {
        if (c == '%') out += "%%";
        else if (quoting && (c == '\\' || c == '"')) (out += '\\') += c;
        else out += c;
    }
    return out;
}

// "/srv/a b" becomes "\"/srv/a b\"", while "/srv/50%" gets no quotes and becomes "/srv/50%%".
std::string quoted_word(std::string_view text) {
    if (!needs_quotes(text)) return escaped(text, false);
    return "\"" + escaped(text, true) + "\"";
}

}  // namespace

std::string systemd_exec_path(std::string_view path) { return quoted_word(path); }

std::string systemd_path_value(std::string_view path) { return escaped(path, false); }

std::string systemd_environment_assignment(std::string_view name, std::string_view value) {
    // The quotes enclose name and value together, since systemd splits the setting into
    // assignments at unquoted blanks.
    return quoted_word(fmt::format("{}={}", name, value));
}

std::string stale_mount_cleanup_command() {
    // Each "$$" reaches the shell as a single "$", because systemd expands "$" in command
    // arguments. The text must stay free of single quotes, as user_unit_text puts it between a
    // pair of them.
    return fmt::format(
        "for m in $$(grep \" fuse.{} \" /proc/self/mounts | cut -d\" \" -f2); do ls \"$$m\" >/dev/null 2>&1 || "
        "fusermount -uz \"$$m\" 2>/dev/null; done; exit 0",
        kProgramName);
}

Result<std::string> user_unit_text(const fs::path& data_root, bool headless) {
    const std::string root = control::utf8_lossy(data_root.native());
    if (has_unit_unsafe_character(root))
        return fail(CoreError::message(fmt::format(
            "the data root {} holds a control character, a quote or a backslash, which a systemd unit can't run "
            "from; choose another QELT_ROOT",
            log::debug_quoted(root))));
    const std::string exec_start =
        fmt::format("ExecStart={} run\n", systemd_exec_path(control::utf8_lossy(binary_path_in(data_root).native())));
    const std::string working_dir = fmt::format("WorkingDirectory={}\n", systemd_path_value(root));
    // user_unit_names_data_root searches the installed unit for exactly this line, so its form has
    // to change in both places together.
    const std::string environment = fmt::format("Environment={}\n", systemd_environment_assignment(kRootEnv, root));
    if (headless) {
        return fmt::format(
            "[Unit]\nDescription={} agent\n\n[Service]\n{}{}{}Restart=always\nRestartSec=2\n\n[Install]\n"
            "WantedBy=default.target\n",
            kProductName, exec_start, working_dir, environment);
    }
    // With on-failure a clean exit leaves the desktop agent stopped, whereas the headless unit
    // comes back after any exit of its own. The "-" before /bin/sh makes systemd disregard a
    // failed clean-up.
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
