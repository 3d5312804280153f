#pragma once

// The vocabulary in which a type declares its JSON form. A declaration is a constexpr value
// returned by a function `json_declare(qelt_core::json::Tag<T>)` that lives beside T (found
// by argument-dependent lookup); json.hpp explains how to write one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "foundation/json_error.hpp"

namespace qelt_core::json {

class Value;

template <typename T>
struct Tag {
    using type = T;
};

// How a key is read.
enum class Presence : std::uint8_t {
    Required,   // absent: "missing field `k`"
    Optional,   // std::optional member: absent or null gives none (in the array form the
                // position must still be there, null giving none)
    Defaulted,  // absent (or a missing array position) gives the default; null is refused
                // unless the member is itself a std::optional
};

// One key of a record.
template <typename C, typename M>
struct Field {
    using Owner = C;
    using Member = M;

    std::string_view key;
    M C::*member;
    Presence presence = Presence::Required;
    // For Defaulted keys: computed each time the key is absent. Without it the member keeps
    // the value it has in a value-initialised record (its default member initialiser).
    M (*make_default)() = nullptr;
    bool omit_none = false;   // not written when the optional member is none
    bool omit_empty = false;  // not written when the list, map or string is empty
    bool written = true;      // false: read, never written
    // Replaces the expecting text of an integer member ("usize" for a size).
    std::string_view expecting_text{};

    constexpr Field left_out_when_none() const {
        Field f = *this;
        f.omit_none = true;
        return f;
    }
    constexpr Field left_out_when_empty() const {
        Field f = *this;
        f.omit_empty = true;
        return f;
    }
    constexpr Field never_written() const {
        Field f = *this;
        f.written = false;
        return f;
    }
    constexpr Field expecting(std::string_view text) const {
        Field f = *this;
        f.expecting_text = text;
        return f;
    }
};

template <typename C, typename M>
constexpr Field<C, M> required(std::string_view key, M C::*member) {
    return Field<C, M>{key, member, Presence::Required};
}

template <typename C, typename M>
constexpr Field<C, M> optional(std::string_view key, M C::*member) {
    return Field<C, M>{key, member, Presence::Optional};
}

template <typename C, typename M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member) {
    return Field<C, M>{key, member, Presence::Defaulted};
}

template <typename C, typename M>
constexpr Field<C, M> defaulted(std::string_view key, M C::*member, std::type_identity_t<M> (*make_default)()) {
    return Field<C, M>{key, member, Presence::Defaulted, make_default};
}

// A record: named keys in declaration order (also the writing order and the array form).
template <typename T, typename... F>
struct RecordDecl {
    using Type = T;
    std::string_view name;  // as in "struct Name"
    std::tuple<F...> fields;
    bool refuse_unknown = false;

    constexpr RecordDecl unknown_keys_refused() const {
        RecordDecl r = *this;
        r.refuse_unknown = true;
        return r;
    }
};

template <typename T, typename... F>
constexpr RecordDecl<T, F...> record(std::string_view name, F... fields) {
    static_assert((std::is_same_v<typename F::Owner, T> && ...), "every field must be a member of the record");
    return RecordDecl<T, F...>{name, std::tuple<F...>{fields...}};
}

// A unit enum written as its name in a string.
template <typename E>
struct EnumName {
    E value;
    std::string_view name;
};

template <typename E, std::size_t N>
struct UnitEnumDecl {
    using Type = E;
    std::string_view name;
    std::array<EnumName<E>, N> names;
};

template <typename E, std::size_t N>
constexpr UnitEnumDecl<E, N> unit_enum(std::string_view name, const EnumName<E> (&names)[N]) {
    UnitEnumDecl<E, N> d{name, {}};
    for (std::size_t i = 0; i < N; ++i) d.names[i] = names[i];
    return d;
}

// One alternative of a variant record tagged on "kind": its tag and its variant name (as in
// "struct variant Route::Cloud"). The alternative type is a record declared on its own; a
// record without keys is a variant without keys.
template <typename A>
struct Alternative {
    using Type = A;
    std::string_view tag;
    std::string_view variant_name;
};

