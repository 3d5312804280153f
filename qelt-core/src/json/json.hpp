#pragma once

// The JSON engine: every record the agent stores, sends or receives is read and written here,
// driven by the record's one declaration of its keys.
//
// The four operations:
//   from_json_text<T>(std::string_view) -> std::expected<T, JsonError>   (errors "... at line L column C")
//   from_json_value<T>(Value)          -> std::expected<T, JsonError>   (errors without a position)
//   to_indented_json(const T&)         -> std::string   (stored documents: 2 spaces, no final line feed)
//   to_compact_json(const T&)          -> std::string   (messages, socket lines, replies)
// plus parse_json(text) -> Value, to_json_value(const T&) -> Value and append_json(out, v, layout).
// Supported as they are: std::string, bool, every integer type (range-checked; "u8".."u64",
// "i8".."i64"), double ("f64") and float ("f32"), std::optional<X> (null is none),
// std::vector<X>, std::array<X, N>, std::map<std::string, X> (written in byte order of the
// keys), Value (any JSON value), and every type declared as below.
//
// ----------------------------------------------------------------------------------------
// How to declare a record
// ----------------------------------------------------------------------------------------
// Write a constexpr function json_declare(json::Tag<T>) in T's own namespace, next to T. The
// declaration order of the keys is the writing order and the order of the array form. Every
// record reads from its object form and its array form and is written in its object form.
// Records must be default-constructible; a read fills a value-initialised record.
//
//   namespace json = qelt_core::json;
//
//   struct Serving {
//       std::string alias;                                  // required
//       std::vector<std::string> origins;                   // defaulted: absent gives {}
//   };
//   constexpr auto json_declare(json::Tag<Serving>) {
//       return json::record<Serving>("Serving",             // "struct Serving"
//           json::required("alias", &Serving::alias),
//           json::defaulted("origins", &Serving::origins));
//   }
//
//   enum class Exit { Leaves, Sticky };                     // a unit enum, written "leaves"
//   constexpr auto json_declare(json::Tag<Exit>) {
//       return json::unit_enum<Exit>("Exit", {{Exit::Leaves, "leaves"}, {Exit::Sticky, "sticky"}});
//   }
//
//   struct Example {
//       std::string id;                                     // required key
//       std::optional<std::string> note;                    // optional, written as null when none
//       std::optional<std::string> label;                   // optional, left out when none
//       std::uint16_t port = 8100;                          // defaulted: absent keeps 8100
//       std::string host;                                   // defaulted, computed when absent
//       std::size_t top_k = 5;                              // a size: its errors say "usize"
//       std::vector<Serving> servings;                      // a list of nested records
//       std::map<std::string, std::uint32_t> contexts;      // a map, left out when empty
//       json::Value extra;                                  // any JSON value
//       Exit exit = Exit::Leaves;                           // a unit enum
//       std::optional<std::string> old_name;                // read, never written
//   };
//   constexpr auto json_declare(json::Tag<Example>) {
//       using json::required, json::optional, json::defaulted;
//       return json::record<Example>("Example",
//           required("id", &Example::id),
//           optional("note", &Example::note),
//           optional("label", &Example::label).left_out_when_none(),
//           defaulted("port", &Example::port),
//           defaulted("host", &Example::host, +[] { return std::string("127.0.0.1"); }),
//           defaulted("top_k", &Example::top_k).expecting("usize"),
//           defaulted("servings", &Example::servings),
//           defaulted("contexts", &Example::contexts).left_out_when_empty(),
//           required("extra", &Example::extra),
//           required("exit", &Example::exit),
//           optional("old_name", &Example::old_name).never_written())
//           .unknown_keys_refused();                        // default: unknown keys ignored
//   }
//
// Key kinds: required (absent: "missing field `k`"); optional (a std::optional member;
// absent or null gives none; in the array form the position must be present, null giving
// none); defaulted (absent, or a position that the array form does not reach, gives the
// default; null is refused unless the member is a std::optional, which makes it "optional with
// a default"). A default function runs each time the key is absent, so it may read the
// environment; without one the member keeps its default member initialiser.
//
// A variant record tagged on "kind": a struct deriving from std::variant of one record per
// variant (a record without keys is a variant without keys), alternatives in variant order:
//
//   struct RouteLocal {};
//   struct RouteCloud { std::string provider; std::string model; };
//   constexpr auto json_declare(json::Tag<RouteLocal>) { return json::record<RouteLocal>("Local"); }
//   constexpr auto json_declare(json::Tag<RouteCloud>) {
//       return json::record<RouteCloud>("Cloud", json::required("provider", &RouteCloud::provider),
//                                       json::required("model", &RouteCloud::model));
//   }
//   struct Route : std::variant<RouteLocal, RouteCloud> { using variant::variant; };
//   constexpr auto json_declare(json::Tag<Route>) {
//       return json::tagged<Route>("Route",                  // "internally tagged enum Route"
//           json::alternative<RouteLocal>("local", "Local"),  // tag, variant name
//           json::alternative<RouteCloud>("cloud", "Cloud")); // "struct variant Route::Cloud"
//   }
//   // written {"kind":"cloud","provider":..,"model":..}; {"kind":"local"} for Local.
//
// An untagged record, its shapes tried in variant order (the first that reads wins):
//
//   struct Scalar : std::variant<bool, double, std::string> { using variant::variant; };
//   constexpr auto json_declare(json::Tag<Scalar>) { return json::untagged<Scalar>("Scalar"); }
//   // A shape that is a set of keys is read in object form only: list the shapes then,
//   //   json::untagged<Stored>("Stored", json::shape<Pipeline>(), json::shape<Wrapped>().keys_only())
//
// An externally tagged enum ("Name", or {"Name": content}):
//
//   struct Response : std::variant<StatusReply, OkReply, std::string> { using variant::variant; };
//   constexpr auto json_declare(json::Tag<Response>) {
//       return json::externally_tagged<Response>("Response",
//           json::newtype_variant<StatusReply>("Status"),     // {"Status": <record>}
//           json::unit_variant<OkReply>("Ok"),                // "Ok"  (OkReply: an empty struct)
//           json::newtype_variant<std::string>("Err"));       // {"Err": "text"}
//       // json::struct_variant<SetServing>("SetServing") for {"SetServing": {fields}}.
//   }
//
// A type read in one form and written in another (an entry read plain or wrapped, always
// written plain): json::converted<Entry, Stored>(from_stored, to_stored) with
//   Entry from_stored(Stored) and Stored to_stored(const Entry&).
//
// A type whose form none of these describes: json::via_value<T>(read, write) with
//   std::expected<T, JsonError> read(json::Value) and json::Value write(const T&),
// or, for full control, a specialisation of json::Codec<T> (see codec.hpp).
// ----------------------------------------------------------------------------------------

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "foundation/json_error.hpp"
#include "json/codec.hpp"
#include "json/declare.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"

