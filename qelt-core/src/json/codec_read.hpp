/*
 * Fills C++ objects from JSON along two parallel paths: one pulls from a TextReader's cursor, the
 * other takes a Value tree apart, moving pieces out of it. The code for each type is picked at
 * compile time, and a reader that fails returns false with the fault left in its TextReader or
 * ValueReader. Tagged and untagged types cross over: their text is parsed into a Value, then read
 * by the value functions with `buffered` set. On the text path each container is entered, read,
 * left and closed in that order, and fix_position comes after the cursor has reached the place to
 * report. A failed read may leave its target partly filled.
 */
#pragma once

// The JSON engine's reader: every supported type read from JSON text (with positions), from a
// parsed Value, or from buffered values (the entries of a tagged or untagged record held
// before its shape is known, in text order with repeats, where a variant may also be named by
// its index).

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/codec_decl.hpp"
#include "json/messages.hpp"
#include "json/text_reader.hpp"
#include "json/value.hpp"
#include "json/value_access.hpp"

namespace qelt_core::json::detail {

// ---- scalars -----------------------------------------------------------------------------

template <typename I>
bool integer_from_number(const Number& n, I& out, std::string_view expecting, std::string& message) {
    // Range checks follow the kind the number was parsed as, and `out` is written only when the
    // value fits. The caller decides where the message goes.
    switch (n.kind) {
        case Number::Kind::U64:
            // The maximum is widened to unsigned 64 bits, so the comparison never mixes signs. For
            // a u8, 255 passes and 256 is refused.
            if (n.u <= static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
                out = static_cast<I>(n.u);
                return true;
            }
            message = invalid_value(describe_u64(n.u), expecting);
            return false;
        case Number::Kind::I64:
            // Unsigned targets refuse this kind outright. For signed ones only the lower bound is
            // tested, which relies on I64 carrying negative numbers: for an i8, -128 passes and
            // -129 is refused.
            if constexpr (std::is_signed_v<I>) {
                if (n.i >= static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
                    out = static_cast<I>(n.i);
                    return true;
                }
            }
            message = invalid_value(describe_i64(n.i), expecting);
            return false;
        // A number held as F64 is no integer, even when its fraction is zero.
        case Number::Kind::F64: message = invalid_type(describe_f64(n.f), expecting); return false;
    }
    return false;
}

// Each pointer is dereferenced without a test because the kind has just been checked. On false no
// message is set; the caller describes the value.
inline bool number_from_value(const Value& v, Number& n) {
    switch (v.kind()) {
        case Value::Kind::U64: n.kind = Number::Kind::U64; n.u = *v.as_u64(); return true;
        case Value::Kind::I64: n.kind = Number::Kind::I64; n.i = *v.as_i64(); return true;
        case Value::Kind::F64: n.kind = Number::Kind::F64; n.f = *v.as_f64(); return true;
        default: return false;
    }
}

// Integers beyond 2 to the 53rd may round: 9007199254740993 becomes 9007199254740992.
inline double number_as_f64(const Number& n) {
    switch (n.kind) {
        case Number::Kind::U64: return static_cast<double>(n.u);
        case Number::Kind::I64: return static_cast<double>(n.i);
        case Number::Kind::F64: return n.f;
    }
    return 0;
}

// Narrowing to the nearest float, infinite beyond the float range.
inline float narrow_to_f32(double d) {
    // Midway between the largest float and 2 to the 128th. Rounding to nearest reaches infinity
    // from here on, while anything smaller still rounds to a finite float, so the cast is left for
    // those values alone.
    constexpr double limit = 0x1.ffffffp127;
    if (d >= limit) return std::numeric_limits<float>::infinity();
    if (d <= -limit) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

// Reads a number at the cursor; false with the error set otherwise.
inline bool read_number_text(TextReader& r, Number& n, std::string_view expecting) {
    // A negative result from peek_ws means the end of the input, here and in the readers below.
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    // The sign is eaten here and passed on as false for "positive"; a leading digit is left for
    // parse_number to read.
    if (c == '-') {
        r.eat();
        return r.parse_number(false, n);
    }
    if (c >= '0' && c <= '9') return r.parse_number(true, n);
    return r.invalid_type_here(expecting);
}

template <typename I>
bool read_integer_text(TextReader& r, I& out, std::string_view expecting) {
    Number n;
    if (!read_number_text(r, n, expecting)) return false;
    // The number is consumed before its range is checked, so a value too large for the type is
    // reported after its digits. `out` keeps its old value in that case.
    std::string message;
    if (integer_from_number(n, out, expecting, message)) return true;
    r.data_error(std::move(message));
    r.fix_position();
    return false;
}

template <typename I>
bool read_integer_value(ValueReader& r, const Value& v, I& out, std::string_view expecting) {
    // The range fault is written straight into the reader's message, with no position to fix.
    Number n;
    if (!number_from_value(v, n)) return r.fail(invalid_type(describe_value(v), expecting));
    return integer_from_number(n, out, expecting, r.message);
}

// Integers whose expecting text a field replaces ("usize").
template <typename M>
bool read_text_with(TextReader& r, M& m, std::string_view expecting) {
    // An empty `expecting` means the field replaces nothing, and the type's own name is used.
    if constexpr (Integer<M>) {
        return read_integer_text(r, m, expecting.empty() ? integer_name<M>() : expecting);
    } else if constexpr (is_optional_integer<M>::value) {
        if (expecting.empty()) return read_text(r, m);
        // Null has to be handled here as well, because the general optional reader would not pass
        // the field's text on to the integer inside.
        int c = r.peek_ws();
        if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
        if (c == 'n') {
            r.eat();
            if (!r.parse_ident("ull")) return false;
            m.reset();
            return true;
        }
        // The optional is engaged before the number is read, so it stays engaged if the read
        // fails.
        return read_integer_text(r, m.emplace(), expecting);
    } else {
        return read_text(r, m);
    }
}

template <typename M>
bool read_value_with(ValueReader& r, Value& v, M& m, std::string_view expecting) {
    // Makes the same choices as read_text_with, so that a field's faults are worded alike from
    // text and from a Value.
    if constexpr (Integer<M>) {
        return read_integer_value(r, v, m, expecting.empty() ? integer_name<M>() : expecting);
    } else if constexpr (is_optional_integer<M>::value) {
        if (expecting.empty()) return read_value(r, v, m);
        if (v.is_null()) {
            m.reset();
            return true;
        }
        return read_integer_value(r, v, m.emplace(), expecting);
    } else {
        return read_value(r, v, m);
    }
}

// ---- records ---------------------------------------------------------------------------------

template <typename T, std::size_t I>
bool read_field_text(TextReader& r, T& out) {
    // One instantiation per field gives each member a plain function of the same signature, which
    // the tables below can hold.
    constexpr const auto& f = RecordInfo<T>::template field<I>();
    return read_text_with(r, out.*(f.member), f.expecting_text);
}

template <typename T, std::size_t I>
bool read_field_value(ValueReader& r, Value& v, T& out) {
    constexpr const auto& f = RecordInfo<T>::template field<I>();
    return read_value_with(r, v, out.*(f.member), f.expecting_text);
}

// One pointer per field in declaration order. RecordInfo::find yields its index only at run time,
// and this table turns that index into the code compiled for the member's type.
template <typename T>
inline constexpr auto text_field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(TextReader&, T&), sizeof...(I)>{&read_field_text<T, I>...};
}(std::make_index_sequence<RecordInfo<T>::count>{});

// The same table for the value path; both are indexed by RecordInfo::find.
template <typename T>
inline constexpr auto value_field_readers = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array<bool (*)(ValueReader&, Value&, T&), sizeof...(I)>{&read_field_value<T, I>...};
}(std::make_index_sequence<RecordInfo<T>::count>{});

