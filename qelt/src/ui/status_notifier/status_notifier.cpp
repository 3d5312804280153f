/*
 * Offers the agent's tray on the D-Bus session bus as a StatusNotifierItem with a dbusmenu, which
 * the desktop's host reads and draws. create exports both objects, takes a bus name and registers
 * it with the watcher, and a name watch repeats the registration when the watcher returns. update
 * flattens the tray entries into a vector of nodes, where a node's index is its menu id, and the
 * host's menu calls are answered from that vector under mutex_. A click travels back from node to
 * item id to the clicked_ callback.
 */
#include "ui/status_notifier/status_notifier.hpp"

#include <algorithm>
#include <cstring>

#include "foundation/log.hpp"
#include "system/process_id.hpp"
#include "ui/overloaded.hpp"
#include "ui/ui_state.hpp"

namespace quorvane::ui::status_notifier {

namespace log = qelt_core::log;

namespace {

// Bounds each synchronous call: a peer that does not answer can block the caller for up to five
// seconds.
constexpr int kCallTimeoutMs = 5000;
constexpr std::uint32_t kMenuVersion = 3;
constexpr guint32 kDoNotQueue = 4;  // RequestName: fail rather than wait for the name
// Edge lengths in pixels. icon_pixmaps leaves out those larger than the source, so a 48-pixel
// picture yields the 32-pixel size alone.
constexpr int kIconSizes[] = {32, 64, 128};

// The interfaces as this item serves them: written from their public descriptions.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// The argument types must agree with the format strings in handle_menu_call. GDBus checks incoming
// arguments against this description before it calls the handler, which unpacks them without a
// check of its own.
constexpr const char* kMenuXml = R"xml(<node>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)xml";

void free_error(GError* error) {
    if (error) g_error_free(error);
}

// Takes over the error and frees it, so callers must not use it afterwards; the text is copied out
// first.
std::string error_text(GError* error, const char* otherwise) {
    std::string text = error ? error->message : otherwise;
    free_error(error);
    return text;
}

// A method call on the bus's own service, answered at once (the bus daemon is local).
GVariant* call_sync(GDBusConnection* bus, const char* name, const char* path, const char* interface, const char* method,
                    GVariant* parameters, const char* reply_type, std::string& why) {
    // Consumes the floating parameters. On success the caller owns the reply and must unref it; on
    // failure the result is null and why holds the reason. When reply_type is given, a reply of
    // another type counts as a failure, so callers can unpack the result directly. A service that
    // is not running is not started for the call.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, kCallTimeoutMs, nullptr, &error);
    if (!reply) why = error_text(error, "no reply");
    return reply;
}

// The host's menu reads an underscore as the mark of a keyboard shortcut: ours are literal.
std::string escape_mnemonics(const std::string& label) {
    // "my_model" becomes "my__model", which the host draws with one underscore.
    std::string out;
    for (char c : label) {
        out.push_back(c);
        if (c == '_') out.push_back('_');
    }
    return out;
}

// Numbers the entries depth first and appends them, so that nodes[i].id is i; the lookups by id
// depend on this. The parent must already be in the vector. An item, a submenu of two items and a
// separator under root 0 get the ids 1, 2 (with 3 and 4 below it) and 5, and the root's children
// are 1, 2 and 5.
void flatten(const std::vector<TrayEntry>& entries, std::int32_t parent, std::vector<StatusNotifier::Node>& nodes) {
    using Kind = StatusNotifier::Node::Kind;
    for (const auto& entry : entries) {
        const auto id = static_cast<std::int32_t>(nodes.size());
        // Found by index each time: push_back may move the elements, which would leave a kept
        // reference to the parent dangling.
        nodes[static_cast<std::size_t>(parent)].children.push_back(id);
        StatusNotifier::Node node;
        node.id = id;
        const std::vector<TrayEntry>* below = nullptr;
        std::visit(Overloaded{
                       [&](const tray::Label& label) { node.kind = Kind::label, node.label = label.text; },
                       [&](const tray::Item& item) {
                           node.kind = Kind::item, node.label = item.label;
                           node.item_id = tray_item_id_string(item.item);
                       },
                       [&](const tray::Submenu& sub) {
                           node.kind = Kind::submenu, node.label = sub.label, below = &sub.entries;
                       },
                       [&](const tray::Separator&) { node.kind = Kind::separator; },
                   },
                   static_cast<const TrayEntry::variant&>(entry));
        nodes.push_back(std::move(node));
        // Only after the submenu's own node is stored, because the recursion writes child ids into
        // nodes[id].
        if (below) flatten(*below, id, nodes);
    }
}

// The array type is named at the start, so an empty list still gives a well-typed empty array, as
// the overlay and attention icons need.
GVariant* pixmaps_variant(const std::vector<Pixmap>& pixmaps) {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    for (const auto& pixmap : pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, pixmap.argb.data(), pixmap.argb.size(), 1);
        g_variant_builder_add(&builder, "(ii@ay)", pixmap.width, pixmap.height, bytes);
    }
    return g_variant_builder_end(&builder);
}

// "&s" only borrows each text from the array, so it is copied; the result stays valid after the
// caller releases the array.
std::vector<std::string> strings_of(GVariant* array) {
    std::vector<std::string> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    const char* text = nullptr;
    while (g_variant_iter_next(&iter, "&s", &text)) out.emplace_back(text);
    return out;
}

// An empty list of names asks for every property.
bool wanted(const std::vector<std::string>& names, const char* name) {
    return names.empty() || std::find(names.begin(), names.end(), name) != names.end();
}

void on_method_call(GDBusConnection*, const char*, const char* path, const char*, const char* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // Both exported objects share one handler table, so the path tells which of them was called.
    // self is the plain pointer given at registration; the destructor unregisters the objects
    // before it goes stale.
    auto* notifier = static_cast<StatusNotifier*>(self);
    if (std::strcmp(path, kMenuPath) == 0)
        notifier->handle_menu_call(method, parameters, invocation);
    else
        notifier->handle_item_call(method, parameters, invocation);
}

GVariant* on_get_property(GDBusConnection*, const char*, const char* path, const char*, const char* name,
                          GError** error, gpointer self) {
    auto* notifier = static_cast<StatusNotifier*>(self);
    GVariant* value = std::strcmp(path, kMenuPath) == 0 ? notifier->menu_property(name) : notifier->item_property(name);
    // GDBus requires an error to be set whenever a getter returns null.
    if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return value;
}

// There is no setter, since both descriptions declare their properties read-only.
const GDBusInterfaceVTable kVtable = {on_method_call, on_get_property, nullptr, {}};

void on_watcher_appeared(GDBusConnection*, const char*, const char*, gpointer self) {
    static_cast<StatusNotifier*>(self)->watcher_appeared();
}

void on_watcher_vanished(GDBusConnection*, const char*, gpointer self) {
    static_cast<StatusNotifier*>(self)->watcher_vanished();
}

}  // namespace

