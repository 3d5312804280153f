/*
 * Reads and writes the stored session, and converts session documents of two shapes into one
 * Session. The stored file takes the direct route through session::parse_session and must already
 * have the current schema. Documents from replies and imports go through parse_session_value,
 * which picks a shape parser by the version members; both parsers share parse_identity and
 * new_session. Ids are checked on both routes before a session is handed out.
 */
#include "onboard/session_file.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/atomic_write.hpp"
#include "foundation/paths.hpp"
#include "foundation/read_file.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "onboard/identity_check.hpp"
#include "system/files.hpp"

namespace qelt_core::onboard {
namespace {

// The bus router that sessions of the earlier agent generation reached when their transport
// named no endpoints.
constexpr std::string_view kLegacyDefaultEndpoint = "tls/router.quorvane.example:7448";

// Null covers both a missing key and a member of another type, so callers that must tell these
// apart cannot use it. The pointer borrows from `value` and must not outlive it.
const json::String* string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member ? member->as_string() : nullptr;
}

// As string_member, but for a nested place given as a JSON pointer such as "/sink/type".
const json::String* string_at(const json::Value& value, std::string_view pointer) {
    const json::Value* found = value.pointer(pointer);
    return found ? found->as_string() : nullptr;
}

// "/args/{}" of a handler, when it holds a string.
std::optional<std::string> format_args_pointer(const json::Value& handler, std::string_view name) {
    if (const auto* text = string_at(handler, fmt::format("/args/{}", name))) return *text;
    return std::nullopt;
}

CoreError invalid_routes_error(const json::JsonError& error) {
    return CoreError::onboarding(fmt::format("invalid routes: {}", error.text()));
}

// The identity is read first, so its errors are reported ahead of transport errors. Transport is
// required, while missing routes simply leave the Routes empty; routes that are present but
// unreadable fail the whole document.
Result<session::Session> parse_current_shape(const json::Value& document) {
    auto identity = parse_identity(document);
    if (!identity) return fail(std::move(identity.error()));
    const json::Value* transport_value = document.find("transport");
    if (!transport_value) return fail(CoreError::onboarding("missing transport"));
    auto transport = session::transport_config_from_value(*transport_value);
    if (!transport) return fail(CoreError::onboarding(fmt::format("invalid transport: {}", transport.error().text())));
    if (transport->kind != "zenoh") {
        return fail(CoreError::onboarding(fmt::format("unsupported transport kind: {}", transport->kind)));
    }
    // The comparison is true when exactly one of the two is empty. Both set and both empty pass,
    // so a transport without credentials is accepted here.
    if (transport->username.empty() != transport->password.empty()) {
        return fail(CoreError::onboarding("incomplete transport credentials: both username and password are required"));
    }
    session::Routes routes;
    if (const json::Value* routes_value = document.find("routes")) {
        auto read = session::routes_from_value(*routes_value);
        if (!read) return fail(invalid_routes_error(read.error()));
        routes = std::move(*read);
    }
    // The schema version and creation time come from new_session, not from the document, so a
    // converted session counts as made now. Routes are added afterwards because new_session leaves
    // them empty.
    session::Session session = new_session(std::move(*identity), std::move(*transport));
    session.routes = std::move(routes);
    return session;
}

// Maps the earlier layout onto the current one: transport settings sit under "args", and the
// routes are gathered from reporting handlers, logging handlers and pipelines. Unlike the current
// shape, a password is required here, and routes that cannot be found are left out without an
// error.
Result<session::Session> parse_legacy_shape(const json::Value& document) {
    auto identity = parse_identity(document);
    if (!identity) return fail(std::move(identity.error()));
    const json::Value* transport_value = document.find("transport");
    if (!transport_value) return fail(CoreError::onboarding("missing transport"));
    const json::String* type_text = string_member(*transport_value, "type");
    // A missing type counts as "http", so such a document is refused with "unsupported transport
    // type: http" instead of being taken for zenoh.
    const std::string type = type_text ? type_text->str() : std::string("http");
    if (type != "zenoh") return fail(CoreError::onboarding(fmt::format("unsupported transport type: {}", type)));

    const json::Value* args = transport_value->find("args");
    session::TransportConfig transport;
    transport.kind = "zenoh";
    // Optional so that "no readable list" stays distinct from a list that was read but has no
    // entries; only the former gets the default endpoint.
    std::optional<std::vector<std::string>> endpoints;
    if (args) {
        if (const json::Value* listed = args->find("endpoints")) {
            // A list that cannot be read is not an error: the default endpoint is used as if none
            // had been named.
            if (auto read = session::strings_from_value(*listed)) endpoints = std::move(*read);
        }
    }
    transport.endpoints = endpoints ? std::move(*endpoints) : std::vector<std::string>{std::string(kLegacyDefaultEndpoint)};
    const json::String* username = args ? string_member(*args, "username") : nullptr;
    // The device id stands in for a missing username. It must be taken here, before the identity
    // is moved into the session below.
    transport.username = username ? username->str() : identity->device_id;
    const json::String* password = args ? string_member(*args, "password") : nullptr;
    if (!password || password->empty()) return fail(CoreError::onboarding("missing transport.args.password"));
    transport.password = *password;

    session::Routes routes;
    if (const json::Value* handlers = document.pointer("/reporting/handlers"); handlers && handlers->as_array()) {
        // Handlers are applied in document order, and each one sets only the routes it names. If
        // the first gives lifecycle_status "a" and model_status "b" and the second only
        // lifecycle_status "c", the result is lifecycle "c" and model_status "b".
        for (const json::Value& handler : *handlers->as_array()) {
            const json::String* handler_type = string_member(handler, "type");
            if (!handler_type || *handler_type != "zenoh") continue;
            if (auto v = format_args_pointer(handler, "lifecycle_status")) routes.lifecycle = std::move(v);
            if (auto v = format_args_pointer(handler, "command_status")) routes.command_result = std::move(v);
            if (auto v = format_args_pointer(handler, "model_status")) routes.model_status = std::move(v);
            if (auto v = format_args_pointer(handler, "model_results")) routes.model_results = std::move(v);
            if (auto v = format_args_pointer(handler, "deployment_progress")) routes.deploy_progress = std::move(v);
        }
    }
    if (const json::Value* handlers = document.pointer("/logging/handlers"); handlers && handlers->as_array()) {
        for (const json::Value& handler : *handlers->as_array()) {
            const json::String* handler_type = string_member(handler, "type");
            if (!handler_type || *handler_type != "zenoh") continue;
            if (auto v = format_args_pointer(handler, "topic")) routes.logs = std::move(v);
        }
    }
    if (const json::Value* pipelines = document.find("pipelines"); pipelines && pipelines->as_array()) {
        for (const json::Value& pipeline : *pipelines->as_array()) {
            const json::String* sink = string_at(pipeline, "/sink/type");
            const json::String* source = string_at(pipeline, "/source/type");
            // A pipeline from the bus into "command" tells where commands arrive, so its source
            // topic is the inbox. The bus side is matched by prefix here, whereas handler types
            // must equal "zenoh" exactly.
            if (sink && *sink == "command" && source && source->starts_with("zenoh")) {
                const json::String* topic = string_at(pipeline, "/source/args/topic");
                // The last matching pipeline decides, even without a topic: it then clears an
                // inbox found earlier. This differs from the handlers, where a missing name keeps
                // the earlier value. Metrics below follow the same rule.
                routes.inbox = topic ? std::optional<std::string>(*topic) : std::nullopt;
            }
            // The mirror case: a system monitor that feeds the bus, so the topic is taken from the
            // sink and not from the source.
            if (source && *source == "system_monitor" && sink && sink->starts_with("zenoh")) {
                const json::String* topic = string_at(pipeline, "/sink/args/topic");
                routes.metrics = topic ? std::optional<std::string>(*topic) : std::nullopt;
            }
        }
    }
    session::Session session = new_session(std::move(*identity), std::move(transport));
    session.routes = std::move(routes);
    return session;
}

// The compact JSON text of a value, or a string's content when `unquote_strings`.
std::string value_text(const json::Value& value, bool unquote_strings) {
    // With the flag set, the string "2.1" yields 2.1 without quotes, so it compares equal to a
    // number whose JSON text is 2.1.
    if (unquote_strings) {
        if (const auto* text = value.as_string()) return *text;
    }
    return json::to_compact_json(value);
}

}  // namespace