// A key that the object does not hold: its default, none, or the missing-field fault.
template <typename T, std::size_t I>
bool settle_absent(T& out, std::string& message) {
    constexpr const auto& f = RecordInfo<T>::template field<I>();
    using M = typename std::remove_cvref_t<decltype(f)>::Member;
    // The presence is part of the declaration, so the two branches that do not apply are dropped
    // at compile time. The assertion below therefore concerns optional keys alone.
    if constexpr (f.presence == Presence::Required) {
        message = missing_field(f.key);
        return false;
    } else if constexpr (f.presence == Presence::Optional) {
        static_assert(is_optional<M>::value, "an optional key needs a std::optional member");
        (out.*(f.member)).reset();
        return true;
    } else {
        // Without a make_default the member keeps what it already held. In a freshly built record
        // that is its initialiser; in a reused one it is the earlier value.
        if (f.make_default != nullptr) out.*(f.member) = f.make_default();
        return true;
    }
}

// A position that an array form does not reach: only keys with a default may be left off.
template <typename T, std::size_t I>
bool settle_unreached(T& out, RecordName name, std::string& message) {
    constexpr const auto& f = RecordInfo<T>::template field<I>();
    // Stricter than the object form: an optional key left off the end of an array is a fault too,
    // since only defaulted ones pass.
    if constexpr (f.presence == Presence::Defaulted) {
        if (f.make_default != nullptr) out.*(f.member) = f.make_default();
        return true;
    } else {
        message = invalid_length(I, record_array_expecting(name.enum_name, name.name, RecordInfo<T>::count));
        return false;
    }
}

template <typename T>
bool settle_all_absent(std::uint64_t seen, T& out, std::string& message) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        // The fold walks the fields in declaration order and stops settling at the first fault, so
        // the message names the first missing key. With three fields and seen = 101 in binary,
        // only field 1 is settled.
        bool ok = true;
        ((ok = ok && (((seen >> I) & 1u) != 0 || settle_absent<T, I>(out, message))), ...);
        return ok;
    }(std::make_index_sequence<RecordInfo<T>::count>{});
}

// The keys of a record's object form, from the first (or, `first` false, from the separator
// after keys that were read already). A key named `refused` is a fault: a variant's tag, which
// its content may not hold again.
template <typename T>
bool record_object_text(TextReader& r, T& out, bool first = true, const std::string_view* refused = nullptr) {
    using Info = RecordInfo<T>;
    // Bit i is set once key i has been met. It catches repeats at once and tells afterwards which
    // fields still need a default.
    std::uint64_t seen = 0;
    std::size_t hint = 0;
    for (;;) {
        // Negative is a syntax fault already recorded, 0 the end of the object, positive another
        // key.
        int st = r.next_key(first);
        if (st < 0) return false;
        if (st == 0) break;
        std::string_view key;
        if (!r.parse_key(key)) return false;
        // Tested before the lookup, so a repeated tag is reported as a duplicate even if the
        // record tolerates unknown keys or has a field of that name.
        if (refused != nullptr && key == *refused) return r.data_error(duplicate_field(key));
        std::size_t i = Info::find(key, hint);
        if (i < Info::count) {
            // Checked before the value is read, so a second value never overwrites the first.
            if ((seen >> i) & 1u) return r.data_error(duplicate_field(Info::keys[i]));
            seen |= std::uint64_t{1} << i;
            // Keys in declaration order then match at the first comparison. A key out of place
            // moves the hint with it.
            hint = i + 1;
            if (!r.object_colon()) return false;
            if (!text_field_readers<T>[i](r, out)) return false;
        } else {
            // Unless the declaration refuses unknown keys, the value is still parsed past, so
            // broken JSON under an ignored key fails all the same.
            if (Info::decl.refuse_unknown) return r.data_error(unknown_field(key, Info::keys));
            if (!r.object_colon() || !r.skip_value()) return false;
        }
    }
    std::string message;
    // Absence can be judged only after the last key, so any fault inside the object is reported
    // ahead of a missing field.
    if (!settle_all_absent(seen, out, message)) return r.data_error(std::move(message));
    return true;
}

template <typename T>
bool record_array_text(TextReader& r, T& out, RecordName name) {
    // Expands to one step per field, in order, since each element may have a different type.
    // Elements beyond the last field are not read here; the caller's end_array meets them.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool ok = true;
        bool first = true;
        bool ended = false;
        std::string message;
        [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            // A fold over the comma operator cannot break off, so the steps after a failure return
            // at once.
            if (!ok) return;
            if (!ended) {
                int st = r.next_element(first);
                if (st < 0) {
                    ok = false;
                    return;
                }
                if (st == 1) {
                    ok = read_field_text<T, K>(r, out);
                    return;
                }
                // Remembered so that next_element is not called again after it has reported the
                // end; the remaining fields go straight to settle_unreached.
                ended = true;
            }
            if (!settle_unreached<T, K>(out, name, message)) ok = r.data_error(std::move(message));
        };
        (one(std::integral_constant<std::size_t, I>{}), ...);
        return ok;
    }(std::make_index_sequence<RecordInfo<T>::count>{});
}