// Turns RGBA input into ARGB pictures, one for each listed size the source can be shrunk to. A
// picture that is not square is stretched to one. The list is empty when the data does not match
// the dimensions or a side is shorter than the smallest size.
std::vector<Pixmap> icon_pixmaps(std::span<const std::uint8_t> rgba, std::uint32_t width, std::uint32_t height) {
    std::vector<Pixmap> out;
    if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4) return out;
    for (int size : kIconSizes) {
        // Shrinking only: each target pixel then covers at least one source pixel, so count is
        // never zero in the division below.
        if (std::uint32_t(size) > width || std::uint32_t(size) > height) continue;
        Pixmap pixmap{size, size, std::vector<std::uint8_t>(std::size_t(size) * size * 4)};
        // Each pixel the average of the source pixels it covers, weighted by their opacity so
        // that a transparent pixel's colour does not darken the mark's edge.
        for (int y = 0; y < size; ++y) {
            for (int x = 0; x < size; ++x) {
                // The end of one range is the start of the next, so no source pixel is skipped or
                // counted twice. With width 100 and size 32, column 1 runs from 100 / 32 = 3 up to
                // but not including 200 / 32 = 6.
                const std::uint32_t x0 = std::uint32_t(x) * width / size, x1 = std::uint32_t(x + 1) * width / size;
                const std::uint32_t y0 = std::uint32_t(y) * height / size, y1 = std::uint32_t(y + 1) * height / size;
                std::uint64_t a = 0, r = 0, g = 0, b = 0, count = 0;
                for (std::uint32_t sy = y0; sy < y1; ++sy) {
                    for (std::uint32_t sx = x0; sx < x1; ++sx) {
                        const std::uint8_t* p = &rgba[(std::size_t(sy) * width + sx) * 4];
                        r += std::uint64_t(p[0]) * p[3], g += std::uint64_t(p[1]) * p[3],
                            b += std::uint64_t(p[2]) * p[3];
                        a += p[3];
                        ++count;
                    }
                }
                std::uint8_t* q = &pixmap.argb[(std::size_t(y) * size + x) * 4];
                // Adding half the divisor rounds to nearest. Opacity is averaged over the pixel
                // count, colour over the summed opacity. One opaque red and one transparent pixel
                // give a = 255 and count = 2, so opacity (255 + 1) / 2 = 128, and red (65025 +
                // 127) / 255 = 255: half transparent, yet full red. Where everything is
                // transparent, a is 0 and the colour is set to 0 instead of dividing by it.
                q[0] = static_cast<std::uint8_t>((a + count / 2) / count);
                q[1] = static_cast<std::uint8_t>(a ? (r + a / 2) / a : 0);
                q[2] = static_cast<std::uint8_t>(a ? (g + a / 2) / a : 0);
                q[3] = static_cast<std::uint8_t>(a ? (b + a / 2) / a : 0);
            }
        }
        out.push_back(std::move(pixmap));
    }
    return out;
}