Result<std::optional<session::Session>> load_session(const std::filesystem::path& data_root) {
    const auto path = session_json_path(data_root);
    auto bytes = read_whole_file(path);
    if (!bytes) {
        // A missing file means the device is not enrolled, which is an ordinary answer. Other read
        // errors are passed on, so that an unreadable session is not mistaken for no session.
        if (bytes.error().io_error().code == std::errc::no_such_file_or_directory) return std::optional<session::Session>();
        return fail(std::move(bytes.error()));
    }
    auto session = session::parse_session(*bytes);
    if (!session) return fail(CoreError::json(std::move(session.error())));
    // Only the current schema is taken from disk; the older shape is converted by the import
    // functions, not here.
    if (session->schema_version != session::kSessionSchemaVersion) {
        return fail(CoreError::unsupported_session_schema(std::to_string(session->schema_version)));
    }
    // A file written by hand or by an older agent may hold an id that must not reach a path,
    // a URL or a bus key.
    if (auto usable = check_identity_ids(session->identity); !usable) return fail(std::move(usable.error()));
    // A name already in the identity wins, and the top-level one then stays where it is. The move
    // happens in memory only; the file changes at the next save.
    if (!session->identity.device_name && session->device_name) {
        session->identity.device_name = std::move(session->device_name);
        session->device_name.reset();
    }
    return std::optional<session::Session>(std::move(*session));
}