template <typename T>
bool read_record_text(TextReader& r, T& out, RecordName name) {
    // A record may be written as an object or as an array of its fields in declaration order.
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    bool ok;
    if (c == '[') {
        // enter comes before the bracket is eaten, and a refusal returns at once; leave is owed
        // only after enter has succeeded.
        if (!r.enter()) return false;
        r.eat();
        ok = record_array_text(r, out, name);
        r.leave();
        if (ok) {
            ok = r.end_array();
        } else {
            // After a failure the rest of the array is handled by its own call, whose outcome is
            // not looked at: the fault already recorded is the one to report.
            r.end_array_after_failure();
        }
    } else if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        ok = record_object_text(r, out);
        r.leave();
        if (ok) {
            ok = r.end_object();
        } else {
            r.end_object_after_failure();
        }
    } else {
        return r.invalid_type_here(record_expecting(name.enum_name, name.name));
    }
    // Runs after the container has been closed, so a fault found inside without a position gets
    // the one where the container stops.
    if (!ok) r.fix_position();
    return ok;
}

template <typename T>
bool read_record_value(ValueReader& r, Value& v, T& out, RecordName name, bool object_only = false) {
    using Info = RecordInfo<T>;
    // With object_only an array skips this branch and ends in the type fault at the bottom.
    if (auto* a = v.as_array(); a != nullptr && !object_only) {
        const std::size_t len = a->size();
        std::size_t consumed = 0;
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool good = true;
            [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
                if (!good) return;
                // `consumed` follows K while elements remain; once they run out, each later field
                // has to settle for its default.
                if (consumed < len) {
                    good = read_field_value<T, K>(r, (*a)[consumed], out);
                    ++consumed;
                    return;
                }
                good = settle_unreached<T, K>(out, name, r.message);
            };
            (one(std::integral_constant<std::size_t, I>{}), ...);
            return good;
        }(std::make_index_sequence<Info::count>{});
        if (!ok) return false;
        // Surplus elements are found only after every field has been read, so a bad element is
        // reported before a bad length. Four elements for three fields give length 4, and in
        // buffered mode the expectation is worded from the 3 consumed.
        if (consumed < len) {
            return r.fail(invalid_length(len, r.buffered ? elements_in_sequence(consumed) : "fewer elements in array"));
        }
        return true;
    }
    if (auto* o = v.as_object()) {
        std::uint64_t seen = 0;
        std::size_t hint = 0;
        // Entries of a buffered object can repeat a key, so duplicates are checked here just as on
        // the text path.
        for (auto& entry : ObjectAccess::entries(*o)) {
            std::size_t i = Info::find(entry.first, hint);
            if (i < Info::count) {
                if ((seen >> i) & 1u) return r.fail(duplicate_field(Info::keys[i]));
                seen |= std::uint64_t{1} << i;
                hint = i + 1;
                // Values are moved out of the entry, which leaves the source object hollow even
                // when a later key fails.
                if (!value_field_readers<T>[i](r, entry.second, out)) return false;
            } else if (Info::decl.refuse_unknown) {
                return r.fail(unknown_field(entry.first, Info::keys));
            }
        }
        // Missing fields write their message directly into the reader, so no further call to fail
        // is needed.
        return settle_all_absent(seen, out, r.message);
    }
    return r.fail(invalid_type(describe_value(v), record_expecting(name.enum_name, name.name)));
}

// ---- unit enums ------------------------------------------------------------------------------

// The name of an enum variant given as an object key: the key must be a string.
inline bool read_variant_key_text(TextReader& r, std::string_view& name) {
    int c = r.peek_ws();
    if (c == '"') return r.parse_key(name);
    // An empty object names no variant. It is reported as a missing value, not as a key of the
    // wrong type.
    if (c == '}') return r.peek_syntax_error(Syntax::ExpectedValue);
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    return r.peek_syntax_error(Syntax::KeyMustBeString);
}

// The null under the single key of an enum's object form.
inline bool read_unit_text(TextReader& r) {
    // Null is the only content a unit variant takes from text; the empty object is accepted only
    // from buffered values.
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    if (c == 'n') {
        r.eat();
        return r.parse_ident("ull");
    }
    return r.invalid_type_here("unit");
}

// After the single entry of an enum's object form only the closing brace may follow.
inline bool close_single_key_object(TextReader& r) {
    // Anything but the brace fails, so an object naming two variants is refused even when both
    // names are valid.
    int c = r.peek_ws();
    if (c == '}') {
        r.eat();
        return true;
    }
    // Like every syntax error, a second entry counts its offending byte, the comma, as read.
    if (c < 0) return r.syntax_error(Syntax::EofObject);
    return r.peek_syntax_error(Syntax::ExpectedValue);
}

template <typename E>
bool read_unit_enum_text(TextReader& r, E& out) {
    using Info = EnumInfo<E>;
    // Accepts the bare name or an object of the form {"Name":null}. Any other start is a syntax
    // fault, where most readers here report a wrong type.
    int c = r.peek_ws();
    if (c == '"') {
        std::string_view name;
        if (!r.parse_key(name)) return false;
        // find has already stored the enumerator, so nothing is left to do.
        if (Info::find(name, out)) return true;
        r.data_error(unknown_variant(name, Info::names));
        r.fix_position();
        return false;
    }
    if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        std::string_view name;
        if (!read_variant_key_text(r, name)) return false;
        // The name is judged before the colon is read, so the fault is placed right behind the
        // name.
        if (!Info::find(name, out)) {
            r.data_error(unknown_variant(name, Info::names));
            r.fix_position();
            return false;
        }
        if (!r.object_colon() || !read_unit_text(r)) return false;
        r.leave();
        return close_single_key_object(r);
    }
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    return r.peek_syntax_error(Syntax::ExpectedValue);
}

