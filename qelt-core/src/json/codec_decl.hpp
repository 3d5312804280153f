/*
 * Sorts each C++ type into a JSON form at compile time and turns its declaration into constexpr
 * tables for the reader and the writer to look things up in. A type's json_declare result becomes
 * the constant decl_of<T>, decl_kind reduces that to a small number to dispatch on, and the Info
 * templates derive keys, names and tags from it. A lookup that finds nothing answers count, or
 * false for unit enums. For variants the index it finds is also the std::variant index, so the
 * static assertions on order must hold for the right alternative to be read.
 */
#pragma once

// What the JSON engine's reader (codec_read.hpp) and writer (codec_write.hpp) share: the
// escape hatch Codec<T>, the classification of the supported types, the facts each kind of
// declaration yields (keys, names, tags), and the four entry points that the two halves call
// into each other through.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/declare.hpp"
#include "json/value.hpp"

namespace qelt_core::json {

class Writer;
namespace detail {
class TextReader;
}

// The full escape hatch: a type may specialise Codec<T> with
//   static bool read_text(detail::TextReader&, T&);
//   static bool read_value(detail::ValueReader&, Value&, T&);
//   static void write(Writer&, const T&);
//   static Value to_value(const T&);
// and is then read and written by those alone.
template <typename T>
struct Codec;

namespace detail {

// The state of one read from a Value tree: how lenient to be, and the text of the fault. It holds
// no position, so a caller reading from text has to attach one.
struct ValueReader {
    // Set for content held back until its shape was known. Readers then also take a variant's
    // index as its tag and an empty object as a unit.
    bool buffered = false;
    std::string message;
    // Returns false so that a reader can record a fault and leave in one statement.
    bool fail(std::string m) {
        message = std::move(m);
        return false;
    }
};

// How fault messages name a record. An empty enum_name stands for a plain record rather than an
// enum's variant.
struct RecordName {
    std::string_view enum_name;  // set for a variant of an enum: "struct variant E::X"
    std::string_view name;
};

// ---- type classification -------------------------------------------------------------

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
struct is_vector : std::false_type {};
template <typename T, typename A>
struct is_vector<std::vector<T, A>> : std::true_type {};

// Matches only maps keyed by std::string; with any other key type a map has no built-in JSON form.
template <typename T>
struct is_string_map : std::false_type {};
template <typename V, typename C, typename A>
struct is_string_map<std::map<std::string, V, C, A>> : std::true_type {};

template <typename T>
struct is_std_array : std::false_type {};
template <typename T, std::size_t N>
struct is_std_array<std::array<T, N>> : std::true_type {};

// False for each T, yet dependent on it, so a static_assert in a discarded if constexpr branch
// fires only when that branch is really instantiated.
template <typename T>
inline constexpr bool dependent_false = false;

// The primary Codec is declared without a definition, so naming its write member succeeds only for
// a specialisation. One that lacks write would go unnoticed here.
template <typename T>
concept HasCodec = requires { &Codec<T>::write; };

// Argument-dependent lookup through Tag<T> finds json_declare in the namespace of T, which is why
// declarations stand beside their types.
template <typename T>
concept Declared = requires { json_declare(Tag<T>{}); };

// A single constant per type with static storage, so the Info templates can keep references to it.
template <typename T>
inline constexpr auto decl_of = json_declare(Tag<T>{});

// The character types are left out, but signed char and unsigned char stay in, since std::int8_t
// and std::uint8_t are usually those types.
template <typename T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                  !std::is_same_v<T, wchar_t>;

// Picks out optionals whose inner integer can take a field's own expecting text.
template <typename T>
struct is_optional_integer : std::false_type {};
template <typename T>
struct is_optional_integer<std::optional<T>> : std::bool_constant<Integer<T>> {};

// Maps a declaration to the number that read_value branches on: 1 record, 2 unit enum, 3 tagged, 4
// untagged, 5 externally tagged, 6 via Value, 7 converted. 0 means no declaration.
template <typename D>
struct decl_traits {
    static constexpr int kind = 0;
};
template <typename T, typename... F>
struct decl_traits<RecordDecl<T, F...>> {
    static constexpr int kind = 1;
};
template <typename E, std::size_t N>
struct decl_traits<UnitEnumDecl<E, N>> {
    static constexpr int kind = 2;
};
template <typename T, typename... A>
struct decl_traits<TaggedDecl<T, A...>> {
    static constexpr int kind = 3;
};
template <typename T, typename... A>
struct decl_traits<UntaggedDecl<T, A...>> {
    static constexpr int kind = 4;
};
template <typename T, typename... A>
struct decl_traits<ExternalDecl<T, A...>> {
    static constexpr int kind = 5;
};
template <typename T>
struct decl_traits<ViaValueDecl<T>> {
    static constexpr int kind = 6;
};

template <typename T, typename W>
struct decl_traits<ConvertedDecl<T, W>> {
    static constexpr int kind = 7;
};

// decl_of is a const object, so its type is stripped of const before decl_traits is matched;
// otherwise the primary template would answer 0.
template <typename T>
constexpr int decl_kind() {
    if constexpr (Declared<T>) {
        return decl_traits<std::remove_cvref_t<decltype(decl_of<T>)>>::kind;
    } else {
        return 0;
    }
}

template <typename T>
concept DeclaredRecord = decl_kind<T>() == 1;

// Never defined, as it is only used inside decltype. Deduction converts a struct derived from
// std::variant to that base, so Request and a plain variant both yield their std::variant.
template <typename... X>
std::variant<X...> variant_base(const std::variant<X...>&);
template <typename T>
using variant_base_t = decltype(variant_base(std::declval<const T&>()));

// Goes by width and signedness, not by the spelling of the type: an 8-byte std::size_t gives "u64"
// unless its field supplies another text.
template <typename T>
constexpr std::string_view integer_name() {
    if constexpr (std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1) return "i8";
        else if constexpr (sizeof(T) == 2) return "i16";
        else if constexpr (sizeof(T) == 4) return "i32";
        else return "i64";
    } else {
        if constexpr (sizeof(T) == 1) return "u8";
        else if constexpr (sizeof(T) == 2) return "u16";
        else if constexpr (sizeof(T) == 4) return "u32";
        else return "u64";
    }
}

// ---- entry points (defined in codec_read.hpp and codec_write.hpp) ------------------------

template <typename T>
bool read_text(TextReader& r, T& out);
// The Value is passed as mutable because readers move strings and subtrees out of it. Treat it as
// spent afterwards, even when the read fails.
template <typename T>
bool read_value(ValueReader& r, Value& v, T& out);
template <typename T>
void write(Writer& w, const T& v);
template <typename T>
Value to_value(const T& v);

// ---- records -----------------------------------------------------------------------------

template <typename T>
struct RecordInfo {
    static constexpr const auto& decl = decl_of<T>;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(decl.fields)>>;
    // Readers mark the keys they have met in one std::uint64_t, a bit per field, so a 65th field
    // would have no bit.
    static_assert(count <= 64, "a record has at most 64 keys");

