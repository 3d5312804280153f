/*
 * Starts a private dbus-daemon and runs a status-notifier watcher on it, so that tray code can be
 * tested without a desktop. SessionBus spawns the daemon, reads its address and pid from a pipe,
 * and ends it by that pid. FakeStatusWatcher takes the address and does its bus work on a thread
 * with its own GLib main context, where GDBus callbacks record registrations. The mutex guards
 * what that thread shares with the test, and the condition variable announces start-up, new items
 * and closing. The two helpers at the end make blocking calls from the test's own connection.
 */
#include "support/desktop/session_bus.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>

namespace qelt_test {

namespace {

// GDBus checks incoming calls against this description, so a handler sees only the methods and
// argument types declared here.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// Takes ownership of the error: the message is copied before the error is freed. A null error
// gives the fallback text.
std::string take_error(GError* error, const char* otherwise) {
    std::string text = error ? error->message : otherwise;
    if (error) g_error_free(error);
    return text;
}

void on_watcher_call(GDBusConnection* bus, const char* sender, const char* path, const char* interface,
                     const char* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    // Only item registration has an effect. A host registration falls through to the same empty
    // reply.
    if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
        const char* service = nullptr;
        // The & borrows the string from the parameters instead of copying it, so it must not be
        // kept beyond this call.
        g_variant_get(parameters, "(&s)", &service);
        // As the real watchers do: a path names an object of the sender, a name the service.
        const std::string full = service[0] == '/' ? std::string(sender) + service : std::string(service);
        // With sender ":1.7", the path "/Item" is announced as ":1.7/Item", while the name
        // "org.example.Item" is announced unchanged. The null destination broadcasts the signal.
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", full.c_str()), nullptr);
        // Recorded before the reply is sent, so a caller that has its reply can rely on items()
        // holding the entry.
        static_cast<FakeStatusWatcher*>(self)->registered({sender, service});
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_watcher_property(GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
                              gpointer self) {
    auto* watcher = static_cast<FakeStatusWatcher*>(self);
    if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
    if (std::strcmp(name, "RegisteredStatusNotifierItems") == 0) {
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        // items() returns a copy made under the lock, so a registration cannot disturb this loop.
        for (const auto& item : watcher->items()) g_variant_builder_add(&names, "s", item.service.c_str());
        return g_variant_builder_end(&names);
    }
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    return nullptr;
}

// The null entry is the property setter, which is not needed because the declared properties are
// read-only.
const GDBusInterfaceVTable kWatcherVtable = {on_watcher_call, on_watcher_property, nullptr, {}};

// Runs on the watcher's thread when the connection drops, and makes the main loop stop.
void on_bus_closed(GDBusConnection*, gboolean, GError*, gpointer self) {
    static_cast<FakeStatusWatcher*>(self)->closed();
}

}  // namespace

SessionBus::SessionBus(bool detached) {
    // Descriptor 1 is the daemon's standard output, which the spawn call below connects to a pipe.
    std::vector<std::string> args = {"dbus-daemon", "--session", "--print-address=1", "--print-pid=1",
                                     detached ? "--fork" : "--nofork"};
    // The spawn call wants a null-terminated array of mutable pointers. They point into args,
    // which must not change until the call is done.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    GPid pid = 0;
    int out = -1;
    GError* error = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr,
                                  GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr, &pid,
                                  nullptr, &out, nullptr, &error)) {
        why_ = "dbus-daemon could not be started: " + take_error(error, "unknown reason");
        return;
    }
    // The address, then the pid, each on a line of its own.
    std::string text;
    char chunk[256];
    // One read may return only part of a line, so reading goes on until both newlines are in. End
    // of file or an error ends the loop early.
    while (std::count(text.begin(), text.end(), '\n') < 2) {
        const auto got = ::read(out, chunk, sizeof chunk);
        if (got <= 0) break;
        text.append(chunk, std::size_t(got));
    }
    ::close(out);
    const auto first = text.find('\n');
    // No complete first line, or an empty one, means no usable address. The child is then told to
    // stop and address_ stays empty.
    if (first == std::string::npos || first == 0) {
        why_ = "dbus-daemon printed no address";
        ::kill(pid, SIGTERM);
        g_spawn_close_pid(pid);
        return;
    }
    address_ = text.substr(0, first);
    // For "unix:path=/tmp/x\n4242\n" the address is the text before the first newline and the pid
    // is 4242, as stol stops at the second newline. In detached mode this pid is the forked
    // daemon's and differs from the spawned one.
    pid_ = std::stol(text.substr(first + 1));
    child_ = !detached;
    // The spawned process exits once it has forked, and waiting for it here leaves no zombie.
    if (detached) ::waitpid(pid, nullptr, 0);  // the parent that forked it away
}