// The content under an enum's single key must be null (or, buffered, an empty object).
inline bool read_unit_value(ValueReader& r, const Value& v) {
    if (v.is_null()) return true;
    if (r.buffered) {
        if (const auto* o = v.as_object(); o != nullptr && o->empty()) return true;
    }
    return r.fail(invalid_type(describe_value(v), "unit"));
}

template <typename E>
bool read_unit_enum_value(ValueReader& r, Value& v, E& out) {
    using Info = EnumInfo<E>;
    // A string is looked up directly; an object must consist of one name with unit content.
    if (const auto* s = v.as_string()) {
        if (Info::find(*s, out)) return true;
        return r.fail(unknown_variant(*s, Info::names));
    }
    if (auto* o = v.as_object()) {
        // Checked first, because the line below dereferences begin(), which an empty object would
        // not allow.
        if (o->size() != 1) return r.fail(invalid_value("map", "map with a single key"));
        auto& entry = *ObjectAccess::entries(*o).begin();
        if (!Info::find(entry.first, out)) return r.fail(unknown_variant(entry.first, Info::names));
        return read_unit_value(r, entry.second);
    }
    return r.fail(invalid_type(describe_value(v), "string or map"));
}

// ---- variants tagged on "kind" ---------------------------------------------------------------

template <typename T, std::size_t I>
bool read_tagged_alternative(ValueReader& r, Value& content, T& out) {
    using Info = TaggedInfo<T>;
    using A = std::variant_alternative_t<I, typename Info::Base>;
    // The alternative is built first and filled in place, so after a failure `out` already holds
    // this alternative, perhaps half read.
    auto& alt = out.template emplace<I>();
    return read_record_value<A>(r, content, alt,
                                RecordName{Info::decl.name, std::get<I>(Info::decl.alternatives).variant_name});
}

template <typename T>
bool read_tagged_content(ValueReader& r, Value& content, std::size_t tag, T& out) {
    // Turns the run-time tag into the compile-time index that emplace needs. A match yields true
    // whether or not the read succeeded, which ends the fold; the outcome travels separately in
    // `ok`. A tag equal to count matches nothing and gives false.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool ok = false;
        (void)((tag == I ? (ok = read_tagged_alternative<T, I>(r, content, out), true) : false) || ...);
        return ok;
    }(std::make_index_sequence<TaggedInfo<T>::count>{});
}

template <typename T>
bool read_tag_text(TextReader& r, std::size_t& tag) {
    using Info = TaggedInfo<T>;
    // In text the tag must be a string; an index is understood only in buffered values.
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    if (c != '"') return r.invalid_type_here("variant identifier");
    std::string_view name;
    if (!r.parse_key(name)) return false;
    // On an unknown name `tag` becomes count, the same value the callers use for a tag not yet
    // seen.
    tag = Info::find(name);
    if (tag < Info::count) return true;
    r.data_error(unknown_variant(name, Info::tags));
    r.fix_position();
    return false;
}

template <typename T>
bool read_tag_value(ValueReader& r, const Value& v, std::size_t& tag) {
    using Info = TaggedInfo<T>;
    if (const auto* s = v.as_string()) {
        tag = Info::find(*s);
        if (tag < Info::count) return true;
        return r.fail(unknown_variant(*s, Info::tags));
    }
    // Buffered entries may also name the variant by its index.
    if (const auto* u = v.as_u64(); u != nullptr && r.buffered) {
        // With 3 alternatives, 2 names the last one and 3 is refused.
        if (*u < Info::count) {
            tag = static_cast<std::size_t>(*u);
            return true;
        }
        return r.fail(invalid_value(describe_u64(*u), "variant index 0 <= i < " + std::to_string(Info::count)));
    }
    return r.fail(invalid_type(describe_value(v), "variant identifier"));
}

// The object form with its tag first, as the agent and the control plane write it: the tag
// says which record the rest of the keys belong to, so they are read straight into it. The
// buffered read gives the same record wherever this one succeeds (a key it would refuse,
// such as the tag given twice, fails here as well); where this one fails, the reader is back
// at the opening brace and the buffered read gives the faults and their positions.
template <typename T>
bool read_tagged_object_leading_tag_text(TextReader& r, T& out) {
    using Info = TaggedInfo<T>;
    const std::string_view tag_key = Info::decl.tag_key;
    // Marks the place to return to. The attempt is speculative: a fault met inside it is not
    // final, since the caller then reads the same object the buffered way.
    const TextReader::Attempt attempt = r.begin_attempt();
    bool ok = r.enter();
    if (ok) {
        r.eat();
        bool first = true;
        std::string_view key;
        std::size_t tag = Info::count;
        // The chain stops at the first thing out of line: an empty object, a first key other than
        // the tag, or an unknown tag. Each of these falls back to the buffered read.
        ok = r.next_key(first) > 0 && r.parse_key(key) && key == tag_key && r.object_colon() &&
             read_tag_text<T>(r, tag);
        if (ok) {
            ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
                // `first` is false because the tag's entry has been read and a separator must come
                // before the next key. Passing the tag key as refused makes a second tag fail.
                bool good = false;
                (void)((tag == I ? (good = record_object_text(r, out.template emplace<I>(), false, &tag_key), true)
                                 : false) ||
                       ...);
                return good;
            }(std::make_index_sequence<Info::count>{});
        }
        // Balances enter on success and failure alike, while the closing brace is read only after
        // success.
        r.leave();
        ok = ok && r.end_object();
    }
    // On failure `out` may hold a half-filled alternative. A buffered read that gets as far as the
    // content emplaces a new one over it.
    return r.end_attempt(attempt, ok);
}