    template <std::size_t I>
    static constexpr const auto& field() {
        return std::get<I>(decl.fields);
    }

    // The fields are a tuple of differing types; copying their keys into an array lets a run-time
    // index reach them.
    static constexpr std::array<std::string_view, count> keys = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{std::get<I>(decl.fields).key...};
    }(std::make_index_sequence<count>{});

    // Documents mostly hold their keys in declaration order: try the one after the last
    // match first.
    static std::size_t find(std::string_view key, std::size_t hint) {
        for (std::size_t n = 0; n < count; ++n) {
            // Wraps round to the start once the end is passed. With 4 keys and hint 3 the order is
            // 3, 0, 1, 2. A hint equal to count, as left by a match on the last key, starts again
            // at 0.
            std::size_t i = hint + n < count ? hint + n : hint + n - count;
            if (keys[i] == key) return i;
        }
        // No match: callers compare the result with count to tell an unknown key.
        return count;
    }
};

// ---- unit enums ----------------------------------------------------------------------------

template <typename E>
struct EnumInfo {
    static constexpr const auto& decl = decl_of<E>;
    static constexpr std::size_t count = decl.names.size();
    // The names alone, as the unknown-variant fault lists them.
    static constexpr std::array<std::string_view, count> names = [] {
        std::array<std::string_view, count> n{};
        for (std::size_t i = 0; i < count; ++i) n[i] = decl.names[i].name;
        return n;
    }();
    // Leaves `out` untouched when the name is unknown.
    static bool find(std::string_view name, E& out) {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == name) {
                out = decl.names[i].value;
                return true;
            }
        }
        return false;
    }
};