SessionBus::~SessionBus() { end(); }

void SessionBus::end() {
    // Makes a second call harmless, and keeps kill from getting pid 0, which would signal the
    // test's whole process group.
    if (pid_ <= 0) return;
    ::kill(static_cast<pid_t>(pid_), SIGTERM);
    // Only a direct child can be waited for. A detached daemon is signalled and left to exit by
    // itself.
    if (child_) ::waitpid(static_cast<pid_t>(pid_), nullptr, 0);
    pid_ = 0;
}

GDBusConnection* SessionBus::connect() const {
    if (address_.empty()) return nullptr;
    GError* error = nullptr;
    auto* bus =
        g_dbus_connection_new_for_address_sync(address_.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    if (error) g_error_free(error);
    return bus;
}

// Returns only after the thread has tried to take the name. ready_ is set before started_ and not
// changed afterwards, so ready() can read it without the lock.
FakeStatusWatcher::FakeStatusWatcher(const std::string& bus_address) {
    thread_ = std::thread([this, bus_address] { run(bus_address); });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return started_; });
}

FakeStatusWatcher::~FakeStatusWatcher() {
    {
        std::lock_guard lock(mutex_);
        // A null loop_ means the thread is already past its loop and needs no stopping.
        if (loop_) g_main_loop_quit(loop_);
    }
    if (thread_.joinable()) thread_.join();
}

void FakeStatusWatcher::run(std::string address) {
    context_ = g_main_context_new();
    // Must come before the connection is made: GDBus delivers callbacks to the context that is the
    // thread's default when a handler is registered, and only this context is run by the loop
    // below.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, &error);
    bool owned = false;
    if (bus) {
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
        // The object is registered before the name is requested, so a client that sees the name
        // finds the object there. GDBus keeps its own reference to the interface description,
        // which allows the unref that follows.
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", info->interfaces[0], &kWatcherVtable, this,
                                          nullptr, nullptr);
        g_dbus_node_info_unref(info);
        g_signal_connect(bus, "closed", G_CALLBACK(on_bus_closed), this);
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (reply) {
            guint32 answer = 0;
            g_variant_get(reply, "(u)", &answer);
            owned = answer == 1;  // the primary owner
            g_variant_unref(reply);
        }
    } else if (error) {
        g_error_free(error);
    }
    GMainLoop* loop = g_main_loop_new(context_, FALSE);
    {
        std::lock_guard lock(mutex_);
        // All three fields are set under one lock, so the waiting constructor sees a finished
        // result. This happens on failure too, or the constructor would wait forever.
        loop_ = loop;
        ready_ = owned;
        started_ = true;
    }
    changed_.notify_all();
    // Without the name there is nothing to serve, so the thread goes straight to the cleanup.
    if (owned) g_main_loop_run(loop);
    {
        std::lock_guard lock(mutex_);
        // Cleared under the lock before the loop is released, so the destructor and closed()
        // cannot quit a freed loop.
        loop_ = nullptr;
    }
    if (bus) {
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
}

// Called on the watcher's thread. It wakes wait_for_item once the lock is free again.
void FakeStatusWatcher::registered(Registration registration) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(registration));
    }
    changed_.notify_all();
}

void FakeStatusWatcher::closed() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        if (loop_) g_main_loop_quit(loop_);
    }
    changed_.notify_all();
}

// Returns the first registration without removing it, so repeated calls give the same one. Nothing
// is returned when the time runs out.
std::optional<FakeStatusWatcher::Registration> FakeStatusWatcher::wait_for_item(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, limit, [&] { return !items_.empty(); })) return std::nullopt;
    return items_.front();
}

std::vector<FakeStatusWatcher::Registration> FakeStatusWatcher::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

// Joins the thread, so it returns at once if the name was not obtained. The destructor then finds
// nothing left to join.
void FakeStatusWatcher::wait_until_bus_closes() {
    if (thread_.joinable()) thread_.join();
}

GVariant* call_on_bus(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                      const char* method, GVariant* parameters, std::string& why) {
    GError* error = nullptr;
    // The null reply type accepts any result. NO_AUTO_START keeps the bus from launching a service
    // for an unowned name, and the call gives up after 20000 ms.
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), path, interface, method, parameters, nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 20000, nullptr, &error);
    if (!reply) why = take_error(error, "no reply");
    return reply;
}

GVariant* read_property(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                        const char* property, std::string& why) {
    GVariant* reply = call_on_bus(bus, name, path, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", interface, property), why);
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    // Unpacking the variant yields a reference of its own, so the value outlives the reply and the
    // caller must release it.
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
}

}  // namespace qelt_test