template <typename A>
constexpr Alternative<A> alternative(std::string_view tag, std::string_view variant_name) {
    return Alternative<A>{tag, variant_name};
}

template <typename T, typename... A>
struct TaggedDecl {
    using Type = T;
    std::string_view name;  // as in "internally tagged enum Name"
    std::tuple<Alternative<A>...> alternatives;
    std::string_view tag_key = "kind";
};

template <typename T, typename... A>
constexpr TaggedDecl<T, A...> tagged(std::string_view name, Alternative<A>... alternatives) {
    return TaggedDecl<T, A...>{name, std::tuple<Alternative<A>...>{alternatives...}};
}

// One shape of an untagged record. A shape marked keys_only (a set of keys) is read in
// object form only.
template <typename A>
struct Shape {
    using Type = A;
    bool object_only = false;
    constexpr Shape keys_only() const { return Shape{true}; }
};

template <typename A>
constexpr Shape<A> shape() {
    return Shape<A>{};
}

template <typename T, typename... A>
struct UntaggedDecl {
    using Type = T;
    std::string_view name;  // as in "data did not match any variant of untagged enum Name"
    std::tuple<Shape<A>...> shapes;
};

// Shapes are tried in the order of the std::variant's alternatives; with no shape listed,
// every alternative is a plain shape.
template <typename T, typename... A>
constexpr UntaggedDecl<T, A...> untagged(std::string_view name, Shape<A>... shapes) {
    return UntaggedDecl<T, A...>{name, std::tuple<Shape<A>...>{shapes...}};
}

// An externally tagged enum: "Name" for a variant without content, {"Name": content}
// otherwise.
enum class VariantForm : std::uint8_t { Unit, Newtype, Struct };

template <typename A>
struct ExternalAlternative {
    using Type = A;
    std::string_view name;
    VariantForm form;
};

template <typename A>
constexpr ExternalAlternative<A> unit_variant(std::string_view name) {
    return ExternalAlternative<A>{name, VariantForm::Unit};
}
template <typename A>
constexpr ExternalAlternative<A> newtype_variant(std::string_view name) {
    return ExternalAlternative<A>{name, VariantForm::Newtype};
}
template <typename A>
constexpr ExternalAlternative<A> struct_variant(std::string_view name) {
    return ExternalAlternative<A>{name, VariantForm::Struct};
}

template <typename T, typename... A>
struct ExternalDecl {
    using Type = T;
    std::string_view name;  // as in "struct variant Name::Variant"
    std::tuple<ExternalAlternative<A>...> alternatives;
};

template <typename T, typename... A>
constexpr ExternalDecl<T, A...> externally_tagged(std::string_view name, ExternalAlternative<A>... alternatives) {
    return ExternalDecl<T, A...>{name, std::tuple<ExternalAlternative<A>...>{alternatives...}};
}

// The escape hatch for a type whose form no declaration above describes: it is read
// through a parsed JSON value and written from one. A read failure is reported like any
// other value fault (from JSON text it takes the position where the value ends).
template <typename T>
struct ViaValueDecl {
    using Type = T;
    std::expected<T, JsonError> (*read)(Value value);
    Value (*write)(const T& value);
};

template <typename T>
constexpr ViaValueDecl<T> via_value(std::expected<T, JsonError> (*read)(Value), Value (*write)(const T&)) {
    return ViaValueDecl<T>{read, write};
}

// A type held in one form and carried in another: read as Wire and converted, written by
// converting to Wire (an entry read in several shapes and written in one, say).
template <typename T, typename Wire>
struct ConvertedDecl {
    using Type = T;
    using WireType = Wire;
    T (*from_wire)(Wire wire);
    Wire (*to_wire)(const T& value);
};

template <typename T, typename Wire>
constexpr ConvertedDecl<T, Wire> converted(T (*from_wire)(Wire), Wire (*to_wire)(const T&)) {
    return ConvertedDecl<T, Wire>{from_wire, to_wire};
}

}  // namespace qelt_core::json