// ---- variants tagged on "kind" ---------------------------------------------------------------

// The alternatives a variant's declaration lists: one per variant alternative, in its order.
template <typename T>
struct DeclaredAlternatives {
    static constexpr const auto& decl = decl_of<T>;
    using Base = variant_base_t<T>;
    static constexpr std::size_t count = std::tuple_size_v<std::remove_cvref_t<decltype(decl.alternatives)>>;
    // The index of a name doubles as the index given to emplace, so both lists need the same
    // length.
    static_assert(count == std::variant_size_v<Base>, "declare one alternative per variant alternative");

    // The text each alternative is named by, as `name_of` takes it from its declaration.
    template <typename NameOf>
    static constexpr std::array<std::string_view, count> names_by(NameOf name_of) {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            // Equal counts are not enough: two swapped alternatives would make one tag build the
            // other's type, so each position is compared by type.
            static_assert((std::is_same_v<typename std::remove_cvref_t<decltype(std::get<I>(decl.alternatives))>::Type,
                                          std::variant_alternative_t<I, Base>> &&
                           ...),
                          "alternatives must follow the order of the variant");
            return std::array<std::string_view, count>{name_of(std::get<I>(decl.alternatives))...};
        }(std::make_index_sequence<count>{});
    }

    // The index of the alternative named `name`, or count.
    static std::size_t index_of(const std::array<std::string_view, count>& names, std::string_view name) {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == name) return i;
        }
        return count;
    }
};

// Finds a variant's alternative by its tag; the answer serves directly as the variant index.
template <typename T>
struct TaggedInfo : DeclaredAlternatives<T> {
    using Alternatives = DeclaredAlternatives<T>;
    static constexpr std::array<std::string_view, Alternatives::count> tags =
        Alternatives::names_by([](const auto& alternative) { return alternative.tag; });
    static std::size_t find(std::string_view tag) { return Alternatives::index_of(tags, tag); }
};

// ---- untagged records ------------------------------------------------------------------

template <typename T>
struct UntaggedInfo {
    static constexpr const auto& decl = decl_of<T>;
    using Base = variant_base_t<T>;
    static constexpr std::size_t listed = std::tuple_size_v<std::remove_cvref_t<decltype(decl.shapes)>>;
    static constexpr std::size_t count = std::variant_size_v<Base>;
    // With no shapes listed each alternative is read by its ordinary rules. A partial list would
    // leave some of them without a setting.
    static_assert(listed == 0 || listed == count, "list every shape, or none");

    template <std::size_t I>
    static constexpr bool object_only() {
        // Decided before std::get is instantiated, since an empty tuple has no element I.
        if constexpr (listed == 0) {
            return false;
        } else {
            static_assert(std::is_same_v<typename std::remove_cvref_t<decltype(std::get<I>(decl.shapes))>::Type,
                                         std::variant_alternative_t<I, Base>>,
                          "shapes must follow the order of the variant");
            return std::get<I>(decl.shapes).object_only;
        }
    }
};

// ---- externally tagged enums --------------------------------------------------------------

template <typename T>
struct ExternalInfo : DeclaredAlternatives<T> {
    using Alternatives = DeclaredAlternatives<T>;
    static constexpr std::array<std::string_view, Alternatives::count> names =
        Alternatives::names_by([](const auto& alternative) { return alternative.name; });
    // The forms by run-time index, so that a bare string can be checked for naming a unit variant
    // before any alternative is built.
    static constexpr std::array<VariantForm, Alternatives::count> forms =
        []<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<VariantForm, Alternatives::count>{std::get<I>(Alternatives::decl.alternatives).form...};
        }(std::make_index_sequence<Alternatives::count>{});
    static std::size_t find(std::string_view name) { return Alternatives::index_of(names, name); }
};

}  // namespace detail
}  // namespace qelt_core::json
