#pragma once

// The bus handle the daemon and its tasks publish through, the key of every message the
// agent publishes or subscribes to, and the publishers of the agent's reports.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "foundation/error.hpp"
#include "session/session_record.hpp"
#include "transport/messages.hpp"
#include "transport/zenoh/config.hpp"
#include "transport/zenoh/session.hpp"

namespace qelt_core::transport {

// Device id, the session's key templates and the one shared bus session, which only this
// facade touches. Copies share the session; one made from the id and routes alone builds keys
// and sends nothing.
class Transport {
public:
    Transport(std::string device_id, session::Routes routes)
        : device_id(std::move(device_id)), routes(std::move(routes)) {}

    // Opens a bus session with `config` for the device.
    static boost::asio::awaitable<Result<Transport>> open(std::string device_id, session::Routes routes,
                                                          zenoh::Config config, zenoh::SessionOptions options);

    // Subscribes to `key_expr` on the session.
    boost::asio::awaitable<Result<std::shared_ptr<zenoh::Subscriber>>> subscribe(std::string key_expr) const;
    // Flushes what is queued and closes the session; nothing without one.
    boost::asio::awaitable<void> close() const;

    std::string device_id;
    session::Routes routes;

private:
    friend bool bus_link_up(const std::optional<Transport>& transport);
    friend Status put_on_bus(const std::optional<Transport>& transport, const Result<std::string>& key,
                             std::string_view payload);

    std::shared_ptr<zenoh::Session> session_;
};

// The client configuration from the session's transport settings: client mode, the routers,
// multicast scouting off, user and password when both are given.
Result<zenoh::Config> build_zenoh_config(const session::TransportConfig& transport);

// An id that goes into a key must be one non-empty chunk without "/", "*", "$", "?" or "#",
// so that no outside value can widen a subscription or a publication.
Status check_key_value(std::string_view what, std::string_view value);

// Key builders: the session's template when it has one (placeholders replaced), else the key
// under "ulmex/devices/{device_id}". Refused when a substituted id fails check_key_value.
Result<std::string> build_lifecycle_key(const Transport& transport);
Result<std::string> build_inbox_key(const Transport& transport);
Result<std::string> build_command_result_key(const Transport& transport, std::string_view command_id);
Result<std::string> build_model_status_key(const Transport& transport, std::string_view model_id);
Result<std::string> build_deploy_progress_key(const Transport& transport, std::string_view model_id);
Result<std::string> build_model_results_key(const Transport& transport, std::string_view model_id);
Result<std::string> build_metrics_key(const Transport& transport, std::uint64_t unix_nanos);
Result<std::string> build_logs_key(const Transport& transport);

// Whole nanoseconds since the UNIX epoch by the wall clock; 0 before it.
std::uint64_t unix_time_nanos();

// The publishers take their arguments by value: the returned awaitable may run after the
// caller's temporaries are gone.

// Whether the transport is held and its session's link to a router is up right now.
bool bus_link_up(const std::optional<Transport>& transport);

// One put of already written bytes. A missing transport sends nothing and succeeds.
Status put_on_bus(const std::optional<Transport>& transport, const Result<std::string>& key,
                  std::string_view payload);

boost::asio::awaitable<Status> publish_lifecycle(Transport transport, LifecycleMessage message);
boost::asio::awaitable<Status> publish_model_status(std::optional<Transport> transport,
                                                    std::string model_id, ModelStatusMessage message);
boost::asio::awaitable<Status> publish_command_result(std::optional<Transport> transport,
                                                      std::string command_id, CommandResult message);
boost::asio::awaitable<Status> publish_deploy_progress(std::optional<Transport> transport,
                                                       std::string model_id,
                                                       DeployProgressMessage message);
// The key is the caller's results prefix, "/" and the wall-clock time in nanoseconds.
boost::asio::awaitable<Status> publish_model_result(std::optional<Transport> transport,
                                                    std::string results_prefix, ModelResult message);

}  // namespace qelt_core::transport
