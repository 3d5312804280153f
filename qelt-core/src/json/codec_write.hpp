/*
 * Turns typed values into JSON along two parallel paths: write streams tokens straight to a
 * Writer, and to_value builds a Value tree. Each picks its branch at compile time from the type, a
 * custom Codec first, then the built-in types, then the kind of declaration, and calls itself
 * again for members, elements and alternatives. Records on both paths pass through
 * for_each_written_field, so the rules for leaving out a key live in one place. A change to a
 * branch on one path needs its counterpart on the other, or the two forms of a type drift apart.
 */
#pragma once

// The JSON engine's writer: every supported type written as JSON text in either layout, or
// turned into a Value (objects in byte order of their keys).

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec_decl.hpp"
#include "json/value.hpp"
#include "json/value_access.hpp"
#include "json/writer.hpp"

namespace qelt_core::json::detail {

// ---- records ---------------------------------------------------------------------------------

// Calls `visit(key, member)` for every member the record's written form holds, in
// declaration order: never-written keys, none when left out when none, and empty members
// when left out when empty are passed over.
template <typename T, typename Visit>
void for_each_written_field(const T& v, Visit&& visit) {
    // Unpacks the tuple of fields and folds over the comma operator, which runs strictly left to
    // right; the declaration order of the keys rests on that. A record without fields gives an
    // empty pack, so the lambda below goes unused.
    std::apply(
        [&](const auto&... f) {
            [[maybe_unused]] auto one = [&](const auto& field) {
                if (!field.written) return;
                const auto& m = v.*(field.member);
                using M = std::remove_cvref_t<decltype(m)>;
                if constexpr (is_optional<M>::value) {
                    if (field.omit_none && !m.has_value()) return;
                }
                // Decided per member type, so omit_empty does nothing on a type without empty(). A
                // std::optional has none: one holding an empty list is still written, as [].
                if constexpr (requires { m.empty(); }) {
                    if (field.omit_empty && m.empty()) return;
                }
                visit(field.key, m);
            };
            (one(f), ...);
        },
        decl_of<T>.fields);
}

// Writes keys and values without the surrounding braces, so that a caller can put a tag into the
// same object first.
template <typename T>
void write_record_fields(Writer& w, const T& v) {
    for_each_written_field(v, [&](std::string_view key, const auto& m) {
        w.key(key);
        write(w, m);
    });
}

template <typename T>
void record_fields_to_value(Object& obj, const T& v) {
    for_each_written_field(v, [&](std::string_view key, const auto& m) {
        // Keys are set by name here, so if two fields shared a key the later one would stay, while
        // write_record_fields would write both.
        obj.insert_or_assign(std::string(key), to_value(m));
    });
}

// ---- unit enums ------------------------------------------------------------------------------

template <typename E>
void write_unit_enum(Writer& w, E v) {
    // The first entry with an equal value gives the name, so where two names share one value, the
    // one listed first is written.
    for (const auto& n : decl_of<E>.names) {
        if (n.value == v) {
            w.string(n.name);
            return;
        }
    }
    // Reached when the value has no entry in the declaration, such as an integer cast to the enum;
    // null keeps the surrounding JSON well formed.
    w.null();
}

template <typename E>
Value unit_enum_to_value(E v) {
    for (const auto& n : decl_of<E>.names) {
        if (n.value == v) return Value(n.name);
    }
    return Value();
}

// ---- variants tagged on "kind" ---------------------------------------------------------------

template <typename T>
void write_tagged(Writer& w, const T& v) {
    using Info = TaggedInfo<T>;
    // The tags are looked up by the variant's index, so they must stand in the order of its
    // alternatives, and the variant must hold one: a valueless variant's index is variant_npos.
    const auto& base = static_cast<const typename Info::Base&>(v);
    w.begin_object();
    w.key(Info::decl.tag_key);
    w.string(Info::tags[base.index()]);
    // The alternative's members go beside the tag, not into a nested object: tag "a" with one
    // member n of 5 gives {"kind":"a","n":5} under the default tag key, and an alternative without
    // keys gives {"kind":"a"}.
    std::visit([&](const auto& alt) { write_record_fields(w, alt); }, base);
    w.end_object();
}

template <typename T>
Value tagged_to_value(const T& v) {
    using Info = TaggedInfo<T>;
    const auto& base = static_cast<const typename Info::Base&>(v);
    Object obj;
    std::visit([&](const auto& alt) { record_fields_to_value(obj, alt); }, base);
    // Set after the members, so the tag replaces a member that has the same key.
    obj.insert_or_assign(std::string(Info::decl.tag_key), Value(Info::tags[base.index()]));
    return Value(std::move(obj));
}

// ---- externally tagged enums -----------------------------------------------------------------

template <typename T>
void write_external(Writer& w, const T& v) {
    using Info = ExternalInfo<T>;
    const auto& base = static_cast<const typename Info::Base&>(v);
    const std::size_t i = base.index();
    // A variant without content is a bare string, so it must return before the object is opened.
    if (Info::forms[i] == VariantForm::Unit) {
        w.string(Info::names[i]);
        return;
    }
    w.begin_object();
    w.key(Info::names[i]);
    // std::get needs an index known at compile time, but i is known only at run time. The lambda
    // is therefore instantiated for each index and does its work just where K equals i. Going by
    // index also keeps alternatives of the same type apart.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (i != K) return;
            // Being constexpr, the form discards the other branches at compile time, so a
            // Newtype's content need not be a record. A Unit has no branch because it has already
            // returned.
            constexpr VariantForm form = std::get<K>(Info::decl.alternatives).form;
            if constexpr (form == VariantForm::Struct) {
                w.begin_object();
                write_record_fields(w, std::get<K>(base));
                w.end_object();
            } else if constexpr (form == VariantForm::Newtype) {
                write(w, std::get<K>(base));
            }
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<Info::count>{});
    w.end_object();
}

