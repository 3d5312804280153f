/*
 * Builds the bus keys of a device and publishes its messages under them. Each key comes from the
 * session's template or from a default below the device prefix, and a bad id turns into an error
 * result instead of a key. The publishers hand that result on unopened to a single put, which
 * reports the error only when there is a session to send on. Without a session, publishing
 * succeeds and sends nothing, whereas subscribing fails.
 */
#include "transport/bus.hpp"

#include <chrono>

#include <fmt/format.h>

namespace qelt_core::transport {
namespace {

constexpr std::string_view kCommandPlaceholder = "{cid}";
constexpr std::string_view kModelPlaceholder = "{mid}";

// Searching resumes after the inserted value, so a value that itself contains the placeholder is
// not expanded again and the loop ends. `a/{mid}/b` with `m1` gives `a/m1/b`.
std::string replace_all(std::string text, std::string_view placeholder, std::string_view value) {
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
}

// The device id is checked here, when a default key needs it, and not when the Transport is made.
// Keys with a template therefore work without a valid device id.
Result<std::string> device_prefix(const Transport& transport) {
    if (auto ok = check_key_value("device id", transport.device_id); !ok) return fail(ok.error());
    return "ulmex/devices/" + transport.device_id;
}

// A key whose template (when set) is used unchanged and whose default hangs below the prefix.
Result<std::string> fixed_key(const Transport& transport, const std::optional<std::string>& route,
                              std::string_view suffix) {
    if (route) return *route;
    auto prefix = device_prefix(transport);
    if (!prefix) return prefix;
    return *prefix + std::string(suffix);
}

// A key with one id in it: the template's placeholder, or "{prefix}/{segment}/{id}{tail}".
Result<std::string> keyed(const Transport& transport, const std::optional<std::string>& route,
                          std::string_view placeholder, std::string_view what, std::string_view id,
                          std::string_view segment, std::string_view tail) {
    // The id is checked before the template is looked at, so a bad id is refused on both paths.
    if (auto ok = check_key_value(what, id); !ok) return fail(ok.error());
    if (route) return replace_all(*route, placeholder, id);
    auto prefix = device_prefix(transport);
    if (!prefix) return prefix;
    // Device `d1` and model `m1` with segment `models` and tail `/status` give
    // `ulmex/devices/d1/models/m1/status`.
    return fmt::format("{}/{}/{}{}", *prefix, segment, id, tail);
}

template <typename Message>
Status publish_message(const std::optional<Transport>& transport, const Result<std::string>& key,
                       const Message& message) {
    // Returns before the message is turned into bytes and before the key is looked at, so a
    // missing transport hides a key error.
    if (!transport) return {};
    return put_on_bus(transport, key, bus_payload(message));
}

}  // namespace

Result<zenoh::Config> build_zenoh_config(const session::TransportConfig& transport) {
    return zenoh::build_client_config(transport.endpoints, transport.username, transport.password);
}

Status check_key_value(std::string_view what, std::string_view value) {
    if (value.empty()) return fail(CoreError::zenoh(fmt::format("invalid key expression: empty {}", what)));
    // A "/" would add a level to the key, and "*" would match other ids: model `*` would give a
    // status key covering all models of the device.
    if (value.find_first_of("/*$?#") != std::string_view::npos)
        return fail(CoreError::zenoh(fmt::format("invalid key expression: {} `{}` holds a reserved character", what, value)));
    return {};
}

Result<std::string> build_lifecycle_key(const Transport& t) { return fixed_key(t, t.routes.lifecycle, "/status"); }

Result<std::string> build_inbox_key(const Transport& t) { return fixed_key(t, t.routes.inbox, "/commands/inbox"); }

Result<std::string> build_logs_key(const Transport& t) { return fixed_key(t, t.routes.logs, "/logs"); }

Result<std::string> build_command_result_key(const Transport& t, std::string_view command_id) {
    return keyed(t, t.routes.command_result, kCommandPlaceholder, "command id", command_id, "commands", "/result");
}

Result<std::string> build_model_status_key(const Transport& t, std::string_view model_id) {
    return keyed(t, t.routes.model_status, kModelPlaceholder, "model id", model_id, "models", "/status");
}

Result<std::string> build_deploy_progress_key(const Transport& t, std::string_view model_id) {
    return keyed(t, t.routes.deploy_progress, kModelPlaceholder, "model id", model_id, "models",
                 "/deployment/progress");
}

Result<std::string> build_model_results_key(const Transport& t, std::string_view model_id) {
    return keyed(t, t.routes.model_results, kModelPlaceholder, "model id", model_id, "models", "/results");
}

Result<std::string> build_metrics_key(const Transport& t, std::uint64_t unix_nanos) {
    // Unlike the other templates, this one is a prefix: the time is appended to it, just as to the
    // default, so samples taken at different times get different keys.
    if (t.routes.metrics) return fmt::format("{}/{}", *t.routes.metrics, unix_nanos);
    auto prefix = device_prefix(t);
    if (!prefix) return prefix;
    return fmt::format("{}/metrics/{}", *prefix, unix_nanos);
}

std::uint64_t unix_time_nanos() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A negative count cast to unsigned would become a huge time, so it is cut to 0.
    return nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
}