Status save_session_file(const std::filesystem::path& path, const session::Session& session, bool owner_only) {
    const std::string text = session::write_session(session);
    // Owner-only matters because the session carries the API key and the transport password.
    return save_file_atomic(path, text, AtomicWriteFlags{.owner_only = owner_only, .durable = true});
}

Status save_session(const std::filesystem::path& data_root, const session::Session& session) {
    return save_session_file(session_json_path(data_root), session, /*owner_only=*/true);
}

Status remove_session(const std::filesystem::path& data_root) {
    return system::unlink_if_present(session_json_path(data_root));
}

session::Session new_session(session::Identity identity, session::TransportConfig transport) {
    session::Session session;
    session.schema_version = session::kSessionSchemaVersion;
    session.identity = std::move(identity);
    session.transport = std::move(transport);
    // The creation time is read here, so callers that convert an old document do not carry over
    // its age.
    session.created_unix = unix_time_now();
    return session;
}

// Optional members are read leniently and required ones strictly: an empty or non-string name or
// organisation becomes none, while an empty or non-string id, key or URL is an error.
Result<session::Identity> parse_identity(const json::Value& document) {
    const json::Value* value = document.find("identity");
    if (!value) return fail(CoreError::onboarding("missing identity"));
    // An identity of another type is reported as a missing device_id, the first member that would
    // be looked up.
    if (!value->is_object()) return fail(CoreError::onboarding("missing identity.device_id"));
    session::Identity identity;
    // "unknown" is what build_identity_value writes for a device without a name, so reading it as
    // none keeps the round trip exact.
    if (const auto* name = string_member(*value, "device_name"); name && !name->empty() && *name != "unknown") {
        identity.device_name = *name;
    }
    if (const auto* org = string_member(*value, "org_id"); org && !org->empty()) identity.org_id = *org;
    // Pairs each key with the field it fills. The order decides which error is seen first: with
    // both api_key and api_url missing, the message names api_key.
    for (auto [key, member] : {std::pair{"device_id", &identity.device_id}, std::pair{"api_key", &identity.api_key},
                               std::pair{"api_url", &identity.api_url}}) {
        const auto* text = string_member(*value, key);
        if (!text || text->empty()) return fail(CoreError::onboarding(fmt::format("missing identity.{}", key)));
        *member = *text;
    }
    if (auto usable = check_identity_ids(identity); !usable) return fail(std::move(usable.error()));
    return identity;
}

Result<session::Session> parse_session_value(const json::Value& document) {
    if (!document.is_object()) return fail(CoreError::unsupported_session_schema("not a JSON object"));
    const json::Value* schema = document.find("schema_version");
    // The current schema is tried first and the legacy version second. A document with
    // schema_version 2 and version "2.1" is therefore still read as legacy, and one with
    // schema_version 3 is read as current whatever its version says.
    if (schema && schema->as_u64() && *schema->as_u64() == session::kSessionSchemaVersion) return parse_current_shape(document);
    const json::Value* version = document.find("version");
    if (version && value_text(*version, /*unquote_strings=*/true) == "2.1") return parse_legacy_shape(document);
    // When neither shape fits, the schema is named in preference to the version. It is printed as
    // JSON, so a string keeps its quotes and can be told from a number.
    if (schema) return fail(CoreError::unsupported_session_schema(value_text(*schema, false)));
    if (version) return fail(CoreError::unsupported_session_schema(value_text(*version, true)));
    return fail(CoreError::unsupported_session_schema("no schema_version"));
}

Result<std::pair<session::Session, json::Value>> import_legacy_session_document(const std::filesystem::path& path) {
    std::filesystem::path file = path;
    std::error_code ec;
    // With the error code overload a failed lookup does not throw; it counts as "not a directory",
    // and reading the path then reports the problem.
    if (std::filesystem::is_directory(path, ec)) {
        auto listed = session_files_in(path);
        if (!listed) return fail(std::move(listed.error()));
        // Must come before max_element, whose result for an empty list cannot be dereferenced.
        if (listed->empty()) return fail(CoreError::onboarding(fmt::format("no session_*.json in {}", path.string())));
        // Names are compared as text, not as numbers: session_9.json is chosen over
        // session_10.json.
        file = *std::max_element(listed->begin(), listed->end());
    }
    auto bytes = read_whole_file(file);
    if (!bytes) return fail(std::move(bytes.error()));
    auto document = json::parse_json(*bytes);
    if (!document) return fail(CoreError::json(std::move(document.error())));
    auto session = parse_session_value(*document);
    if (!session) return fail(std::move(session.error()));
    return std::pair{std::move(*session), std::move(*document)};
}

Result<session::Session> import_legacy_session(const std::filesystem::path& path) {
    auto imported = import_legacy_session_document(path);
    if (!imported) return fail(std::move(imported.error()));
    return std::move(imported->first);
}

}  // namespace qelt_core::onboard