template <typename T>
Value external_to_value(const T& v) {
    using Info = ExternalInfo<T>;
    const auto& base = static_cast<const typename Info::Base&>(v);
    const std::size_t i = base.index();
    if (Info::forms[i] == VariantForm::Unit) return Value(Info::names[i]);
    // Holds the content until the matching index fills it in below; the object around it is built
    // only afterwards.
    Value content;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            if (i != K) return;
            constexpr VariantForm form = std::get<K>(Info::decl.alternatives).form;
            if constexpr (form == VariantForm::Struct) {
                Object obj;
                record_fields_to_value(obj, std::get<K>(base));
                content = Value(std::move(obj));
            } else if constexpr (form == VariantForm::Newtype) {
                content = to_value(std::get<K>(base));
            }
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
    }(std::make_index_sequence<Info::count>{});
    Object obj;
    obj.insert_or_assign(std::string(Info::names[i]), std::move(content));
    return Value(std::move(obj));
}

// ---- parsed values -------------------------------------------------------------------------

void write_json_value(Writer& w, const Value& v);

// ---- dispatch --------------------------------------------------------------------------------

template <typename T>
void write(Writer& w, const T& v) {
    // Tested first, so a type's own Codec takes precedence over every built-in or declared form.
    if constexpr (HasCodec<T>) {
        Codec<T>::write(w, v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        w.string(v);
    } else if constexpr (std::is_same_v<T, bool>) {
        w.boolean(v);
    } else if constexpr (Integer<T>) {
        if constexpr (std::is_signed_v<T>) {
            w.i64(v);
        } else {
            w.u64(v);
        }
    } else if constexpr (std::is_same_v<T, double>) {
        w.f64(v);
    } else if constexpr (std::is_same_v<T, float>) {
        // Passed on at its own width. to_value widens a float to double instead, so 0.1f is held
        // there as about 0.100000001490116.
        w.f32(v);
    } else if constexpr (is_optional<T>::value) {
        // Nested optionals collapse: an outer none and an inner none both come out as null.
        if (v) {
            write(w, *v);
        } else {
            w.null();
        }
    } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
        w.begin_array();
        for (const auto& item : v) {
            w.element();
            write(w, item);
        }
        w.end_array();
    } else if constexpr (is_string_map<T>::value) {
        w.begin_object();
        for (const auto& [k, item] : v) {
            w.key(k);
            write(w, item);
        }
        w.end_object();
    } else if constexpr (std::is_same_v<T, Value>) {
        write_json_value(w, v);
    } else if constexpr (decl_kind<T>() == 1) {
        w.begin_object();
        write_record_fields(w, v);
        w.end_object();
    } else if constexpr (decl_kind<T>() == 2) {
        write_unit_enum(w, v);
    } else if constexpr (decl_kind<T>() == 3) {
        write_tagged(w, v);
    } else if constexpr (decl_kind<T>() == 4) {
        // Nothing in the output names the alternative, so a reader has only the shape of the JSON
        // to tell them apart.
        std::visit([&](const auto& alt) { write(w, alt); }, static_cast<const variant_base_t<T>&>(v));
    } else if constexpr (decl_kind<T>() == 5) {
        write_external(w, v);
    } else if constexpr (decl_kind<T>() == 6) {
        write_json_value(w, decl_of<T>.write(v));
    } else if constexpr (decl_kind<T>() == 7) {
        // The wire type goes through this dispatch again, so it needs a JSON form of its own and
        // must not convert back to T.
        write(w, decl_of<T>.to_wire(v));
    } else {
        // The condition depends on T, so it fails only when this branch is instantiated for an
        // unsupported type, not when the template is parsed.
        static_assert(dependent_false<T>, "this type has no JSON form: declare it with json_declare");
    }
}

