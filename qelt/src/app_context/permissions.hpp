#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane::app_context {

// A built-in command group of the web-view shell and its default set: the commands a window
// may call once the default set is granted to it.
struct PermissionManifest {
    std::string_view group;        // "core:event"
    std::string_view default_set;  // "core:event:default"
    std::vector<std::string_view> default_commands;
};

// Which windows receive which permission, for pages served from the embedded set only.
struct Capability {
    std::string_view permission;           // "core:default"
    std::vector<std::string_view> windows;  // exact labels
    bool local_pages_only = true;
};

// One allowed built-in command for the windows named, with no scope.
struct Grant {
    std::string group;
    std::string command;
    std::vector<std::string_view> windows;
};

struct PermissionData {
    std::vector<PermissionManifest> manifests;
    std::vector<std::string_view> core_default;  // the default sets "core:default" consists of
    Capability capability;
    std::vector<Grant> grants;

    // Whether a page may call the built-in command `group`/`command` from the window `label`.
    // The label is compared exactly; only pages served from the embedded set qualify. The
    // program's own commands never come through here.
    bool allows(std::string_view group, std::string_view command, std::string_view label, bool served_locally) const;
};

PermissionData build_permissions();

}  // namespace quorvane::app_context
