#pragma once

// A private session bus for a test (Debian's dbus-daemon), and a status-notifier watcher on
// it as a desktop panel has one: it owns the watcher's name, takes the items' registrations
// and says a host is there, as the real watchers do. Both run beside the test's own loop.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gio/gio.h>

namespace qelt_test {

class SessionBus {
public:
    // `detached`: the bus daemon forks away from this process (it is then no process of
    // ours, as a desktop's bus is not the agent's), and is ended by its pid at the end.
    explicit SessionBus(bool detached = false);
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    // Empty when dbus-daemon could not be started (the reason in why()).
    const std::string& address() const { return address_; }
    const std::string& why() const { return why_; }
    // Ends the bus daemon (the destructor does it too).
    void end();
    // A new connection of this process to the bus (the caller's reference), or null.
    GDBusConnection* connect() const;

private:
    std::string address_;
    std::string why_;
    long pid_ = 0;
    bool child_ = false;
};

class FakeStatusWatcher {
public:
    struct Registration {
        std::string sender;   // the unique name of the registering connection
        std::string service;  // what it passed: a bus name or an object path
    };

    explicit FakeStatusWatcher(const std::string& bus_address);
    ~FakeStatusWatcher();
    FakeStatusWatcher(const FakeStatusWatcher&) = delete;
    FakeStatusWatcher& operator=(const FakeStatusWatcher&) = delete;

    // Whether it owns the watcher's name on the bus.
    bool ready() const { return ready_; }
    std::optional<Registration> wait_for_item(std::chrono::milliseconds limit = std::chrono::seconds(60));
    std::vector<Registration> items() const;
    // Runs until the bus goes away (for a watcher in a process of its own).
    void wait_until_bus_closes();

    void registered(Registration registration);
    void closed();

private:
    void run(std::string address);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Registration> items_;
    bool ready_ = false;
    bool started_ = false;
    bool closed_ = false;
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    std::thread thread_;
};

// A method call from a connection of the test, its reply (the caller's reference) or null
// with the error's text in `why`.
GVariant* call_on_bus(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                      const char* method, GVariant* parameters, std::string& why);
// A property of an object on the bus, unwrapped, or null.
GVariant* read_property(GDBusConnection* bus, const std::string& name, const char* path, const char* interface,
                        const char* property, std::string& why);

}  // namespace qelt_test