template <typename T>
bool read_tagged_text(TextReader& r, T& out) {
    using Info = TaggedInfo<T>;
    const std::string_view tag_key = Info::decl.tag_key;
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    // A failed attempt is no error yet; control simply goes on to the buffered read below.
    if (c == '{' && read_tagged_object_leading_tag_text(r, out)) return true;
    // count stands for "no tag yet". A tag that was read correctly is always below it, so no
    // separate flag is needed.
    std::size_t tag = Info::count;
    Value content;
    bool ok = true;
    // The array form puts the tag first and the fields after it: ["X",1,2] selects X and leaves
    // [1,2] as its content, which is read as the array form of a record.
    if (c == '[') {
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        int st = r.next_element(first);
        if (st < 0) {
            ok = false;
        } else if (st == 0) {
            // An empty array has no tag, which is reported like an object without the tag key.
            ok = r.data_error(missing_field(tag_key));
        } else {
            ok = read_tag_text<T>(r, tag);
            Value::Array rest;
            while (ok) {
                st = r.next_element(first);
                if (st < 0) ok = false;
                if (st <= 0) break;
                // The slot is added first so that the element is parsed directly into it.
                rest.emplace_back();
                ok = r.parse_value(rest.back(), true);
            }
            content = Value(std::move(rest));
        }
        r.leave();
        if (ok) {
            ok = r.end_array();
        } else {
            r.end_array_after_failure();
        }
    } else if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        Object::Entries entries;
        // A variant's content is a handful of keys: room for them at once, not grown step by step.
        entries.reserve(8);
        for (;;) {
            int st = r.next_key(first);
            if (st < 0) {
                ok = false;
                break;
            }
            if (st == 0) break;
            std::string_view key;
            if (!r.parse_key(key)) {
                ok = false;
                break;
            }
            // The tag may stand anywhere among the keys, which is why the others are held back
            // until the object ends.
            if (key == tag_key) {
                if (tag < Info::count) {
                    ok = r.data_error(duplicate_field(tag_key));
                    break;
                }
                // An unknown tag ends the read here, so the keys after it are not examined for
                // faults.
                if (!r.object_colon() || !read_tag_text<T>(r, tag)) {
                    ok = false;
                    break;
                }
            } else {
                // The entry owns a copy of its key, made before the reader moves on to the colon
                // and the value.
                entries.emplace_back(std::string(key), Value());
                if (!r.object_colon() || !r.parse_value(entries.back().second, true)) {
                    ok = false;
                    break;
                }
            }
        }
        // Only the end of the object proves that the tag is missing. The fault is set before
        // closing so that the failure branch below handles it.
        if (ok && tag == Info::count) ok = r.data_error(missing_field(tag_key));
        r.leave();
        if (ok) {
            ok = r.end_object();
        } else {
            r.end_object_after_failure();
        }
        content = Value(ObjectAccess::make(std::move(entries), false));
    } else {
        return r.invalid_type_here(std::string("internally tagged enum ") + std::string(Info::decl.name));
    }
    // Covers faults of syntax and of the tag. Those of the content arise later and are recorded
    // without this call.
    if (!ok) {
        r.fix_position();
        return false;
    }
    // The variant is read from the buffered entries; its faults carry no position of their
    // own and take the one where the enclosing container stops.
    ValueReader vr{true, {}};
    if (!read_tagged_content(vr, content, tag, out)) return r.data_error(std::move(vr.message));
    return true;
}

template <typename T>
bool read_tagged_value(ValueReader& r, Value& v, T& out) {
    using Info = TaggedInfo<T>;
    const std::string_view tag_key = Info::decl.tag_key;
    std::size_t tag = Info::count;
    Value content;
    // The value counterpart of the buffered read: it separates the tag from the rest, then reads
    // the rest as the chosen record.
    if (auto* o = v.as_object()) {
        Object::Entries rest;
        rest.reserve(o->size());
        for (auto& entry : ObjectAccess::entries(*o)) {
            if (entry.first == tag_key) {
                if (tag < Info::count) return r.fail(duplicate_field(tag_key));
                if (!read_tag_value<T>(r, entry.second, tag)) return false;
            } else {
                // Moves the entry out of the caller's object, so `v` cannot be read again after
                // this, even if the tag turns out to be missing.
                rest.push_back(std::move(entry));
            }
        }
        if (tag == Info::count) return r.fail(missing_field(tag_key));
        content = Value(ObjectAccess::make(std::move(rest), false));
    } else if (auto* a = v.as_array()) {
        if (a->empty()) return r.fail(missing_field(tag_key));
        if (!read_tag_value<T>(r, a->front(), tag)) return false;
        // Skipping the first element is allowed because an empty array was refused above.
        Value::Array rest(std::make_move_iterator(a->begin() + 1), std::make_move_iterator(a->end()));
        content = Value(std::move(rest));
    } else {
        return r.fail(invalid_type(describe_value(v), std::string("internally tagged enum ") + std::string(Info::decl.name)));
    }
    // The content is read as buffered even when the outer reader is not, so inside it an index may
    // name a nested variant.
    ValueReader vr{true, {}};
    // The inner reader is local, so its message is moved to the outer one before it goes away.
    if (!read_tagged_content(vr, content, tag, out)) return r.fail(std::move(vr.message));
    return true;
}

// ---- untagged records ------------------------------------------------------------------------

template <typename T, std::size_t I>
bool read_untagged_shape(ValueReader& r, Value& content, T& out) {
    using Info = UntaggedInfo<T>;
    using A = std::variant_alternative_t<I, typename Info::Base>;
    // Reads into a local first, so a shape that does not fit leaves `out` untouched for the next
    // one.
    A alt{};
    bool ok;
    // The setting can only be honoured for plain records, whose reader takes the flag. Other
    // shapes go through the general reader, whatever their declaration says.
    if constexpr (Info::template object_only<I>() && DeclaredRecord<A>) {
        ok = read_record_value<A>(r, content, alt, RecordName{Info::decl.name, decl_of<A>.name}, true);
    } else {
        ok = read_value(r, content, alt);
    }
    if (ok) out.template emplace<I>(std::move(alt));
    return ok;
}

// Tries the shapes in order on buffered content; the faults of the shapes that fail are
// dropped.
template <typename T>
bool read_untagged_content(Value& content, T& out) {
    using Info = UntaggedInfo<T>;
    // The first shape that reads wins, so order matters: a record that ignores unknown keys and
    // requires few will hide a more specific shape listed after it.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        [[maybe_unused]] auto one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
            // A new reader for each shape, so the message of one failed shape never reaches the
            // next.
            ValueReader vr{true, {}};
            if constexpr (K + 1 == Info::count) {
                return read_untagged_shape<T, K>(vr, content, out);
            } else {
                // Reading moves parts out of the content, so each shape but the last works on a
                // copy; the last may use up the original. Three shapes cost at most two copies.
                Value copy = content;
                return read_untagged_shape<T, K>(vr, copy, out);
            }
        };
        return (one(std::integral_constant<std::size_t, I>{}) || ...);
    }(std::make_index_sequence<UntaggedInfo<T>::count>{});
}

