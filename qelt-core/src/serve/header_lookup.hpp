#pragma once

#include <optional>
#include <string_view>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>

// The first field of a name, as beast's find() gives it, without its ordered index: find()
// descends the index comparing names letter by letter in any case, while the parser has
// already tagged every field whose name it knows. A request or a reply holds a handful of
// fields, so a walk of them in the order they came, comparing tags, finds the same field for a
// fraction of the work.
namespace qelt_core::serve {

template <typename Fields>
std::optional<std::string_view> first_field(const Fields& fields, boost::beast::http::field name) {
    for (const auto& field : fields) {
        if (field.name() == name) return std::string_view(field.value().data(), field.value().size());
    }
    return std::nullopt;
}

// By its name in any letter case; a name beast has no tag for is compared as text.
template <typename Fields>
std::optional<std::string_view> first_field(const Fields& fields, std::string_view name) {
    namespace bhttp = boost::beast::http;
    const auto known = bhttp::string_to_field(name);
    if (known != bhttp::field::unknown) return first_field(fields, known);
    for (const auto& field : fields) {
        if (field.name() == bhttp::field::unknown && boost::beast::iequals(field.name_string(), name)) {
            return std::string_view(field.value().data(), field.value().size());
        }
    }
    return std::nullopt;
}

}  // namespace qelt_core::serve