// On success the caller owns a reference to the bus; otherwise the result is null and why says
// what was missing.
GDBusConnection* session_bus_with_watcher(std::string& why) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        why = "no session bus: " + error_text(error, "unknown reason");
        return nullptr;
    }
    GVariant* reply = call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "NameHasOwner", g_variant_new("(s)", kWatcherName), "(b)", why);
    gboolean present = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &present);
        g_variant_unref(reply);
        if (!present) why = "no status-notifier watcher on the session bus";
    }
    // present is still FALSE when the call itself failed, so both failures release the bus here;
    // why has been filled in either way.
    if (!present) {
        g_object_unref(bus);
        return nullptr;
    }
    return bus;
}

StatusNotifier::StatusNotifier(GDBusConnection* bus, Spec spec, Clicked clicked)
    : bus_(G_DBUS_CONNECTION(g_object_ref(bus))), spec_(std::move(spec)), clicked_(std::move(clicked)) {
    // The root exists from the start, so a host that asks for the layout before the first update
    // gets an empty menu instead of an error.
    nodes_.push_back(Node{0, {}, Node::Kind::root, {}, {}});
}

// The order matters: the objects are exported before the name is announced, because a host may
// call them as soon as the watcher knows the item. If a step fails, the unique_ptr destroys the
// half-built notifier, whose destructor undoes what registrations_ and watch_ record. GDBus holds
// the notifier's address as callback data, so the object must not move.
std::unique_ptr<StatusNotifier> StatusNotifier::create(GDBusConnection* bus, Spec spec, Clicked clicked,
                                                       std::string& why) {
    std::unique_ptr<StatusNotifier> notifier(new StatusNotifier(bus, std::move(spec), std::move(clicked)));
    for (const auto& [path, xml] : {std::pair{kItemPath, kItemXml}, std::pair{kMenuPath, kMenuXml}}) {
        GError* error = nullptr;
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, &error);
        if (!info) {
            why = error_text(error, "bad interface description");
            return nullptr;
        }
        const unsigned id = g_dbus_connection_register_object(bus, path, info->interfaces[0], &kVtable, notifier.get(),
                                                              nullptr, &error);
        // The registration keeps its own reference to the interface, so the description can be
        // released whether or not it worked.
        g_dbus_node_info_unref(info);
        if (id == 0) {
            why = error_text(error, "the object could not be exported");
            return nullptr;
        }
        // Recorded at once, so the destructor withdraws this object if a later step fails.
        notifier->registrations_.push_back(id);
    }
    // The name hosts expect of an item: its process and a count within it.
    notifier->bus_name_ =
        "org.kde.StatusNotifierItem-" + std::to_string(qelt_core::system::current_process_id()) + "-1";
    GVariant* owned =
        call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                  g_variant_new("(su)", notifier->bus_name_.c_str(), kDoNotQueue), "(u)", why);
    if (!owned) return nullptr;
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    // The destructor gives back the objects but not the name, so a second notifier on the same
    // connection is told that it already owns it. That is as good as a fresh grant; any other
    // answer means that another connection holds the name.
    constexpr guint32 kPrimaryOwner = 1, kAlreadyOwner = 4;
    if (answer != kPrimaryOwner && answer != kAlreadyOwner) {
        why = notifier->bus_name_ + " is taken on the session bus";
        return nullptr;
    }
    // Done directly and not left to the watch, so that a failure reaches the caller through why.
    if (!notifier->register_with_watcher(why)) return nullptr;
    // A watcher that comes back (the panel restarted) learns of the item again.
    notifier->watch_ =
        g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_watcher_appeared,
                                       on_watcher_vanished, notifier.get(), nullptr);
    return notifier;
}