// ---- externally tagged enums -----------------------------------------------------------------

inline std::string bare_variant_fault(VariantForm form) {
    // For a bare name whose variant needs content: the string "SetServing" is reported as a unit
    // variant where a struct variant was expected. Callers rule out the Unit form first.
    return invalid_type("unit variant", form == VariantForm::Newtype ? "newtype variant" : "struct variant");
}

template <typename T, std::size_t I>
bool read_external_content_text(TextReader& r, T& out) {
    using Info = ExternalInfo<T>;
    using A = std::variant_alternative_t<I, typename Info::Base>;
    auto& alt = out.template emplace<I>();
    // The form is a constant for each I, so only the matching reader is compiled for the
    // alternative; an empty unit struct needs no JSON form of its own.
    constexpr VariantForm form = std::get<I>(Info::decl.alternatives).form;
    if constexpr (form == VariantForm::Unit) {
        return read_unit_text(r);
    } else if constexpr (form == VariantForm::Newtype) {
        return read_text(r, alt);
    } else {
        // The messages use the variant's declared name, not the name in the record's own
        // declaration.
        return read_record_text<A>(r, alt, RecordName{Info::decl.name, Info::names[I]});
    }
}

template <typename T, std::size_t I>
bool read_external_content_value(ValueReader& r, Value& v, T& out) {
    using Info = ExternalInfo<T>;
    using A = std::variant_alternative_t<I, typename Info::Base>;
    auto& alt = out.template emplace<I>();
    constexpr VariantForm form = std::get<I>(Info::decl.alternatives).form;
    if constexpr (form == VariantForm::Unit) {
        return read_unit_value(r, v);
    } else if constexpr (form == VariantForm::Newtype) {
        return read_value(r, v, alt);
    } else {
        // Tested before the record reader is called, so that the fault says "struct variant"
        // instead of the text a record would expect.
        if (!v.is_array() && !v.is_object()) return r.fail(invalid_type(describe_value(v), "struct variant"));
        return read_record_value<A>(r, v, alt, RecordName{Info::decl.name, Info::names[I]});
    }
}

template <typename T>
bool read_external_text(TextReader& r, T& out) {
    using Info = ExternalInfo<T>;
    // Two forms are read: a bare string for unit variants, such as "Reload", and an object with
    // one key for any variant, such as {"SetServing":{"pipeline_id":"a","serve":true}}.
    int c = r.peek_ws();
    if (c == '"') {
        std::string_view name;
        if (!r.parse_key(name)) return false;
        std::size_t i = Info::find(name);
        if (i == Info::count) {
            r.data_error(unknown_variant(name, Info::names));
            r.fix_position();
            return false;
        }
        // The name is known but lacks its content. Unlike an unknown name, this fault gets no
        // position here.
        if (Info::forms[i] != VariantForm::Unit) return r.data_error(bare_variant_fault(Info::forms[i]));
        // Builds the alternative with that index. It carries no content, so nothing is left to
        // read.
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((i == I ? (out.template emplace<I>(), true) : false) || ...);
            return true;
        }(std::make_index_sequence<Info::count>{});
    }
    if (c == '{') {
        if (!r.enter()) return false;
        r.eat();
        std::string_view name;
        if (!read_variant_key_text(r, name)) return false;
        std::size_t i = Info::find(name);
        if (i == Info::count) {
            r.data_error(unknown_variant(name, Info::names));
            r.fix_position();
            return false;
        }
        if (!r.object_colon()) return false;
        // Picks the reader by index in the way read_tagged_content does, with the outcome kept
        // apart from the match.
        bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool good = false;
            (void)((i == I ? (good = read_external_content_text<T, I>(r, out), true) : false) || ...);
            return good;
        }(std::make_index_sequence<Info::count>{});
        if (!ok) return false;
        // The variant's content is complete, so the depth is given back before the closing brace
        // is checked.
        r.leave();
        return close_single_key_object(r);
    }
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    return r.peek_syntax_error(Syntax::ExpectedValue);
}

template <typename T>
bool read_external_value(ValueReader& r, Value& v, T& out) {
    using Info = ExternalInfo<T>;
    // Follows the text form step by step, with faults as messages only.
    if (const auto* s = v.as_string()) {
        std::size_t i = Info::find(*s);
        if (i == Info::count) return r.fail(unknown_variant(*s, Info::names));
        if (Info::forms[i] != VariantForm::Unit) return r.fail(bare_variant_fault(Info::forms[i]));
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            (void)((i == I ? (out.template emplace<I>(), true) : false) || ...);
            return true;
        }(std::make_index_sequence<Info::count>{});
    }
    if (auto* o = v.as_object()) {
        // Exactly one entry is required, both for the meaning and because the next line
        // dereferences begin().
        if (o->size() != 1) return r.fail(invalid_value("map", "map with a single key"));
        auto& entry = *ObjectAccess::entries(*o).begin();
        std::size_t i = Info::find(entry.first);
        if (i == Info::count) return r.fail(unknown_variant(entry.first, Info::names));
        // The entry's value is handed over as mutable, so the variant's content may be moved out
        // of it.
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            bool good = false;
            (void)((i == I ? (good = read_external_content_value<T, I>(r, entry.second, out), true) : false) || ...);
            return good;
        }(std::make_index_sequence<Info::count>{});
    }
    return r.fail(invalid_type(describe_value(v), "string or map"));
}

// ---- dispatch --------------------------------------------------------------------------------

// One reader per kind of type; read_text below picks the one that fits.

inline bool read_string_text(TextReader& r, std::string& out) {
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    if (c != '"') return r.invalid_type_here("a string");
    // parse_key reads any JSON string, not only object keys. It yields a view, so the text is
    // copied into `out`.
    std::string_view s;
    if (!r.parse_key(s)) return false;
    out.assign(s.data(), s.size());
    return true;
}

