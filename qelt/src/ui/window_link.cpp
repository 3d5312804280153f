/*
 * Turns the messages of the link into JSON objects on one line and back. The encoders mark the
 * kind of message by member names alone, and the readers look for those names and also check the
 * member count, so a line with an extra member is refused. Text that does not parse, is no object
 * or holds a value of the wrong type gives nullopt, not an error.
 */
#include "ui/window_link.hpp"

#include "json/json.hpp"
#include "ui/overloaded.hpp"

namespace quorvane::ui::window_link {

namespace json = qelt_core::json;

namespace {

std::string line_of(json::Object object) { return json::to_compact_json(json::Value(std::move(object))); }

const json::String* text_at(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    return value ? value->as_string() : nullptr;
}

std::optional<std::uint64_t> id_at(const json::Object& object, std::string_view key) {
    const json::Value* value = object.find(key);
    const std::uint64_t* id = value ? value->as_u64() : nullptr;
    if (!id) return std::nullopt;
    return *id;
}

// Moves the object out of the parsed local, so a large status payload is not copied here.
std::optional<json::Object> object_of(std::string_view line) {
    auto parsed = json::parse_json(line);
    if (!parsed || !parsed->as_object()) return std::nullopt;
    return std::move(*parsed->as_object());
}

}  // namespace

std::string encode_call(const Call& call) {
    json::Object object;
    object.insert_or_assign("call", json::Value(call.id));
    object.insert_or_assign("message", json::Value(call.message));
    return line_of(std::move(object));
}

std::string encode_to_window(const ToWindow& message) {
    json::Object object;
    std::visit(Overloaded{
                   [&](const Reply& reply) {
                       // The id is joined by exactly one of ok and err: call 7 answered with "x"
                       // becomes reply 7 and ok "x".
                       object.insert_or_assign("reply", json::Value(reply.id));
                       if (reply.answer)
                           object.insert_or_assign("ok", json::Value(*reply.answer));
                       else
                           object.insert_or_assign("err", json::Value(reply.answer.error()));
                   },
                   [&](const Status& status) { object.insert_or_assign("status", json::Value(status.payload)); },
                   [&](const Restyle& restyle) { object.insert_or_assign("theme", json::Value(restyle.theme)); },
                   [&](const Present&) { object.insert_or_assign("present", json::Value(true)); },
                   [&](const Close&) { object.insert_or_assign("close", json::Value(true)); },
               },
               message);
    return line_of(std::move(object));
}

std::optional<Call> read_call(std::string_view line) {
    auto object = object_of(line);
    if (!object || object->size() != 2) return std::nullopt;
    const auto id = id_at(*object, "call");
    const json::String* message = text_at(*object, "message");
    if (!id || !message) return std::nullopt;
    return Call{*id, *message};
}

std::optional<ToWindow> read_to_window(std::string_view line) {
    auto object = object_of(line);
    if (!object) return std::nullopt;
    // A numeric reply member settles the kind: from here the line is a Reply or nothing.
    if (const auto id = id_at(*object, "reply")) {
        if (object->size() != 2) return std::nullopt;
        if (const json::String* ok = text_at(*object, "ok")) return Reply{*id, *ok};
        if (const json::String* err = text_at(*object, "err")) return Reply{*id, std::unexpected(err->str())};
        return std::nullopt;
    }
    // Each remaining kind has a single member, so at most one of the lookups below can match.
    if (object->size() != 1) return std::nullopt;
    if (const json::String* payload = text_at(*object, "status")) return Status{*payload};
    if (const json::String* theme = text_at(*object, "theme")) return Restyle{*theme};
    const json::Value* flag = object->find("present");
    // The value must be true: a line with present set to false falls through to nullopt.
    if (flag && flag->as_bool() && *flag->as_bool()) return Present{};
    flag = object->find("close");
    if (flag && flag->as_bool() && *flag->as_bool()) return Close{};
    return std::nullopt;
}

}  // namespace quorvane::ui::window_link
