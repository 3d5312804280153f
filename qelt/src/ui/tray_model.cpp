/*
 * Turns a status snapshot into the tray menu as plain data: nested entries whose items carry an
 * action, with their labels already formatted. Each action also has a text id that can be parsed
 * back, so a click can travel as a string. A built menu can be flattened into two lists, one for
 * its structure and one for its texts, and comparing these with the lists of the menu before tells
 * a new layout from mere relabelling. The snapshot itself reduces to one comparable key.
 */
#include "ui/tray_model.hpp"

#include <fmt/format.h>

#include "foundation/debug_quoted.hpp"
#include "model_views.hpp"
#include "ui/overloaded.hpp"

namespace quorvane::ui {

namespace st = qelt_core::status;

namespace {

std::string display_name(const st::ModelView& model) { return model.alias.value_or(model.model_name); }

// Flattens the tree depth first. An item adds its id and not its label, so rewording it leaves the
// keys alone, while a model that starts or stops serving changes them, as its id goes from
// "item:serve:1:p" to "item:serve:0:p". A submenu's label is part of its key.
void append_keys(const std::vector<TrayEntry>& entries, std::vector<std::string>& out) {
    for (const auto& entry : entries) {
        std::visit(Overloaded{
                       [&](const tray::Label&) { out.emplace_back(kTrayLabelId); },
                       [&](const tray::Item& item) { out.push_back("item:" + tray_item_id_string(item.item)); },
                       [&](const tray::Separator&) { out.emplace_back("-"); },
                       [&](const tray::Submenu& sub) {
                           out.push_back("submenu:" + sub.label);
                           append_keys(sub.entries, out);
                           // Closes the submenu, so that an entry moved from its end to just after
                           // it gives different keys.
                           out.emplace_back("end");
                       },
                   },
                   static_cast<const TrayEntry::variant&>(entry));
    }
}

// Walks in the same order as append_keys but leaves out submenu labels, which are already in the
// structure keys.
void append_texts(const std::vector<TrayEntry>& entries, std::vector<std::string>& out) {
    for (const auto& entry : entries) {
        std::visit(Overloaded{
                       [&](const tray::Label& label) { out.push_back(label.text); },
                       [&](const tray::Item& item) { out.push_back(item.label); },
                       [&](const tray::Separator&) {},
                       [&](const tray::Submenu& sub) { append_texts(sub.entries, out); },
                   },
                   static_cast<const TrayEntry::variant&>(entry));
    }
}

TrayEntry item(std::string label, TrayItem what) { return tray::Item{std::move(label), std::move(what)}; }

}  // namespace

std::string tray_item_id_string(const TrayItem& item) {
    return std::visit(Overloaded{
                          [](const tray::Setup&) { return std::string("setup"); },
                          [](const tray::Preferences&) { return std::string("preferences"); },
                          [](const tray::Update&) { return std::string("update"); },
                          [](const tray::Control&) { return std::string("control"); },
                          [](const tray::Workspace&) { return std::string("workspace"); },
                          [](const tray::Serve& s) { return fmt::format("serve:{}:{}", s.serve ? 1 : 0, s.pipeline_id); },
                          [](const tray::Quit&) { return std::string("quit"); },
                      },
                      item);
}

std::optional<TrayItem> parse_tray_item_id(std::string_view text) {
    if (text == "setup") return tray::Setup{};
    if (text == "preferences") return tray::Preferences{};
    if (text == "update") return tray::Update{};
    if (text == "control") return tray::Control{};
    if (text == "workspace") return tray::Workspace{};
    if (text == "quit") return tray::Quit{};
    constexpr std::string_view prefix = "serve:";
    if (!text.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = text.substr(prefix.size());
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // The split is at the first colon, after the flag, so a pipeline id may hold colons itself:
    // "serve:0:a:b" gives the id "a:b" and serve false. Any flag other than "1" reads as false.
    return tray::Serve{std::string(rest.substr(colon + 1)), rest.substr(0, colon) == "1"};
}

std::string format_tray_status_line(const st::StatusSnapshot& status) {
    std::string name = "unknown";
    if (status.device) name = status.device->name.value_or(status.device->device_id);
    return fmt::format("{} \u2014 {}", name, status.transport_connected ? "online" : "offline");
}

std::string format_time_left(std::uint64_t seconds) {
    if (seconds < 60) return fmt::format("{} s", seconds);
    // Rounds up to whole minutes: 61 s gives 2 min, and 3599 s gives 60, which the last line
    // prints as "1 h 0 min".
    const std::uint64_t minutes = seconds / 60 + (seconds % 60 != 0 ? 1 : 0);
    if (minutes < 60) return fmt::format("{} min", minutes);
    return fmt::format("{} h {} min", minutes / 60, minutes % 60);
}

// Progress is tested first, so a model with a download or other stage under way is a plain label
// that cannot be clicked, even when it is already installed.
TrayEntry format_tray_model_line(const st::StatusSnapshot& status, const st::ModelView& model) {
    const std::string name = display_name(model);
    if (model.progress) {
        const auto& p = *model.progress;
        std::string suffix;
        if (p.eta_secs) suffix = fmt::format(" \u00b7 {} left", format_time_left(*p.eta_secs));
        return tray::Label{fmt::format("{} \u2014 {} {}%{}", name, p.stage, static_cast<unsigned>(p.pct), suffix)};
    }
    if (model.installed) {
        std::string label;
        // The order matters: a model not meant to serve is stopped whatever the engine does, and
        // its state and port are looked at only once the engine is known to run it.
        if (!model.serving) label = fmt::format("\u25cb {} \u2014 stopped", name);
        else if (!engine_runs_model(status, model)) label = fmt::format("\u25cb {} \u2014 not running (engine stopped)", name);
        else if (model.state == "loading") label = fmt::format("\u25d0 {} \u2014 starting", name);
        else if (model.port) label = fmt::format("\u25cf {} \u2014 serving :{}", name, *model.port);
        else label = fmt::format("\u25cf {} \u2014 serving", name);
        // The action holds the state wanted after the click, the opposite of the present one: a
        // serving model gets serve false.
        return item(std::move(label), tray::Serve{model.pipeline_id, !model.serving});
    }
    return tray::Label{
        fmt::format("{} \u2014 {}", name, model.retry_at ? "download waiting to retry" : "not installed")};
}

std::vector<TrayEntry> build_tray_menu(const st::StatusSnapshot& status, bool setup_in_progress) {
    std::vector<TrayEntry> menu;
    if (status.phase == st::AgentPhase::NeedsSetup) {
        // Both labels carry the same Setup action, so the structure keys stay equal when setup
        // begins and only the text differs.
        menu.push_back(item(setup_in_progress ? "Setup in progress\u2026" : "Set Up Qelt\u2026", tray::Setup{}));
        menu.push_back(item("Quit", tray::Quit{}));
        return menu;
    }
    menu.push_back(tray::Label{format_tray_status_line(status)});
    menu.push_back(tray::Separator{});
    tray::Submenu models{"Models", {}};
    for (const auto& model : status.models) models.entries.push_back(format_tray_model_line(status, model));
    // Keeps the submenu from ever being empty.
    if (models.entries.empty()) models.entries.push_back(tray::Label{"No models deployed"});
    menu.push_back(std::move(models));
    if (status.update_available) menu.push_back(item(fmt::format("Update to v{}", *status.update_available), tray::Update{}));
    menu.push_back(tray::Separator{});
    menu.push_back(item("Open Control Plane", tray::Control{}));
    menu.push_back(item("Open a Workspace", tray::Workspace{}));
    menu.push_back(tray::Separator{});
    menu.push_back(item("Preferences\u2026", tray::Preferences{}));
    menu.push_back(tray::Separator{});
    menu.push_back(item("Quit", tray::Quit{}));
    return menu;
}

// Equal keys mean that nothing tracked here has changed. Progress enters as a whole percentage
// without the time left, so a ticking estimate alone does not alter the key.
std::string tray_change_key(const st::StatusSnapshot& status) {
    // The Some(...) wrapping keeps a version text of "None" apart from no update at all.
    const std::string update =
        status.update_available ? fmt::format("Some({})", qelt_core::debug::quoted(*status.update_available)) : "None";
    std::string key = fmt::format("{}|{}|{}", format_tray_status_line(status), st::display_name(status.phase), update);
    for (const auto& model : status.models) {
        key += fmt::format("|{}:{}:{}:{}", model.pipeline_id, model.installed, model.serving,
                           model.progress ? static_cast<unsigned>(model.progress->pct) : 0u);
    }
    return key;
}

std::vector<std::string> menu_structure_keys(const std::vector<TrayEntry>& entries) {
    std::vector<std::string> keys;
    append_keys(entries, keys);
    return keys;
}

std::vector<std::string> menu_texts(const std::vector<TrayEntry>& entries) {
    std::vector<std::string> texts;
    append_texts(entries, texts);
    return texts;
}

}  // namespace quorvane::ui
