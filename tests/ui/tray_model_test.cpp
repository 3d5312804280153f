/*
 * Checks how a status snapshot becomes tray labels, menus and click ids. The tests start from
 * enrolled() or a bare snapshot, change the fields in question and compare the outcome. Three
 * views of the menu are kept apart: menu_texts holds the wording, menu_structure_keys the shape,
 * and tray_change_key tells whether a new status matters to the tray at all. A change of wording
 * alone leaves the structure keys equal, so the menu can be relabelled in place instead of
 * rebuilt.
 */
#include <gtest/gtest.h>

#include "ui/tray_model.hpp"

namespace {

using namespace quorvane::ui;
namespace st = qelt_core::status;

// Neither installed nor serving, with no alias, so its line falls back to the file name:
// model("p2") shows as p2.gguf.
st::ModelView model(std::string id) {
    st::ModelView m;
    m.pipeline_id = id;
    m.model_name = id + ".gguf";
    return m;
}

// The device has both an id and a name, so a test can drop the name and see the id take its place.
st::StatusSnapshot enrolled() {
    st::StatusSnapshot s;
    s.phase = st::AgentPhase::Idle;
    s.device = st::DeviceView{"dev-1", std::string("rack-7")};
    s.transport_connected = true;
    return s;
}

// Every case runs against the same two engines, one running with the alias chat and one stopped
// with the alias other. The alias of a model therefore decides which engine state its line
// reflects.
TEST(TrayModel, ModelLinesShowTheirStateInWords) {
    struct Case {
        const char* what;
        st::ModelView model;
        std::string text;
        // The middle digit is the state the click asks for: 1 starts a stopped model, 0 stops a
        // serving one.
        std::optional<std::string> id;  // the click's id; none for a disabled line
    };
    auto serving = model("p1");
    serving.alias = "chat";
    serving.installed = serving.serving = true;
    serving.port = 9001;
    auto serving_no_port = serving;
    // The line has to drop the port altogether here, not print an empty or zero one.
    serving_no_port.port.reset();
    auto stopped = model("p2");
    stopped.installed = true;
    auto downloading = model("p3");
    // The last value is the time left in seconds; 90 rounds up to the 2 min in the expected text.
    downloading.progress = st::ProgressView{"downloading", 42, std::nullopt, 90};
    auto no_eta = downloading;
    no_eta.progress->eta_secs.reset();
    auto retrying = model("p4");
    // The line only says that a retry is pending; the moment itself is not shown.
    retrying.retry_at = 1700000000;
    auto loading = serving;
    // The port of the serving model is still set, yet the line says starting and leaves it out:
    // the loading state goes before it.
    loading.state = "loading";
    auto engine_gone = serving;
    // The model is still marked as serving, so the click id stays serve:0 although the text
    // reports a stopped engine.
    engine_gone.alias = "other";  // no running engine holds it
    const std::vector<Case> cases = {
        {"engine stopped", engine_gone, "\u25cb other \u2014 not running (engine stopped)", "serve:0:p1"},
        {"engine loading", loading, "\u25d0 chat \u2014 starting", "serve:0:p1"},
        {"serving with a port", serving, "\u25cf chat \u2014 serving :9001", "serve:0:p1"},
        {"serving without a port", serving_no_port, "\u25cf chat \u2014 serving", "serve:0:p1"},
        {"stopped", stopped, "\u25cb p2.gguf \u2014 stopped", "serve:1:p2"},
        {"download with time left", downloading, "p3.gguf \u2014 downloading 42% \u00b7 2 min left", std::nullopt},
        {"download without time left", no_eta, "p3.gguf \u2014 downloading 42%", std::nullopt},
        {"retry pending", retrying, "p4.gguf \u2014 download waiting to retry", std::nullopt},
        {"nothing yet", model("p5"), "p5.gguf \u2014 not installed", std::nullopt},
    };
    for (const auto& c : cases) {
        st::StatusSnapshot status = enrolled();
        status.engines = {{"llm", true, {"chat"}, {}}, {"llm", false, {"other"}, {}}};
        const auto entry = format_tray_model_line(status, c.model);
        if (c.id) {
            // Lines that can be clicked are Items and carry an id; the rest are Labels. Asking for
            // the exact alternative also catches a line that has the right text but the wrong
            // kind.
            const auto* item = std::get_if<tray::Item>(&entry);
            ASSERT_NE(item, nullptr) << c.what;
            EXPECT_EQ(item->label, c.text) << c.what;
            EXPECT_EQ(tray_item_id_string(item->item), *c.id) << c.what;
        } else {
            const auto* label = std::get_if<tray::Label>(&entry);
            ASSERT_NE(label, nullptr) << c.what;
            EXPECT_EQ(label->text, c.text) << c.what;
        }
    }
}

TEST(TrayModel, TimeLeftRoundsPartMinutesUp) {
    // Below a minute the seconds are shown as they are. From 60 on, part minutes round up before
    // hours are split off: 3541 s is 59 min and 1 s, so 60 min, shown as 1 h 0 min, and 7261 s
    // becomes 122 min, shown as 2 h 2 min.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {0, "0 s"}, {59, "59 s"}, {60, "1 min"}, {90, "2 min"}, {3540, "59 min"}, {3541, "1 h 0 min"},
        {3599, "1 h 0 min"}, {3600, "1 h 0 min"}, {7261, "2 h 2 min"}};
    for (const auto& [seconds, text] : cases) EXPECT_EQ(format_time_left(seconds), text) << seconds;
}

