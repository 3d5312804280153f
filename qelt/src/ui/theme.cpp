/*
 * Maps the desktop's theme setting between an enum, its lower-case names and a small JSON document
 * on disk. Writing touches the file alone, so a light or dark forced by the environment still wins
 * on the next read. No value is cached here: reader and writer meet only through the file.
 */
#include "ui/theme.hpp"

#include "foundation/atomic_write.hpp"
#include "foundation/paths.hpp"
#include "foundation/read_file.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"

namespace quorvane::ui {

namespace json = qelt_core::json;

std::string_view theme_name(Theme theme) {
    switch (theme) {
        case Theme::Light: return "light";
        case Theme::Dark: return "dark";
        case Theme::System: break;
    }
    return "system";
}

std::optional<Theme> parse_theme_name(std::string_view name) {
    if (name == "light") return Theme::Light;
    if (name == "dark") return Theme::Dark;
    if (name == "system") return Theme::System;
    return std::nullopt;
}

Theme read_theme_pref(const std::filesystem::path& data_root) {
    if (auto forced = qelt_core::env_text(kThemeEnv)) {
        if (*forced == "light") return Theme::Light;
        if (*forced == "dark") return Theme::Dark;
    }
    // A variable holding anything but light or dark, "system" included, falls through to here, so
    // it cannot override a stored dark theme.
    auto text = qelt_core::read_whole_file(qelt_core::ui_state_path(data_root));
    if (!text) return Theme::System;
    auto value = json::parse_json(*text);
    if (!value) return Theme::System;
    const auto* object = value->as_object();
    if (!object) return Theme::System;
    const auto* theme = object->find("theme");
    const auto* name = theme ? theme->as_string() : nullptr;
    if (!name) return Theme::System;
    if (*name == "light") return Theme::Light;
    if (*name == "dark") return Theme::Dark;
    return Theme::System;
}

qelt_core::Status write_theme_pref(const std::filesystem::path& data_root, Theme theme) {
    // The document is built afresh with this one key, so whatever else the file held is replaced.
    json::Object document{{"theme", json::Value(std::string(theme_name(theme)))}};
    const std::string text = json::to_indented_json(json::Value(std::move(document)));
    return qelt_core::save_file_atomic(qelt_core::ui_state_path(data_root), text,
                                       qelt_core::AtomicWriteFlags{.owner_only = false, .durable = true});
}

}  // namespace quorvane::ui