StatusNotifier::~StatusNotifier() {
    // The watch and the objects carry a pointer to this notifier, so they are withdrawn first,
    // while the bus reference is still held.
    if (watch_) g_bus_unwatch_name(watch_);
    for (unsigned id : registrations_) g_dbus_connection_unregister_object(bus_, id);
    g_object_unref(bus_);
}

// registered_ follows the outcome of each attempt. After a failure it is false, so the next time
// the watcher appears the registration is tried again.
bool StatusNotifier::register_with_watcher(std::string& why) {
    GVariant* reply = call_sync(bus_, kWatcherName, kWatcherPath, kWatcherInterface, "RegisterStatusNotifierItem",
                                g_variant_new("(s)", bus_name_.c_str()), nullptr, why);
    registered_ = reply != nullptr;
    if (reply) g_variant_unref(reply);
    return registered_;
}

// Lets the next appearance register again, and makes shown answer false until then without a call
// on the bus.
void StatusNotifier::watcher_vanished() { registered_ = false; }

void StatusNotifier::watcher_appeared() {
    if (registered_) return;  // the first appearance is the watcher registered with at start
    std::string why;
    if (!register_with_watcher(why))
        log::warn(kUiTarget, "the tray could not be registered again", {log::field("error", why)});
}

// Being registered is not enough: the watcher must also report a host, the part that draws items.
// Each call asks afresh and blocks until the answer or the timeout.
bool StatusNotifier::shown() const {
    if (!registered_) return false;
    std::string why;
    GVariant* reply = call_sync(bus_, kWatcherName, kWatcherPath, "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", kWatcherInterface, "IsStatusNotifierHostRegistered"), "(v)", why);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    // The value comes from another program, so its type is checked before it is read as a boolean.
    const bool hosted = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return hosted;
}

// Chooses the smallest signal that brings the host up to date. A changed structure raises the
// revision and makes the host fetch the layout again, changed labels alone are sent as new
// property values, and with neither nothing is sent.
void StatusNotifier::update(const std::vector<TrayEntry>& entries) {
    auto keys = menu_structure_keys(entries);
    std::vector<Node> next{Node{0, {}, Node::Kind::root, {}, {}}};
    flatten(entries, 0, next);
    bool new_layout = false;
    std::vector<std::int32_t> relabelled;
    {
        std::lock_guard lock(mutex_);
        // The sizes are compared as well because the loop below walks both vectors with one index.
        if (keys != structure_ || next.size() != nodes_.size()) {
            new_layout = true;
            ++revision_;
            structure_ = std::move(keys);
        } else {
            for (std::size_t i = 0; i < next.size(); ++i)
                if (next[i].label != nodes_[i].label) relabelled.push_back(next[i].id);
        }
        nodes_ = std::move(next);
    }
    if (new_layout) {
        // Parent 0 is the root, so the host treats the whole menu as out of date.
        emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision_, 0));
    } else if (!relabelled.empty()) {
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        for (auto id : relabelled) {
            GVariantBuilder props;
            g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&props, "{sv}", "label",
                                  g_variant_new_string(escape_mnemonics(nodes_[std::size_t(id)].label).c_str()));
            g_variant_builder_add(&updated, "(ia{sv})", id, &props);
        }
        // The null stands for an empty array: no property is withdrawn.
        emit(kMenuPath, kMenuInterface, "ItemsPropertiesUpdated",
             g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr));
    }
}

// The texts come in id order, which is the menu read from top to bottom with each submenu's
// entries after its label. The root and the separators have no text.
std::vector<std::string> StatusNotifier::shown_texts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> texts;
    for (const auto& node : nodes_)
        if (node.kind == Node::Kind::label || node.kind == Node::Kind::item || node.kind == Node::Kind::submenu)
            texts.push_back(node.label);
    return texts;
}

void StatusNotifier::emit(const char* path, const char* interface, const char* signal, GVariant* parameters) {
    // With no destination the signal goes to everyone who listens. The floating parameters are
    // consumed.
    g_dbus_connection_emit_signal(bus_, nullptr, path, interface, signal, parameters, nullptr);
}