TEST(TrayModel, StatusLineNamesTheDeviceAndItsConnection) {
    auto s = enrolled();
    EXPECT_EQ(format_tray_status_line(s), "rack-7 \u2014 online");
    // Without a name the line uses the device id, and without a device at all it says unknown.
    s.device->name.reset();
    s.transport_connected = false;
    EXPECT_EQ(format_tray_status_line(s), "dev-1 \u2014 offline");
    s.device.reset();
    EXPECT_EQ(format_tray_status_line(s), "unknown \u2014 offline");
}

TEST(TrayModel, BeforeEnrolmentOnlySetupAndQuit) {
    st::StatusSnapshot s;
    s.phase = st::AgentPhase::NeedsSetup;
    EXPECT_EQ(menu_texts(build_tray_menu(s, false)), (std::vector<std::string>{"Set Up Qelt\u2026", "Quit"}));
    EXPECT_EQ(menu_texts(build_tray_menu(s, true)), (std::vector<std::string>{"Setup in progress\u2026", "Quit"}));
    // The key stays item:setup while the label changes to show progress, so starting the setup
    // does not alter the structure.
    EXPECT_EQ(menu_structure_keys(build_tray_menu(s, true)), (std::vector<std::string>{"item:setup", "item:quit"}));
}

TEST(TrayModel, FullMenuInOrderWithTheUpdateUnderTheModels) {
    auto s = enrolled();
    // The inner status entry between submenu:Models and end is the placeholder for an empty model
    // list.
    EXPECT_EQ(menu_structure_keys(build_tray_menu(s, false)),
              (std::vector<std::string>{"status", "-", "submenu:Models", "status", "end", "-", "item:control",
                                        "item:workspace", "-", "item:preferences", "-", "item:quit"}));
    EXPECT_EQ(menu_texts(build_tray_menu(s, false))[1], "No models deployed");
    s.update_available = "2.1.0";
    const auto keys = menu_structure_keys(build_tray_menu(s, false));
    // Stops the test before keys[5] and keys[6] are read from a menu that is too short.
    ASSERT_GT(keys.size(), 6u);
    EXPECT_EQ(keys[5], "item:update");
    EXPECT_EQ(keys[6], "-");
    // The same entry is keys[5] but texts[2]: separators and the end of a submenu have a key and
    // no text, so positions in the two lists must not be mixed.
    EXPECT_EQ(menu_texts(build_tray_menu(s, false))[2], "Update to v2.1.0");
}

