/*
 * Plays the panel's side of the status-notifier protocol against the tray: a fake watcher on a
 * test session bus takes the item's registration, and a second connection reads the item and its
 * menu and clicks entries as a host would. The service name carried by the registration is the
 * address for the later reads, so the tests that read an item wait for it first. The BusTest cases
 * create the notifier inside this process, where the loop that the helpers pump also has to serve
 * its replies. The StatusNotifierRun cases start the whole agent as a program and need a display
 * as well as the bus. Replies come back as GVariants owned by the caller, with null standing for a
 * failed call.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "display.hpp"
#include "support/desktop/session_bus.hpp"
#include "support/env_guard.hpp"
#include "support/free_port.hpp"
#include "support/program_run.hpp"
#include "ui/status_notifier/status_notifier.hpp"

namespace {

namespace sn = quorvane::ui::status_notifier;
namespace tray = quorvane::ui::tray;
using quorvane::ui::TrayEntry;
using quorvane::ui::TrayItem;

// A call answered while this thread's loop runs: the item under test may be served by it.
GVariant* call(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
               const char* method, GVariant* parameters, std::string* why = nullptr) {
    // The callback writes into this stack object, so it has to run before the function returns.
    // The call's own timeout of 20000 ms falls inside pump_until's default limit of 60 seconds, so
    // a call nobody answers still finishes, with an error, while the object exists.
    struct Answer {
        bool done = false;
        GVariant* value = nullptr;
        std::string why;
    } answer;
    // Asynchronous on purpose: a blocking call would stop this thread's loop, and an item served
    // from that loop could then not reply. The floating parameters are consumed by the call, and
    // NO_AUTO_START keeps the bus from launching a service for a name without an owner.
    g_dbus_connection_call(
        bus, name.c_str(), path, interface, method, parameters, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* out = static_cast<Answer*>(data);
            GError* error = nullptr;
            out->value = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
            // The comma keeps both steps under the one condition; the message is copied before the
            // error that holds it is freed.
            if (error) out->why = error->message, g_error_free(error);
            out->done = true;
        },
        &answer);
    qelt_ui_test::pump_until([&] { return answer.done; });
    // Written on success too, so a text left from an earlier failure is cleared.
    if (why) *why = answer.why;
    return answer.value;
}

// Gives the bare value with a reference the caller must release, or null when the Get call failed.
GVariant* property(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                   const char* key) {
    GVariant* reply =
        call(bus, name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", interface, key));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Get wraps its result in a variant; unpacking with "v" takes a new reference to the inner
    // value, which is why the reply can go right after.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

// One menu entry copied out of the reply, so it outlives the GVariant it came from. The defaults
// stand for properties the item leaves out: an entry sent without "enabled" counts as enabled.
struct MenuNode {
    int id = 0;
    std::string label;
    std::string type;
    std::string children_display;
    bool enabled = true;
    std::vector<MenuNode> children;
};

// Decodes one (id, properties, children) triple and recurses into the children, which arrive boxed
// as variants. The node passed in stays the caller's to release.
MenuNode read_node(GVariant* node) {
    MenuNode out;
    GVariant* props = nullptr;
    GVariantIter* children = nullptr;
    g_variant_get(node, "(i@a{sv}av)", &out.id, &props, &children);
    const char* text = nullptr;
    // "&s" lends a pointer into props rather than a copy, so the text must be stored in the node
    // before props is released. A missing key leaves the field at its default.
    if (g_variant_lookup(props, "label", "&s", &text)) out.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) out.type = text;
    if (g_variant_lookup(props, "children-display", "&s", &text)) out.children_display = text;
    // The lookup writes a gboolean, which is an int, so it needs a variable of that type and not
    // the node's bool.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) out.enabled = enabled;
    g_variant_unref(props);
    GVariant* child = nullptr;
    while (g_variant_iter_next(children, "v", &child)) {
        out.children.push_back(read_node(child));
        g_variant_unref(child);
    }
    g_variant_iter_free(children);
    return out;
}

// The whole menu as the host reads it, with its revision.
std::pair<std::uint32_t, MenuNode> layout(GDBusConnection* bus, const std::string& name) {
    // Parent 0 is the root, depth -1 asks for all levels, and the empty name list asks for every
    // property.
    GVariant* reply = call(bus, name, sn::kMenuPath, sn::kMenuInterface, "GetLayout",
                           g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    // A failed call becomes revision 0 and a node without children, so a caller that polls for a
    // label finds none and tries again.
    if (!reply) return {0, {}};
    std::uint32_t revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    auto node = read_node(root);
    g_variant_unref(root);
    g_variant_unref(reply);
    return {revision, node};
}

// Walks depth first, parent before its children, and leaves out the root itself. The pointers lead
// into the tree, so the root must outlive the list and stay unchanged.
void collect(const MenuNode& node, std::vector<const MenuNode*>& out) {
    for (const auto& child : node.children) {
        out.push_back(&child);
        collect(child, out);
    }
}

// Returns the first match in menu order, searching submenus too; with duplicate labels the later
// ones are not reachable this way.
std::optional<int> id_of(const MenuNode& root, const std::string& label) {
    std::vector<const MenuNode*> all;
    collect(root, all);
    for (const auto* node : all)
        if (node->label == label) return node->id;
    return std::nullopt;
}

// Entries without a text, such as separators, are dropped. A status line, a separator, a Models
// submenu holding one Stop item, and Quit are five nodes but give four labels.
std::vector<std::string> labels(const MenuNode& root) {
    std::vector<const MenuNode*> all;
    collect(root, all);
    std::vector<std::string> out;
    for (const auto* node : all)
        if (!node->label.empty()) out.push_back(node->label);
    return out;
}

// Sends the event a host sends for a click, with dummy data and a zero timestamp. Success gives an
// empty reply that still has to be released; an error gives null and its message in why.
GVariant* click(GDBusConnection* bus, const std::string& name, int id, std::string* why = nullptr) {
    return call(bus, name, sn::kMenuPath, sn::kMenuInterface, "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), why);
}

// The item's signals of one name, counted as they arrive on this thread's loop.
struct SignalLog {
    std::vector<GVariant*> received;
    unsigned subscription = 0;
    GDBusConnection* bus = nullptr;

    // The subscription keeps this object's address as its user data, so a log must not be copied
    // or moved while subscribed. The null sender accepts the signal from whichever connection
    // emits it. The bus pointer is borrowed and has to outlive the log.
    SignalLog(GDBusConnection* on, const char* interface, const char* member) : bus(on) {
        subscription = g_dbus_connection_signal_subscribe(
            bus, nullptr, interface, member, nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
               gpointer self) { static_cast<SignalLog*>(self)->received.push_back(g_variant_ref(parameters)); },
            this, nullptr);
    }
    // Unsubscribing comes first so that nothing is appended while the held references are
    // released.
    ~SignalLog() {
        g_dbus_connection_signal_unsubscribe(bus, subscription);
        for (auto* value : received) g_variant_unref(value);
    }
};

// Declares the bus before the watcher, so the watcher is destroyed first, while its bus still
// exists.
class BusTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp early, leaving client_ null; TearDown still runs, hence its
        // null check.
        if (!bus_.why().empty()) GTEST_SKIP() << "status-notifier tests skipped: " << bus_.why();
        watcher_.emplace(bus_.address());
        ASSERT_TRUE(watcher_->ready());
        client_ = bus_.connect();
        ASSERT_NE(client_, nullptr);
    }
    void TearDown() override {
        if (client_) g_object_unref(client_);
    }

    qelt_test::SessionBus bus_;
    std::optional<qelt_test::FakeStatusWatcher> watcher_;
    GDBusConnection* client_ = nullptr;
};

// The menu as a host sees it: every kind of entry with its properties, texts shown
// literally, a change of texts announced as new labels and a change of structure as a new
// layout, and a click on an item (never on a line of text) running what the item does.
TEST_F(BusTest, TheMenuTellsTheHostWhatChangedAndRunsTheClickedItem) {
    GDBusConnection* own = bus_.connect();
    ASSERT_NE(own, nullptr);
    std::vector<TrayItem> clicked;
    std::string why;
    auto notifier = sn::StatusNotifier::create(
        own, {"qelt", {}}, [&](const TrayItem& item) { clicked.push_back(item); }, why);
    // Dropped before the assertion, so an early return does not leak it; from here on the
    // connection depends on the reference held by the notifier.
    g_object_unref(own);
    ASSERT_NE(notifier, nullptr) << why;
    const auto registration = watcher_->wait_for_item();
    ASSERT_TRUE(registration.has_value());
    const std::string name = registration->service;
    EXPECT_THAT(name, ::testing::StartsWith("org.kde.StatusNotifierItem-"));

    // The shape is the same for every pair of arguments and just two texts vary, so changing the
    // model must count as a change of label, not of structure.
    auto menu = [](const std::string& status, const std::string& model) {
        return std::vector<TrayEntry>{
            tray::Label{status},
            tray::Separator{},
            tray::Submenu{"Models", {tray::Item{"Stop " + model, TrayItem{tray::Serve{"p-1", false}}}}},
            tray::Item{"Quit", TrayItem{tray::Quit{}}},
        };
    };
    // The underscore in the model name is there to exercise escaping: a menu label treats a single
    // one as a shortcut mark, so "llama_3" has to travel as "llama__3".
    notifier->update(menu("Serving 1 model", "llama_3"));
    auto [first_revision, root] = layout(client_, name);
    EXPECT_EQ(root.children_display, "submenu");
    ASSERT_EQ(root.children.size(), 4u);
    EXPECT_EQ(root.children[0].label, "Serving 1 model");
    EXPECT_FALSE(root.children[0].enabled);
    EXPECT_EQ(root.children[1].type, "separator");
    EXPECT_EQ(root.children[2].children_display, "submenu");
    ASSERT_EQ(root.children[2].children.size(), 1u);
    EXPECT_EQ(root.children[2].children[0].label, "Stop llama__3");  // not a shortcut mark
    EXPECT_TRUE(root.children[2].children[0].enabled);

    {
        // Both logs exist before the update they watch, and the block ends them before the menu is
        // put back.
        SignalLog relabelled(client_, sn::kMenuInterface, "ItemsPropertiesUpdated");
        SignalLog relaid(client_, sn::kMenuInterface, "LayoutUpdated");
        notifier->update(menu("Serving 1 model", "mistral"));
        ASSERT_TRUE(qelt_ui_test::pump_until([&] { return !relabelled.received.empty(); }));
        GVariantIter* updated = nullptr;
        // The signal carries changed properties per id, then removed ones; null skips the second
        // list. The iterator is allocated here and must be freed.
        g_variant_get(relabelled.received[0], "(a(ia{sv})a(ias))", &updated, nullptr);
        int id = 0;
        GVariant* props = nullptr;
        ASSERT_TRUE(g_variant_iter_next(updated, "(i@a{sv})", &id, &props));
        const char* label = nullptr;
        EXPECT_TRUE(g_variant_lookup(props, "label", "&s", &label));
        EXPECT_STREQ(label, "Stop mistral");
        // The entry keeps its id across the new text, which is what lets a host match the change
        // to what it already shows.
        EXPECT_EQ(id, root.children[2].children[0].id);
        g_variant_unref(props);
        g_variant_iter_free(updated);
        // This round trip also gives the next check its weight: a LayoutUpdated sent before the
        // reply would have been delivered ahead of it.
        EXPECT_EQ(layout(client_, name).first, first_revision);
        EXPECT_TRUE(relaid.received.empty());

        notifier->update({tray::Item{"Quit", TrayItem{tray::Quit{}}}});
        ASSERT_TRUE(qelt_ui_test::pump_until([&] { return !relaid.received.empty(); }));
        std::uint32_t revision = 0;
        g_variant_get(relaid.received[0], "(ui)", &revision, nullptr);
        EXPECT_GT(revision, first_revision);
        EXPECT_EQ(labels(layout(client_, name).second), (std::vector<std::string>{"Quit"}));
    }

    notifier->update(menu("Serving 1 model", "mistral"));
    // Read afresh because the structure was replaced twice since the first layout, so ids from
    // that one may no longer apply.
    root = layout(client_, name).second;
    for (int id : {root.children[0].id, root.children[2].id}) {  // a line of text, a submenu
        GVariant* answer = click(client_, name, id);
        ASSERT_NE(answer, nullptr);
        g_variant_unref(answer);
    }
    EXPECT_TRUE(clicked.empty());
    // An id absent from the menu must be answered with an error, unlike the two entries above,
    // whose clicks succeed without doing anything.
    EXPECT_EQ(click(client_, name, 999, &why), nullptr);
    EXPECT_THAT(why, ::testing::HasSubstr("no menu item 999"));
    GVariant* answer = click(client_, name, root.children[2].children[0].id);
    ASSERT_NE(answer, nullptr);
    g_variant_unref(answer);
    // Nothing pumps the loop between the reply and this check, so the click handler has to have
    // run by the time the reply is seen.
    ASSERT_EQ(clicked.size(), 1u);
    ASSERT_TRUE(std::holds_alternative<tray::Serve>(clicked[0]));
    EXPECT_EQ(std::get<tray::Serve>(clicked[0]).pipeline_id, "p-1");
    EXPECT_FALSE(std::get<tray::Serve>(clicked[0]).serve);

    // Only the properties asked for.
    const int quit = root.children[3].id;
    // "@ai" takes the ready-made id array and "^as" a null-terminated C array. The temporary
    // vector lasts until the end of the full expression, by which time its strings have been
    // copied.
    GVariant* group =
        call(client_, name, sn::kMenuPath, sn::kMenuInterface, "GetGroupProperties",
             g_variant_new("(@ai^as)", g_variant_new_fixed_array(G_VARIANT_TYPE_INT32, &quit, 1, sizeof quit),
                           std::vector<const char*>{"enabled", nullptr}.data()));
    ASSERT_NE(group, nullptr);
    GVariant* entries = g_variant_get_child_value(group, 0);
    ASSERT_EQ(g_variant_n_children(entries), 1u);
    int id = 0;
    GVariant* props = nullptr;
    g_variant_get_child(entries, 0, "(i@a{sv})", &id, &props);
    EXPECT_EQ(id, quit);
    EXPECT_FALSE(g_variant_lookup(props, "label", "&s", nullptr));  // not asked for
    g_variant_unref(props);
    g_variant_unref(entries);
    g_variant_unref(group);
}

// A panel that restarts brings a new watcher, which must learn of the item again.
TEST_F(BusTest, AWatcherThatComesBackLearnsOfTheItemAgain) {
    GDBusConnection* own = bus_.connect();
    ASSERT_NE(own, nullptr);
    std::string why;
    auto notifier = sn::StatusNotifier::create(
        own, {"qelt", {}}, [](const TrayItem&) {}, why);
    g_object_unref(own);
    ASSERT_NE(notifier, nullptr) << why;
    ASSERT_TRUE(watcher_->wait_for_item().has_value());
    // Without this pause the first watcher could be gone before the item had noted it, and its
    // loss would not show.
    qelt_ui_test::pump_for(std::chrono::milliseconds(200));  // the item's watch sees the first watcher
    watcher_.reset();
    EXPECT_TRUE(qelt_ui_test::pump_until([&] { return !notifier->shown(); }));
    // The new watcher starts with no items and the test does not call create again, so an entry in
    // its list can come only from the running notifier registering itself.
    watcher_.emplace(bus_.address());
    ASSERT_TRUE(watcher_->ready());
    EXPECT_TRUE(qelt_ui_test::pump_until([&] { return !watcher_->items().empty(); }));
    EXPECT_TRUE(notifier->shown());
}

// Without a watcher on the bus there is no item to register: the tray takes the older way.
TEST_F(BusTest, NoWatcherMeansNoItem) {
    watcher_.reset();
    // The function under test gets no address as an argument, so the test bus is named through the
    // environment for the length of this test.
    qelt_test::EnvGuard env;
    env.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
    std::string why;
    EXPECT_EQ(sn::session_bus_with_watcher(why), nullptr);
    EXPECT_EQ(why, "no status-notifier watcher on the session bus");
}

// The desktop agent as a user runs it on a desktop whose panel hosts status-notifier items.
class StatusNotifierRun : public BusTest {
protected:
    void SetUp() override {
        if (const auto& why = qelt_ui_test::display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
        // Called last because a skip or failed assertion inside it returns from that function
        // alone; anything placed after it would still run.
        BusTest::SetUp();
    }

    qelt_test::EnvChanges environment() const {
        auto env = qelt_ui_test::desktop_agent_environment(home_, bus_.address());
        // The window's accessibility bridge would start the session's services on the test bus.
        env["NO_AT_BRIDGE"] = "1";
        return env;
    }

    qelt_test::SandboxHome home_;
};

// The item a panel reads: its identity, its menu's place, and the white mark on a clear
// background as pixels; the agent maps no GTK for it (only its window process does).
TEST_F(StatusNotifierRun, TheTrayIsAnItemOnTheBusWithTheWhiteMarkAndNoGtk) {
    qelt_test::Program agent({"run"}, environment());
    const auto registration = watcher_->wait_for_item(std::chrono::seconds(90));
    ASSERT_TRUE(registration.has_value()) << agent.out() << agent.err();
    const std::string name = registration->service;
    ASSERT_TRUE(qelt_ui_test::wait_for_window("Quorvane Qelt Setup").has_value()) << agent.out() << agent.err();

    // Checked after the setup window is up: by then the window's libraries are loaded in some
    // process, so their absence from the agent means something.
    EXPECT_FALSE(qelt_ui_test::maps_library(agent.pid(), "libgtk-3"));
    EXPECT_FALSE(qelt_ui_test::maps_library(agent.pid(), "libgdk-3"));
    EXPECT_FALSE(qelt_ui_test::maps_library(agent.pid(), "libwebkit2gtk"));
    bool window_maps_gtk = false;
    for (int pid : qelt_ui_test::descendant_processes(agent.pid()))
        window_maps_gtk = window_maps_gtk || qelt_ui_test::maps_library(pid, "libgtk-3");
    EXPECT_TRUE(window_maps_gtk);

    // Accepts an object path as well as a string because Menu is a path. A missing property or one
    // of another type reads as "", so the Title check holds for an absent title as for an empty
    // one.
    auto text_property = [&](const char* key) {
        GVariant* value = property(client_, name, sn::kItemPath, sn::kItemInterface, key);
        std::string text =
            value && g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)        ? g_variant_get_string(value, nullptr)
            : value && g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) ? g_variant_get_string(value, nullptr)
                                                                               : "";
        if (value) g_variant_unref(value);
        return text;
    };
    EXPECT_EQ(text_property("Id"), "qelt");
    EXPECT_EQ(text_property("Category"), "ApplicationStatus");
    EXPECT_EQ(text_property("Status"), "Active");
    EXPECT_EQ(text_property("Title"), "");  // the tray sets no title
    EXPECT_EQ(text_property("Menu"), sn::kMenuPath);

    GVariant* pixmaps = property(client_, name, sn::kItemPath, sn::kItemInterface, "IconPixmap");
    ASSERT_NE(pixmaps, nullptr);
    // The type is checked before decoding, since unpacking with a format that does not match is a
    // programming error in GLib.
    ASSERT_TRUE(g_variant_is_of_type(pixmaps, G_VARIANT_TYPE("a(iiay)")));
    ASSERT_GE(g_variant_n_children(pixmaps), 1u);
    for (std::size_t i = 0; i < g_variant_n_children(pixmaps); ++i) {
        int width = 0, height = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(pixmaps, i, "(ii@ay)", &width, &height, &bytes);
        SCOPED_TRACE(width);
        std::size_t size = 0;
        // Borrowed from bytes, so the pixels are valid until that is released at the end of the
        // pass.
        const auto* argb = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, 1));
        // Four bytes per pixel: a 22 x 22 icon must hold 1936. Stopping here on a mismatch keeps
        // the loops below from reading past the data.
        ASSERT_EQ(size, std::size_t(width) * height * 4);
        auto at = [&](int x, int y) { return argb + (std::size_t(y) * width + x) * 4; };  // A, R, G, B
        std::size_t opaque = 0, clear = 0, coloured = 0;
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const std::uint8_t* p = at(x, y);
                // Pixels with alpha from 1 to 249, such as soft edges, count as neither opaque nor
                // clear, but their colour is still checked. Colour under alpha 0 is ignored, as it
                // does not show.
                if (p[0] >= 250) ++opaque;
                if (p[0] == 0) ++clear;
                if (p[0] > 0 && (p[1] < 250 || p[2] < 250 || p[3] < 250)) ++coloured;
            }
        }
        const double total = double(width) * height;
        EXPECT_EQ(coloured, 0u);
        // For a 22 x 22 icon of 484 pixels the bounds mean 25 to 241 opaque ones and at least 218
        // clear ones.
        EXPECT_GT(opaque / total, 0.05);
        EXPECT_LT(opaque / total, 0.5);
        EXPECT_GT(clear / total, 0.45);
        for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {width - 1, height - 1}, {width / 2, height / 10}})
            EXPECT_EQ(at(x, y)[0], 0) << x << "," << y;
        g_variant_unref(bytes);
    }
    g_variant_unref(pixmaps);

    agent.signal(SIGTERM);
    const auto ended = agent.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*ended, 0) << agent.out() << agent.err();
}

// The host's menu follows the agent (setup in progress, then set-up offered once its window
// closed, which leaves the agent running), its Set Up item opens the window again, and Quit
// ends the agent in order.
TEST_F(StatusNotifierRun, TheMenuFollowsTheAgentAndItsClicksRunTheirActions) {
    qelt_test::Program agent({"run"}, environment());
    const auto registration = watcher_->wait_for_item(std::chrono::seconds(90));
    ASSERT_TRUE(registration.has_value()) << agent.out() << agent.err();
    const std::string name = registration->service;
    auto window = qelt_ui_test::wait_for_window("Quorvane Qelt Setup");
    ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();
    // Polled because the window and the menu text come from different processes and may appear in
    // either order. Each try is a full GetLayout that pumps the loop itself.
    EXPECT_TRUE(qelt_ui_test::pump_until([&] {
        return id_of(layout(client_, name).second, "Setup in progress\u2026").has_value();
    })) << ::testing::PrintToString(labels(layout(client_, name).second));

    // Subscribed after the first text has been seen, so that what it records belongs to the change
    // caused by closing the window.
    SignalLog relabelled(client_, sn::kMenuInterface, "ItemsPropertiesUpdated");
    qelt_ui_test::pump_for(std::chrono::seconds(1));
    qelt_ui_test::request_close(*window);
    EXPECT_TRUE(qelt_ui_test::pump_until([&] { return !qelt_ui_test::find_window_by_title("Quorvane Qelt Setup"); }));
    std::optional<int> set_up;
    EXPECT_TRUE(qelt_ui_test::pump_until([&] {
        // Stores the id as it tests for it, so the click below uses the layout in which the label
        // was found.
        return (set_up = id_of(layout(client_, name).second, "Set Up Qelt\u2026")).has_value();
    })) << ::testing::PrintToString(labels(layout(client_, name).second));
    EXPECT_FALSE(relabelled.received.empty());  // the same item, its text changed
    ASSERT_TRUE(agent.running()) << agent.out() << agent.err();
    EXPECT_TRUE(qelt_ui_test::pump_until([&] {
        return agent.out().find("last window closed; the agent keeps running") != std::string::npos;
    })) << agent.out();

    ASSERT_TRUE(set_up.has_value());
    GVariant* answer = click(client_, name, *set_up);
    ASSERT_NE(answer, nullptr);
    g_variant_unref(answer);
    // The old window was seen to disappear above, so a window found under this title now is a
    // newly opened one.
    window = qelt_ui_test::wait_for_window("Quorvane Qelt Setup");
    ASSERT_TRUE(window.has_value()) << agent.out() << agent.err();

    const auto quit = id_of(layout(client_, name).second, "Quit");
    ASSERT_TRUE(quit.has_value());
    answer = click(client_, name, *quit);
    // No reply is accepted here: the agent may leave the bus before its answer to Quit gets out.
    // The exit status below is the real check.
    if (answer) g_variant_unref(answer);
    const auto ended = agent.wait(std::chrono::seconds(60));
    ASSERT_TRUE(ended.has_value()) << agent.out() << agent.err();
    EXPECT_EQ(*ended, 0) << agent.out() << agent.err();
    // The daemon's own shutdown ran, and the window went with the agent.
    EXPECT_TRUE(std::filesystem::exists(home_.data_root() / "state" / "status.json")) << agent.out();
    EXPECT_TRUE(qelt_ui_test::pump_until([&] { return !qelt_ui_test::find_window_by_title("Quorvane Qelt Setup"); }));
}

}  // namespace