// Null means an unknown name, which on_get_property turns into a D-Bus error.
GVariant* StatusNotifier::item_property(const char* name) {
    const std::string_view property = name;
    if (property == "Category") return g_variant_new_string("ApplicationStatus");
    if (property == "Id") return g_variant_new_string(spec_.id.c_str());
    if (property == "Status") return g_variant_new_string("Active");
    if (property == "WindowId") return g_variant_new_int32(0);
    // The icon travels as pixels while IconName stays empty, so the host needs no icon file or
    // theme to draw it.
    if (property == "IconPixmap") return pixmaps_variant(spec_.icon);
    if (property == "OverlayIconPixmap" || property == "AttentionIconPixmap") return pixmaps_variant({});
    // The tray sets no title and no tool tip: the menu's first line says what the agent does.
    if (property == "Title" || property == "IconName" || property == "OverlayIconName" ||
        property == "AttentionIconName" || property == "AttentionMovieName" || property == "IconThemePath")
        return g_variant_new_string("");
    if (property == "ItemIsMenu") return g_variant_new_boolean(TRUE);
    if (property == "Menu") return g_variant_new_object_path(kMenuPath);
    if (property == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", pixmaps_variant({}), "", "");
    return nullptr;
}

void StatusNotifier::handle_item_call(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
    // The item is its menu (ItemIsMenu): a click shows the menu, which the host draws.
    (void)method;
    // Even a call that does nothing must be answered, or the caller waits for its timeout. A null
    // value is the empty reply.
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* StatusNotifier::menu_property(const char* name) {
    const std::string_view property = name;
    if (property == "Version") return g_variant_new_uint32(kMenuVersion);
    if (property == "TextDirection") return g_variant_new_string("ltr");
    if (property == "Status") return g_variant_new_string("normal");
    if (property == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
}

// Properties at their protocol default are left out: a host takes an entry without "enabled" as
// enabled, so only labels send it, as false. The result is floating, so the caller must pass it to
// something that consumes it or sink and release it.
GVariant* StatusNotifier::properties_of(const Node& node, const std::vector<std::string>& names) const {
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    // A value nobody asked for is still floating; sinking it first gives a real reference to drop,
    // which frees it.
    auto add = [&](const char* key, GVariant* value) {
        if (wanted(names, key))
            g_variant_builder_add(&props, "{sv}", key, value);
        else
            g_variant_unref(g_variant_ref_sink(value));
    };
    switch (node.kind) {
        case Node::Kind::root: add("children-display", g_variant_new_string("submenu")); break;
        case Node::Kind::separator: add("type", g_variant_new_string("separator")); break;
        case Node::Kind::label:
            add("label", g_variant_new_string(escape_mnemonics(node.label).c_str()));
            add("enabled", g_variant_new_boolean(FALSE));
            break;
        case Node::Kind::item: add("label", g_variant_new_string(escape_mnemonics(node.label).c_str())); break;
        case Node::Kind::submenu:
            add("label", g_variant_new_string(escape_mnemonics(node.label).c_str()));
            add("children-display", g_variant_new_string("submenu"));
            break;
    }
    return g_variant_builder_end(&props);
}

// Needs a valid id and mutex_ held. Depth counts the levels of children to include: 0 gives the
// node alone, 1 adds its children with empty lists of their own, and a negative depth is passed
// down unchanged, so it reaches the whole subtree.
GVariant* StatusNotifier::layout_of(std::int32_t id, int depth, const std::vector<std::string>& names) const {
    const Node& node = nodes_[std::size_t(id)];
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (depth != 0) {
        for (auto child : node.children)
            g_variant_builder_add(&children, "v", layout_of(child, depth < 0 ? depth : depth - 1, names));
    }
    return g_variant_new("(i@a{sv}av)", id, properties_of(node, names), &children);
}

// Each branch answers the invocation once. Item actions wait until the very end, when the lock is
// released and the answer has been given.
void StatusNotifier::handle_menu_call(const char* method, GVariant* parameters, GDBusMethodInvocation* invocation) {
    const std::string_view call = method;
    // Valid only under mutex_, since update can replace the vector. Hosts may still send ids of an
    // earlier, longer menu.
    auto known = [this](std::int32_t id) { return id >= 0 && std::size_t(id) < nodes_.size(); };
    auto unknown_id = [invocation](std::int32_t id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS, "no menu item %d",
                                              id);
    };
    if (call == "GetLayout") {
        std::int32_t parent = 0, depth = -1;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(ii@as)", &parent, &depth, &names);
        const auto wanted_names = strings_of(names);
        g_variant_unref(names);
        std::unique_lock lock(mutex_);
        if (!known(parent)) return lock.unlock(), unknown_id(parent);
        GVariant* layout = layout_of(parent, depth, wanted_names);
        // Copied under the same lock as the layout, so the host gets the revision that belongs to
        // it.
        const auto revision = revision_;
        lock.unlock();
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u@(ia{sv}av))", revision, layout));
        return;
    }
    if (call == "GetGroupProperties") {
        GVariant* ids = nullptr;
        GVariant* names = nullptr;
        g_variant_get(parameters, "(@ai@as)", &ids, &names);
        const auto wanted_names = strings_of(names);
        g_variant_unref(names);
        std::size_t count = 0;
        const auto* id_list =
            static_cast<const std::int32_t*>(g_variant_get_fixed_array(ids, &count, sizeof(std::int32_t)));
        GVariantBuilder out;
        g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
        {
            std::lock_guard lock(mutex_);
            auto add = [&](const Node& node) {
                g_variant_builder_add(&out, "(i@a{sv})", node.id, properties_of(node, wanted_names));
            };
            // An empty id list asks for every node. Unknown ids in a list are left out and do not
            // fail the call.
            if (count == 0)
                for (const auto& node : nodes_) add(node);
            for (std::size_t i = 0; i < count; ++i)
                if (known(id_list[i])) add(nodes_[std::size_t(id_list[i])]);
        }
        // id_list points into this array, so it is released only after the loop.
        g_variant_unref(ids);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        return;
    }
    if (call == "GetProperty") {
        std::int32_t id = 0;
        const char* name = nullptr;
        g_variant_get(parameters, "(i&s)", &id, &name);
        std::unique_lock lock(mutex_);
        if (!known(id)) return lock.unlock(), unknown_id(id);
        GVariant* props = properties_of(nodes_[std::size_t(id)], {name});
        lock.unlock();
        // The lookup returns a reference of its own, so the dictionary can be dropped before the
        // value is used. A property left at its default is absent and ends in the error below.
        GVariant* value = g_variant_lookup_value(props, name, nullptr);
        g_variant_unref(g_variant_ref_sink(props));
        if (!value) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                                  "menu item %d has no property %s", id, name);
            return;
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        g_variant_unref(value);
        return;
    }
    // A click (alone or in a group) runs the item's action once the answer is on its way.
    std::vector<std::string> clicked;
    // False means an unknown id and nothing else: hovering, opening and clicks on labels or
    // submenus are accepted and ignored. The item id is copied because an update may replace the
    // nodes before the action runs. The lock is taken here, so callers must not hold it.
    auto take_event = [&](std::int32_t id, const char* event) {
        std::lock_guard lock(mutex_);
        if (!known(id)) return false;
        if (std::strcmp(event, "clicked") == 0 && nodes_[std::size_t(id)].kind == Node::Kind::item)
            clicked.push_back(nodes_[std::size_t(id)].item_id);
        return true;
    };
    if (call == "Event") {
        std::int32_t id = 0;
        const char* event = nullptr;
        GVariant* data = nullptr;
        std::uint32_t timestamp = 0;
        g_variant_get(parameters, "(i&svu)", &id, &event, &data, &timestamp);
        g_variant_unref(data);
        if (!take_event(id, event)) return unknown_id(id);
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (call == "EventGroup") {
        GVariantIter* events = nullptr;
        g_variant_get(parameters, "(a(isvu))", &events);
        GVariantBuilder errors;
        g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
        std::int32_t id = 0;
        const char* event = nullptr;
        GVariant* data = nullptr;
        std::uint32_t timestamp = 0;
        while (g_variant_iter_next(events, "(i&svu)", &id, &event, &data, &timestamp)) {
            // Each round hands out a new reference to data, which has to be released here; the
            // event name is only borrowed.
            g_variant_unref(data);
            // An unknown id is reported back and does not stop the events after it.
            if (!take_event(id, event)) g_variant_builder_add(&errors, "i", id);
        }
        g_variant_iter_free(events);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (call == "AboutToShow") {
        // The menu is kept current as the status changes: nothing to refresh first.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (call == "AboutToShowGroup") {
        g_dbus_method_invocation_return_value(
            invocation, g_variant_new("(@ai@ai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0),
                                      g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0)));
    } else {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD, "no method %s",
                                              method);
    }
    // Runs without mutex_, which update needs, so a callback may change the menu. Ids that do not
    // parse are skipped, and the list is empty for calls other than the two event ones.
    for (const auto& id : clicked) {
        if (auto item = parse_tray_item_id(id)) clicked_(*item);
    }
}

}  // namespace quorvane::ui::status_notifier