TEST(TrayModel, ProgressRelabelsWhileServingRebuilds) {
    auto s = enrolled();
    auto m = model("p1");
    m.progress = st::ProgressView{"downloading", 41, std::nullopt, std::nullopt};
    s.models = {m};
    const auto before = build_tray_menu(s, false);
    // Only the percentage moves, from 41 to 42, which changes a label and nothing about the shape.
    s.models[0].progress->pct = 42;
    const auto after = build_tray_menu(s, false);
    EXPECT_EQ(menu_structure_keys(before), menu_structure_keys(after));
    EXPECT_NE(menu_texts(before), menu_texts(after));
    EXPECT_NE(tray_change_key(enrolled()), "");

    auto installed = enrolled();
    auto served = model("p1");
    served.installed = true;
    installed.models = {served};
    auto serving = installed;
    // Serving alters the entry itself, since its click id turns from serve:1 to serve:0, and so
    // the structure keys must differ.
    serving.models[0].serving = true;
    EXPECT_NE(menu_structure_keys(build_tray_menu(installed, false)), menu_structure_keys(build_tray_menu(serving, false)));
}

TEST(TrayModel, ChangeKeyIgnoresTimeLeftAndPortButNotServing) {
    auto s = enrolled();
    auto m = model("p1");
    m.installed = true;
    m.progress = st::ProgressView{"downloading", 10, 100, 60};
    s.models = {m};
    const auto key = tray_change_key(s);
    // The parts are the status line, the phase, the available update and one group for each model
    // with its id, installed, serving and percentage.
    EXPECT_EQ(key, "rack-7 \u2014 online|Idle|None|p1:true:false:10");
    auto later = s;
    // Time left, port and alias are outside the key, so a snapshot that differs only in these
    // compares equal. Leaving out the time left keeps a running download from changing the key
    // between two percentages.
    later.models[0].progress->eta_secs = 30;
    later.models[0].port = 9000;
    later.models[0].alias = "chat";
    EXPECT_EQ(tray_change_key(later), key);
    later.models[0].serving = true;
    EXPECT_NE(tray_change_key(later), key);
    s.update_available = "2.1.0";
    EXPECT_EQ(tray_change_key(s), "rack-7 \u2014 online|Idle|Some(\"2.1.0\")|p1:true:false:10");
}

// Parsing and printing are checked as a pair. An id is split at its first two colons only, and
// whatever follows them is the pipeline id, even when empty; serve:1 lacks the second colon and is
// refused. Fixed ids match by exact case.
TEST(TrayModel, ItemIdsParse) {
    struct Case {
        std::string text;
        std::optional<std::string> back;  // what the parsed item prints again; none: not an item
    };
    const std::vector<Case> cases = {
        {"setup", "setup"},
        {"preferences", "preferences"},
        {"update", "update"},
        {"control", "control"},
        {"workspace", "workspace"},
        {"quit", "quit"},
        {"serve:1:p-1", "serve:1:p-1"},
        {"serve:0:a:b", "serve:0:a:b"},  // the id keeps its colons
        {"serve:1:", "serve:1:"},        // an empty pipeline id
        {"serve:true:p", "serve:0:p"},   // only "1" means serve
        {"serve:1", std::nullopt},
        {"status", std::nullopt},
        {"Quit", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_tray_item_id(c.text);
        // Fatal on purpose: past this point parsed and c.back are either both set or both empty,
        // so reading *c.back below is valid.
        ASSERT_EQ(parsed.has_value(), c.back.has_value()) << c.text;
        if (parsed) {
            EXPECT_EQ(tray_item_id_string(*parsed), *c.back) << c.text;
        }
    }
}

}  // namespace
