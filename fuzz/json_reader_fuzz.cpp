// Feeds arbitrary bytes to the JSON reader: as a parsed value and as a record with every kind
// of key. Whatever reads must write, read back and write again to the same bytes.
//
// Debian's clang (14 to 16) does not announce the concepts level that libstdc++ 12 wants for
// std::expected, so it is announced by hand; fuzzer-no-link instruments the library as well:
//   CXX=clang++-16 cmake -S . -B build/fuzz -G Ninja -DQELT_BUILD_FUZZ=ON -DQELT_BUILD_TESTS=OFF \
//     "-DCMAKE_CXX_FLAGS=-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L \
//      -fsanitize=fuzzer-no-link,address,undefined"
//   cmake --build build/fuzz --target json_reader_fuzz
//   build/fuzz/fuzz/json_reader_fuzz -max_total_time=60 corpus/
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace fuzz_records {

namespace json = qelt_core::json;
using json::defaulted;
using json::optional;
using json::required;

enum class Mode { Off, Auto, On };
// The json_declare overloads stay in the namespace of their types: json.hpp is included before
// them, so its templates can reach them only by argument-dependent lookup through the type named
// in Tag.
constexpr auto json_declare(json::Tag<Mode>) {
    return json::unit_enum<Mode>("Mode", {{Mode::Off, "off"}, {Mode::Auto, "auto"}, {Mode::On, "on"}});
}

struct Local {};
struct Cloud {
    std::string provider;
    std::optional<std::string> model;
};
constexpr auto json_declare(json::Tag<Local>) { return json::record<Local>("Local"); }
constexpr auto json_declare(json::Tag<Cloud>) {
    return json::record<Cloud>("Cloud", required("provider", &Cloud::provider), optional("model", &Cloud::model));
}
// A class derived from the variant, not an alias, gives the union a name of its own to hang a
// declaration on. The inherited constructors let a Local or Cloud convert to it directly.
struct Route : std::variant<Local, Cloud> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Route>) {
    return json::tagged<Route>("Route", json::alternative<Local>("local", "Local"), json::alternative<Cloud>("cloud", "Cloud"));
}

// An alias would not do here: std::variant<bool, double, std::string> has no part in fuzz_records,
// so lookup through Tag would miss the declaration below.
struct Scalar : std::variant<bool, double, std::string> {
    using variant::variant;
};
// No tag is written, so the JSON type has to tell the alternatives apart. Bool, number and string
// never overlap, so a value fits at most one of them.
constexpr auto json_declare(json::Tag<Scalar>) { return json::untagged<Scalar>("Scalar"); }

struct Wrapped {
    Route route;
};
constexpr auto json_declare(json::Tag<Wrapped>) {
    return json::record<Wrapped>("Wrapped", required("route", &Wrapped::route));
}
// The same Route can stand bare or under a "route" key, and nothing in the text names which shape
// was meant.
struct Stored : std::variant<Route, Wrapped> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Stored>) {
    return json::untagged<Stored>("Stored", json::shape<Route>(), json::shape<Wrapped>().keys_only());
}

struct Ping {};
struct Set {
    std::string id;
    bool on = false;
};
// Set alone refuses undeclared keys, and it is used only inside Message, so that path is reached
// through Message or through the "message" key of Everything. Both keys are required, although the
// member "on" has an initializer.
constexpr auto json_declare(json::Tag<Set>) {
    return json::record<Set>("Set", required("id", &Set::id), required("on", &Set::on)).unknown_keys_refused();
}
struct Message : std::variant<Ping, Set, std::string> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Message>) {
    return json::externally_tagged<Message>("Message", json::unit_variant<Ping>("Ping"), json::struct_variant<Set>("Set"),
                                            json::newtype_variant<std::string>("Err"));
}