boost::asio::awaitable<Result<Transport>> Transport::open(std::string device_id, session::Routes routes,
                                                         zenoh::Config config, zenoh::SessionOptions options) {
    auto opening = zenoh::Session::open(std::move(config), std::move(options));
    auto opened = co_await std::move(opening);
    if (!opened) co_return fail(std::move(opened.error()));
    // Built only once the session is open, so a failed open never yields a handle that silently
    // sends nothing.
    Transport transport(std::move(device_id), std::move(routes));
    transport.session_ = std::move(*opened);
    co_return transport;
}

boost::asio::awaitable<Result<std::shared_ptr<zenoh::Subscriber>>> Transport::subscribe(std::string key_expr) const {
    // A subscription that could deliver nothing is an error, while a put without a session counts
    // as done.
    if (!session_) co_return fail(CoreError::zenoh("session closed"));
    auto declaring = session_->declare_subscriber(std::move(key_expr));
    co_return co_await std::move(declaring);
}

// The session is shared by the copies of this handle, so closing through one closes it for all.
// The pointer stays set; later calls still reach the closed session and get its answer.
boost::asio::awaitable<void> Transport::close() const {
    if (!session_) co_return;
    auto closing = session_->close();
    co_await std::move(closing);
}

bool bus_link_up(const std::optional<Transport>& transport) {
    return transport && transport->session_ && transport->session_->link_state() == zenoh::LinkState::Up;
}

Status put_on_bus(const std::optional<Transport>& transport, const Result<std::string>& key,
                  std::string_view payload) {
    // Comes before the key check: with nowhere to send, even a failed key is a success.
    if (!transport || !transport->session_) return {};
    if (!key) return fail(key.error());
    return transport->session_->put(*key, payload);
}

boost::asio::awaitable<Status> publish_lifecycle(Transport transport, LifecycleMessage message) {
    // The key must be built first, because the next line moves the transport away.
    auto key = build_lifecycle_key(transport);
    co_return publish_message(std::optional<Transport>(std::move(transport)), key, message);
}

boost::asio::awaitable<Status> publish_model_status(std::optional<Transport> transport,
                                                    std::string model_id, ModelStatusMessage message) {
    // Needed before `*transport` is used for the key; the publishers below do the same.
    if (!transport) co_return Status{};
    co_return publish_message(transport, build_model_status_key(*transport, model_id), message);
}

boost::asio::awaitable<Status> publish_command_result(std::optional<Transport> transport,
                                                      std::string command_id, CommandResult message) {
    if (!transport) co_return Status{};
    co_return publish_message(transport, build_command_result_key(*transport, command_id), message);
}

boost::asio::awaitable<Status> publish_deploy_progress(std::optional<Transport> transport,
                                                       std::string model_id,
                                                       DeployProgressMessage message) {
    if (!transport) co_return Status{};
    co_return publish_message(transport, build_deploy_progress_key(*transport, model_id), message);
}

boost::asio::awaitable<Status> publish_model_result(std::optional<Transport> transport,
                                                    std::string results_prefix, ModelResult message) {
    if (!transport) co_return Status{};
    // The prefix goes in as given, without a check of its characters, so the caller must build it
    // from checked ids. `p` at time 1700000000000000000 gives `p/1700000000000000000`.
    Result<std::string> key = fmt::format("{}/{}", results_prefix, unix_time_nanos());
    co_return publish_message(transport, key, message);
}

}  // namespace qelt_core::transport