inline bool read_bool_text(TextReader& r, bool& out) {
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    if (c == 't') {
        r.eat();
        // Set before the rest of the word is checked, so a misspelt "trux" fails with `out`
        // already changed.
        out = true;
        return r.parse_ident("rue");
    }
    if (c == 'f') {
        r.eat();
        out = false;
        return r.parse_ident("alse");
    }
    return r.invalid_type_here("a boolean");
}

template <typename T>
bool read_floating_text(TextReader& r, T& out) {
    // Integers are accepted as well: 3 reads as 3.0. A float is first formed as a double and then
    // narrowed.
    Number n;
    if (!read_number_text(r, n, std::is_same_v<T, double> ? "f64" : "f32")) return false;
    const double d = number_as_f64(n);
    if constexpr (std::is_same_v<T, double>) {
        out = d;
    } else {
        out = narrow_to_f32(d);
    }
    return true;
}

template <typename T>
bool read_optional_text(TextReader& r, std::optional<T>& out) {
    // Null is tested before the inner type is consulted, so with nested optionals it empties the
    // outermost one.
    int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    if (c == 'n') {
        r.eat();
        out.reset();
        return r.parse_ident("ull");
    }
    // The inner value is created first and read in place; after a failure the optional holds a
    // partial value, not none.
    return read_text(r, out.emplace());
}

// An array or object whose elements `body` reads, given its opening bracket and what a value
// of another type is reported as not being; a failure inside leaves the reader at the
// value's end, where the error's position is taken.
template <typename Body>
bool read_container_text(TextReader& r, char open, std::string_view expecting, Body body) {
    const int c = r.peek_ws();
    if (c < 0) return r.peek_syntax_error(Syntax::EofValue);
    if (c != open) return r.invalid_type_here(expecting);
    const bool is_array = open == '[';
    if (!r.enter()) return false;
    r.eat();
    // `body` consumes the elements but not the closing bracket, and returns true only once it has
    // reached the end or read all it wants.
    bool ok = body();
    r.leave();
    if (ok) {
        ok = is_array ? r.end_array() : r.end_object();
    } else if (is_array) {
        r.end_array_after_failure();
    } else {
        r.end_object_after_failure();
    }
    // Also reached when the closing itself fails, for instance on elements that `body` did not
    // take.
    if (!ok) r.fix_position();
    return ok;
}

template <typename V>
bool read_sequence_text(TextReader& r, V& out) {
    return read_container_text(r, '[', "a sequence", [&] {
        // Earlier contents are replaced, not added to. After a failure the vector holds the
        // elements read so far, the last one perhaps incomplete.
        out.clear();
        bool first = true;
        for (;;) {
            const int st = r.next_element(first);
            // Ends both ways: 0 is the closing bracket and counts as success, a negative result is
            // a fault.
            if (st <= 0) return st == 0;
            out.emplace_back();
            if (!read_text(r, out.back())) return false;
        }
    });
}

template <typename T, std::size_t N>
bool read_fixed_array_text(TextReader& r, std::array<T, N>& out) {
    return read_container_text(r, '[', array_of_length(N), [&] {
        bool first = true;
        for (std::size_t i = 0; i < N; ++i) {
            const int st = r.next_element(first);
            if (st < 0) return false;
            // Too short: two elements for an array of 3 stop at i = 2 and report length 2.
            // Elements past the last one are left for end_array.
            if (st == 0) return r.data_error(invalid_length(i, array_of_length(N)));
            // Reset first, so that defaulted members inside the element do not keep values from an
            // earlier read.
            out[i] = {};
            if (!read_text(r, out[i])) return false;
        }
        return true;
    });
}

template <typename M>
bool read_string_map_text(TextReader& r, M& out) {
    return read_container_text(r, '{', "a map", [&] {
        out.clear();
        bool first = true;
        for (;;) {
            const int st = r.next_key(first);
            if (st <= 0) return st == 0;
            std::string_view k;
            if (!r.parse_key(k) || !r.object_colon()) return false;
            // A repeated key is no fault here, unlike in a record. The slot is reset and read
            // again, so {"a":1,"a":2} leaves 2 with nothing of the first value mixed in.
            auto& slot = out[std::string(k)];
            slot = typename M::mapped_type{};
            if (!read_text(r, slot)) return false;
        }
    });
}

// A declared type, by the kind of its declaration.
template <typename T, typename D, typename... F>
bool read_declared_text(TextReader& r, T& out, const RecordDecl<D, F...>& decl) {
    // The empty enum name marks a plain record in fault messages.
    return read_record_text(r, out, RecordName{{}, decl.name});
}
template <typename T, typename E, std::size_t N>
bool read_declared_text(TextReader& r, T& out, const UnitEnumDecl<E, N>&) {
    return read_unit_enum_text(r, out);
}
template <typename T, typename D, typename... A>
bool read_declared_text(TextReader& r, T& out, const TaggedDecl<D, A...>&) {
    return read_tagged_text(r, out);
}
template <typename T, typename D, typename... A>
bool read_declared_text(TextReader& r, T& out, const UntaggedDecl<D, A...>& decl) {
    // The whole value is parsed before any shape is tried, so a syntax fault keeps its own message
    // and position. Only a mismatch with every shape gives the general one.
    Value content;
    if (!r.parse_value(content, true)) return false;
    if (read_untagged_content(content, out)) return true;
    return r.data_error(untagged_mismatch(decl.name));
}
template <typename T, typename D, typename... A>
bool read_declared_text(TextReader& r, T& out, const ExternalDecl<D, A...>&) {
    return read_external_text(r, out);
}
template <typename T, typename D>
bool read_declared_text(TextReader& r, T& out, const ViaValueDecl<D>& decl) {
    Value v;
    // Parsed with false, as for a plain Value, because the declaration's own read function
    // receives it, not a buffered reader.
    if (!r.parse_value(v, false)) return false;
    auto result = decl.read(std::move(v));
    if (!result) return r.data_error(std::move(result.error().message));
    out = std::move(*result);
    return true;
}
template <typename T, typename D, typename Wire>
bool read_declared_text(TextReader& r, T& out, const ConvertedDecl<D, Wire>& decl) {
    // The wire type is read like any other type, so its faults are reported in its terms.
    // from_wire returns the value directly and has no way to refuse it.
    Wire wire{};
    if (!read_text(r, wire)) return false;
    out = decl.from_wire(std::move(wire));
    return true;
}