template <typename T>
Value to_value(const T& v) {
    if constexpr (HasCodec<T>) {
        return Codec<T>::to_value(v);
    } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
        return Value(std::string(v));
    } else if constexpr (std::is_same_v<T, bool> || Integer<T>) {
        return Value(v);
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        // A float that is not finite has no JSON form and becomes null.
        return std::isfinite(v) ? Value(static_cast<double>(v)) : Value();
    } else if constexpr (is_optional<T>::value) {
        return v ? to_value(*v) : Value();
    } else if constexpr (is_vector<T>::value || is_std_array<T>::value) {
        Value::Array a;
        a.reserve(v.size());
        for (const auto& item : v) a.push_back(to_value(item));
        return Value(std::move(a));
    } else if constexpr (is_string_map<T>::value) {
        // The entries are gathered in the map's iteration order and handed over as one block,
        // instead of being inserted into the object one by one.
        Object::Entries entries;
        entries.reserve(v.size());
        for (const auto& [k, item] : v) entries.emplace_back(k, to_value(item));
        return Value(ObjectAccess::make(std::move(entries), false));
    } else if constexpr (std::is_same_v<T, Value>) {
        return v;
    } else if constexpr (decl_kind<T>() == 1) {
        Object obj;
        record_fields_to_value(obj, v);
        return Value(std::move(obj));
    } else if constexpr (decl_kind<T>() == 2) {
        return unit_enum_to_value(v);
    } else if constexpr (decl_kind<T>() == 3) {
        return tagged_to_value(v);
    } else if constexpr (decl_kind<T>() == 4) {
        // std::visit requires one return type for all alternatives; to_value gives Value for each.
        return std::visit([&](const auto& alt) { return to_value(alt); }, static_cast<const variant_base_t<T>&>(v));
    } else if constexpr (decl_kind<T>() == 5) {
        return external_to_value(v);
    } else if constexpr (decl_kind<T>() == 6) {
        return decl_of<T>.write(v);
    } else if constexpr (decl_kind<T>() == 7) {
        return to_value(decl_of<T>.to_wire(v));
    } else {
        static_assert(dependent_false<T>, "this type has no JSON form: declare it with json_declare");
        return Value();
    }
}

}  // namespace qelt_core::json::detail