// One member for each kind of value and each key option. The integer widths differ so that their
// limits are tried separately: 256 fits u16 but not u8.
struct Everything {
    std::string name;
    std::optional<std::string> note;
    std::optional<std::string> label;
    std::uint8_t u8 = 0;
    std::uint16_t u16 = 7;
    std::uint32_t u32 = 0;
    std::uint64_t u64 = 0;
    std::int32_t i32 = 0;
    std::int64_t i64 = 0;
    std::size_t size = 5;
    float f32 = 0;
    double f64 = 0;
    bool flag = false;
    std::vector<Route> routes;
    std::vector<Stored> stored;
    std::map<std::string, Scalar> scalars;
    json::Value any;
    Mode mode = Mode::Auto;
    std::array<float, 3> triple{};
    std::optional<Message> message;
    std::string host;
};
// Keys here must match the members above; a member added without a key is never exercised. "note"
// and "label" differ only in left_out_when_none, so both ways of writing an empty optional run.
// The default of "host" comes from a function, and the unary plus turns the lambda into a plain
// function pointer.
constexpr auto json_declare(json::Tag<Everything>) {
    return json::record<Everything>(
        "Everything", required("name", &Everything::name), optional("note", &Everything::note),
        optional("label", &Everything::label).left_out_when_none(), defaulted("u8", &Everything::u8),
        defaulted("u16", &Everything::u16), defaulted("u32", &Everything::u32), defaulted("u64", &Everything::u64),
        defaulted("i32", &Everything::i32), defaulted("i64", &Everything::i64),
        defaulted("size", &Everything::size).expecting("usize"), defaulted("f32", &Everything::f32),
        defaulted("f64", &Everything::f64), defaulted("flag", &Everything::flag), defaulted("routes", &Everything::routes),
        defaulted("stored", &Everything::stored), defaulted("scalars", &Everything::scalars).left_out_when_empty(),
        defaulted("any", &Everything::any), defaulted("mode", &Everything::mode), defaulted("triple", &Everything::triple),
        defaulted("message", &Everything::message),
        defaulted("host", &Everything::host, +[] { return std::string("127.0.0.1"); }));
}

}  // namespace fuzz_records

namespace {

namespace json = qelt_core::json;

// Aborting makes libFuzzer report the input and keep it as a crash.
[[noreturn]] void fail() { std::abort(); }

// Texts are compared, not values, because Everything and Message define no equality. Each layout
// is read back and written again in that same layout, so the bytes are comparable.
template <typename T>
void round_trip(const T& value) {
    for (auto layout : {json::Layout::Compact, json::Layout::Indented}) {
        std::string first;
        json::append_json(first, value, layout);
        auto back = json::from_json_text<T>(first);
        // With "f32": 1e39, which a double holds but a float does not, the first text has null and
        // the second read is refused. The match is on the exact message, so rewording it in the
        // reader turns such inputs into crashes. The return leaves the whole check, so the
        // indented layout is not tried for them.
        if (!back) {
            // A float beyond the 32-bit range reads as infinite, which is written as null.
            if (back.error().message == "invalid type: null, expected f32") return;
            fail();
        }
        std::string second;
        json::append_json(second, *back, layout);
        if (first != second) fail();
    }
}

void check_position(const json::JsonError& e, std::size_t size) {
    if (e.message.empty()) fail();
    if (e.line != 0 && e.column > size) fail();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto value = json::parse_json(text);
    if (value) {
        round_trip(*value);
        // A parsed value reads back equal to itself from its own text.
        auto again = json::parse_json(json::to_compact_json(*value));
        // This compares with the value first parsed, which catches a loss in the first write that
        // would leave both texts in round_trip alike.
        if (!again || !(*again == *value)) fail();
        auto record = json::from_json_value<fuzz_records::Everything>(*value);
        if (record) round_trip(*record);
        // A record read from a parsed value has no text behind it, so its error must not claim a
        // line.
        if (!record && record.error().line != 0) fail();
    } else {
        check_position(value.error(), size);
    }

    // The record is read from the text even when parse_json refused it, which also tests the
    // positions of errors found midway through a record.
    auto record = json::from_json_text<fuzz_records::Everything>(text);
    if (record) {
        round_trip(*record);
    } else {
        check_position(record.error(), size);
    }
    // A Message is read at top level too, since inside Everything it is reached only when the
    // required "name" and the other keys also read.
    auto message = json::from_json_text<fuzz_records::Message>(text);
    if (message) round_trip(*message);
    return 0;
}