namespace qelt_core::json {

// Reads one document: one value, whitespace around it, nothing else.
template <typename T>
std::expected<T, JsonError> from_json_text(std::string_view text) {
    detail::TextReader r(text);
    T out{};
    if (!detail::read_text(r, out)) {
        r.fix_position();
        return std::unexpected(r.take_error());
    }
    if (!r.finish()) return std::unexpected(r.take_error());
    return out;
}

// Reads a record from a parsed value, which it consumes.
template <typename T>
std::expected<T, JsonError> from_json_value(Value value) {
    detail::ValueReader r;
    T out{};
    if (!detail::read_value(r, value, out)) return std::unexpected(JsonError{std::move(r.message), 0, 0});
    return out;
}

inline std::expected<Value, JsonError> parse_json(std::string_view text) { return from_json_text<Value>(text); }

// The first members named by `keys` of the object that `text` holds, each read as a value
// into the same place of `values` (null for a key the object does not hold); a repeat of a
// key already read is passed over. Reading stops once every key was found, so the text past
// that point is not looked at: a caller that needs the whole document well-formed reads it
// again. False when the text is no object or fails before that point.
bool read_leading_members(std::string_view text, std::span<const std::string_view> keys, std::span<Value> values);

// About the length of a value's compact text: exact but for numbers, which are counted at
// their longest, and escapes, which are not counted.
std::size_t compact_size_estimate(const Value& value);

template <typename T>
void append_json(std::string& out, const T& value, Layout layout) {
    Writer w(out, layout);
    detail::write(w, value);
}

template <typename T>
std::string to_indented_json(const T& value) {
    std::string out;
    append_json(out, value, Layout::Indented);
    return out;
}

template <typename T>
std::string to_compact_json(const T& value) {
    std::string out;
    // A value knows its size well enough for its text to be written into one allocation,
    // instead of the text moving each time the string outgrows its room.
    if constexpr (std::is_same_v<T, Value>) out.reserve(compact_size_estimate(value));
    append_json(out, value, Layout::Compact);
    return out;
}

// The value form of a record: the same keys and values, objects in byte order of their keys.
template <typename T>
Value to_json_value(const T& value) {
    return detail::to_value(value);
}

}  // namespace qelt_core::json
