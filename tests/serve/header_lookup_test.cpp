/*
 * Compares serve::first_field with beast's own find over one set of fields, by text name and,
 * where beast knows the name, by its enum value. beast_find turns beast's iterator into the
 * optional view first_field is compared as, so absent fields are compared too. The literal checks
 * at the end pin which value is right, so the test does not rest on the two lookups agreeing
 * alone.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/fields.hpp>

#include "serve/header_lookup.hpp"

namespace {

namespace bhttp = boost::beast::http;
namespace serve = qelt_core::serve;

std::optional<std::string_view> beast_find(const bhttp::fields& fields, std::string_view name) {
    const auto it = fields.find(name);
    if (it == fields.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

// The walk finds the field beast's own ordered index finds: the first of a repeated name, in
// any letter case, names beast knows and names it does not.
TEST(FirstField, FindsTheFieldBeastsIndexFinds) {
    bhttp::fields fields;
    // insert adds a repeated name as a further field where set would replace it, so both
    // credentials and both content types are present and the lookup has to choose.
    const std::vector<std::pair<std::string_view, std::string_view>> sent = {
        {"host", "127.0.0.1:8080"},      {"X-Ulmex-Device-Credential", "first"},
        {"Content-Type", "application/json"}, {"x-ulmex-device-credential", "second"},
        {"CONTENT-TYPE", "text/plain"},   {"X-Other", "o"},
        {"Transfer-Encoding", "chunked"},
    };
    for (const auto& [name, value] : sent) fields.insert(name, value);

    const std::vector<std::string_view> asked = {
        "Host", "HOST", "content-type", "x-ulmex-device-credential", "X-ULMEX-DEVICE-CREDENTIAL",
        "x-other", "Transfer-Encoding", "Origin", "x-missing", "Expect",
    };
    for (const auto name : asked) {
        SCOPED_TRACE(name);
        EXPECT_EQ(serve::first_field(fields, name), beast_find(fields, name));
        // A name such as x-other maps to field::unknown, which stands for no single name, so only
        // the text lookup is compared for it.
        const auto known = bhttp::string_to_field(name);
        if (known != bhttp::field::unknown) {
            EXPECT_EQ(serve::first_field(fields, known), beast_find(fields, name));
        }
    }
    EXPECT_EQ(serve::first_field(fields, "x-ulmex-device-credential"), std::optional<std::string_view>("first"));
    EXPECT_EQ(serve::first_field(fields, bhttp::field::content_type), std::optional<std::string_view>("application/json"));
}

}  // namespace
