// The declaration guide of json.hpp, compiled and exercised: a record with every key kind.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace example {

namespace json = qelt_core::json;

struct Serving {
    std::string alias;
    std::vector<std::string> origins;
    bool operator==(const Serving&) const = default;
};
// The `Tag` argument selects the overload by type. Because the function sits in the namespace of
// `Serving`, an unqualified call finds it by argument-dependent lookup, so keep the two together.
constexpr auto json_declare(json::Tag<Serving>) {
    return json::record<Serving>("Serving", json::required("alias", &Serving::alias),
                                 json::defaulted("origins", &Serving::origins));
}

enum class Exit { Leaves, Sticky };
constexpr auto json_declare(json::Tag<Exit>) {
    return json::unit_enum<Exit>("Exit", {{Exit::Leaves, "leaves"}, {Exit::Sticky, "sticky"}});
}

// The initialisers of `port` and `top_k` also serve as the JSON defaults, since their keys are
// declared without a default function. `host` has no initialiser, so a default-constructed
// `Example` has an empty host while one read from JSON gets 127.0.0.1.
struct Example {
    std::string id;
    std::optional<std::string> note;
    std::optional<std::string> label;
    std::uint16_t port = 8100;
    std::string host;
    std::size_t top_k = 5;
    std::vector<Serving> servings;
    std::map<std::string, std::uint32_t> contexts;
    json::Value extra;
    Exit exit = Exit::Leaves;
    std::optional<std::string> old_name;
};
constexpr auto json_declare(json::Tag<Example>) {
    using json::required, json::optional, json::defaulted;
    // Keys are written in the order listed here. An absent `note` is written as null, while
    // `label` and an empty `contexts` are left out, and `old_name` is read but not written back.
    // `expecting` sets the type name used in faults. The plus sign turns the lambda into a plain
    // function pointer.
    return json::record<Example>("Example", required("id", &Example::id), optional("note", &Example::note),
                                 optional("label", &Example::label).left_out_when_none(),
                                 defaulted("port", &Example::port),
                                 defaulted("host", &Example::host, +[] { return std::string("127.0.0.1"); }),
                                 defaulted("top_k", &Example::top_k).expecting("usize"),
                                 defaulted("servings", &Example::servings),
                                 defaulted("contexts", &Example::contexts).left_out_when_empty(),
                                 required("extra", &Example::extra), required("exit", &Example::exit),
                                 optional("old_name", &Example::old_name).never_written())
        .unknown_keys_refused();
}

struct RouteLocal {};
struct RouteCloud {
    std::string provider;
    std::string model;
};
constexpr auto json_declare(json::Tag<RouteLocal>) { return json::record<RouteLocal>("Local"); }
constexpr auto json_declare(json::Tag<RouteCloud>) {
    return json::record<RouteCloud>("Cloud", json::required("provider", &RouteCloud::provider),
                                    json::required("model", &RouteCloud::model));
}
// Deriving gives the variant a type of its own to declare, and the using-declaration brings in the
// constructors of `std::variant`.
struct Route : std::variant<RouteLocal, RouteCloud> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Route>) {
    return json::tagged<Route>("Route", json::alternative<RouteLocal>("local", "Local"),
                               json::alternative<RouteCloud>("cloud", "Cloud"));
}

// A plain alias would not do here: none of these alternatives belongs to this namespace, so
// argument-dependent lookup on the alias would not reach the declaration below.
struct Scalar : std::variant<bool, double, std::string> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Scalar>) { return json::untagged<Scalar>("Scalar"); }

}  // namespace example

namespace {

using namespace qelt_core::json;

TEST(JsonDeclaration, ExampleRecordReadsAndWrites) {
    auto read = from_json_text<example::Example>(
        R"({"id":"a","note":null,"servings":[{"alias":"m"}],"extra":{"z":1,"a":[true]},"exit":"sticky","old_name":"o"})");
    ASSERT_TRUE(read.has_value()) << read.error().text();
    EXPECT_EQ(read->id, "a");
    EXPECT_EQ(read->port, 8100);
    EXPECT_EQ(read->host, "127.0.0.1");
    EXPECT_EQ(read->top_k, 5u);
    ASSERT_EQ(read->servings.size(), 1u);
    EXPECT_EQ(read->servings[0].alias, "m");
    EXPECT_EQ(read->exit, example::Exit::Sticky);
    EXPECT_EQ(read->old_name, "o");
    // The output differs from the input where the declaration says so: defaults appear, the nested
    // record gains an empty `origins`, and `old_name` is gone. The keys of `extra` come out
    // sorted, `a` before `z`.
    EXPECT_EQ(to_compact_json(*read),
              R"({"id":"a","note":null,"port":8100,"host":"127.0.0.1","top_k":5,"servings":[{"alias":"m","origins":[]}],)"
              R"("extra":{"a":[true],"z":1},"exit":"sticky"})");
}

// A missing key is known only when the object closes, so the first fault points at the closing
// brace, byte 30. A bad value is reported at its last byte: `-1` fills bytes 45 and 46.
TEST(JsonDeclaration, ExampleRecordFaults) {
    auto missing = from_json_text<example::Example>(R"({"extra":null,"exit":"leaves"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "missing field `id` at line 1 column 30");
    auto size = from_json_text<example::Example>(R"({"id":"a","extra":1,"exit":"leaves","top_k":-1})");
    ASSERT_FALSE(size.has_value());
    EXPECT_EQ(size.error().text(), "invalid value: integer `-1`, expected usize at line 1 column 46");
}

// The tag need not come first when reading, but it is written first, followed by the keys in
// declared order. The local route drops the unknown `extra`, as its record does not refuse unknown
// keys. The untagged 80 lands in the double alternative and is therefore written as 80.0.
TEST(JsonDeclaration, TaggedAndUntagged) {
    auto cloud = from_json_text<example::Route>(R"({"model":"m","kind":"cloud","provider":"p"})");
    ASSERT_TRUE(cloud.has_value()) << cloud.error().text();
    EXPECT_EQ(to_compact_json(*cloud), R"({"kind":"cloud","provider":"p","model":"m"})");
    auto local = from_json_text<example::Route>(R"({"kind":"local","extra":1})");
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(to_compact_json(*local), R"({"kind":"local"})");
    auto scalar = from_json_text<example::Scalar>("80");
    ASSERT_TRUE(scalar.has_value());
    EXPECT_EQ(to_compact_json(*scalar), "80.0");
}

}  // namespace