template <typename T>
bool read_text(TextReader& r, T& out) {
    // The order decides: a Codec overrides everything else, and built-in types come before
    // declarations. A type that fits none of the tests stops the build.
    if constexpr (HasCodec<T>) return Codec<T>::read_text(r, out);
    else if constexpr (std::is_same_v<T, std::string>) return read_string_text(r, out);
    else if constexpr (std::is_same_v<T, bool>) return read_bool_text(r, out);
    else if constexpr (Integer<T>) return read_integer_text(r, out, integer_name<T>());
    else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) return read_floating_text(r, out);
    else if constexpr (is_optional<T>::value) return read_optional_text(r, out);
    else if constexpr (is_vector<T>::value) return read_sequence_text(r, out);
    else if constexpr (is_std_array<T>::value) return read_fixed_array_text(r, out);
    else if constexpr (is_string_map<T>::value) return read_string_map_text(r, out);
    else if constexpr (std::is_same_v<T, Value>) return r.parse_value(out, false);
    else if constexpr (Declared<T>) return read_declared_text(r, out, decl_of<T>);
    else static_assert(dependent_false<T>, "this type has no JSON form: declare it with json_declare");
}

template <typename T>
bool read_value(ValueReader& r, Value& v, T& out) {
    // Tests the types in the same order as read_text, so a type takes the same JSON form on both
    // paths. A kind added to one has to be added to the other.
    if constexpr (HasCodec<T>) {
        return Codec<T>::read_value(r, v, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        auto* s = v.as_string();
        if (s == nullptr) return r.fail(invalid_type(describe_value(v), "a string"));
        // Moved rather than copied, so the source string is left unspecified.
        out = std::move(*s);
        return true;
    } else if constexpr (std::is_same_v<T, bool>) {
        const auto* b = v.as_bool();
        if (b == nullptr) return r.fail(invalid_type(describe_value(v), "a boolean"));
        out = *b;
        return true;
    } else if constexpr (Integer<T>) {
        return read_integer_value(r, v, out, integer_name<T>());
    } else if constexpr (std::is_same_v<T, double> || std::is_same_v<T, float>) {
        double d = 0;
        if (!v.to_f64(d)) return r.fail(invalid_type(describe_value(v), std::is_same_v<T, double> ? "f64" : "f32"));
        if constexpr (std::is_same_v<T, double>) {
            out = d;
        } else {
            out = narrow_to_f32(d);
        }
        return true;
    } else if constexpr (is_optional<T>::value) {
        if (v.is_null()) {
            out.reset();
            return true;
        }
        return read_value(r, v, out.emplace());
    } else if constexpr (is_vector<T>::value) {
        auto* a = v.as_array();
        if (a == nullptr) return r.fail(invalid_type(describe_value(v), "a sequence"));
        out.clear();
        // The length is known here, unlike in text, so the vector need not regrow.
        out.reserve(a->size());
        for (auto& item : *a) {
            out.emplace_back();
            if (!read_value(r, item, out.back())) return false;
        }
        return true;
    } else if constexpr (is_std_array<T>::value) {
        constexpr std::size_t n = std::tuple_size_v<T>;
        auto* a = v.as_array();
        if (a == nullptr) return r.fail(invalid_type(describe_value(v), array_of_length(n)));
        for (std::size_t i = 0; i < n; ++i) {
            // The same report as from text: the index at which the elements ran out is the length
            // found.
            if (i >= a->size()) return r.fail(invalid_length(i, array_of_length(n)));
            out[i] = {};
            if (!read_value(r, (*a)[i], out[i])) return false;
        }
        // No closing bracket catches surplus elements here, so the length is compared outright
        // once the n elements have been read.
        if (a->size() > n) {
            return r.fail(invalid_length(a->size(), r.buffered ? elements_in_sequence(n) : "fewer elements in array"));
        }
        return true;
    } else if constexpr (is_string_map<T>::value) {
        auto* o = v.as_object();
        if (o == nullptr) return r.fail(invalid_type(describe_value(v), "a map"));
        out.clear();
        for (auto& entry : ObjectAccess::entries(*o)) {
            // With buffered entries a key can occur twice; as on the text path, the later value
            // wins.
            auto& slot = out[entry.first];
            slot = typename T::mapped_type{};
            if (!read_value(r, entry.second, slot)) return false;
        }
        return true;
    } else if constexpr (std::is_same_v<T, Value>) {
        // A buffered value may still hold repeated keys in text order, so it is normalised before
        // it is handed out as an ordinary Value.
        if (r.buffered) normalise_value(v);
        out = std::move(v);
        return true;
    } else if constexpr (decl_kind<T>() == 1) {
        return read_record_value(r, v, out, RecordName{{}, decl_of<T>.name});
    } else if constexpr (decl_kind<T>() == 2) {
        return read_unit_enum_value(r, v, out);
    } else if constexpr (decl_kind<T>() == 3) {
        return read_tagged_value(r, v, out);
    } else if constexpr (decl_kind<T>() == 4) {
        // The shapes are always tried in buffered mode, whatever the mode of `r`, and the last one
        // may consume `v` itself.
        if (read_untagged_content(v, out)) return true;
        return r.fail(untagged_mismatch(decl_of<T>.name));
    } else if constexpr (decl_kind<T>() == 5) {
        return read_external_value(r, v, out);
    } else if constexpr (decl_kind<T>() == 6) {
        // Normalised for the same reason as a plain Value: the declaration's read function is
        // outside the engine and is given the ordinary form.
        if (r.buffered) normalise_value(v);
        auto result = decl_of<T>.read(std::move(v));
        if (!result) return r.fail(std::move(result.error().message));
        out = std::move(*result);
        return true;
    } else if constexpr (decl_kind<T>() == 7) {
        // Starts from an empty wire value and touches `out` only after that has been read in full.
        typename std::remove_cvref_t<decltype(decl_of<T>)>::WireType wire{};
        if (!read_value(r, v, wire)) return false;
        out = decl_of<T>.from_wire(std::move(wire));
        return true;
    } else {
        static_assert(dependent_false<T>, "this type has no JSON form: declare it with json_declare");
        return false;
    }
}

}  // namespace qelt_core::json::detail
