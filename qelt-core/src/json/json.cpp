/*
 * Pulls chosen members out of the text of a JSON object, estimates how long a value's compact text
 * will be, and writes a value as text. Writing has two paths: compact output is appended straight
 * to the writer's string, while any other layout goes through the writer's own calls. The estimate
 * and both writing paths each switch over the kinds of a value. A new kind therefore needs a
 * branch in all three, since without one it counts as 0 bytes and writes nothing.
 */
#include "json/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>

namespace qelt_core::json {

bool read_leading_members(std::string_view text, std::span<const std::string_view> keys, std::span<Value> values) {
    // One bit of `seen` stands for each key, hence the limit of 64. This test comes before the
    // clearing below, so a refused call leaves `values` as they were; a later failure may leave
    // some of them filled.
    if (keys.size() != values.size() || keys.size() > 64) return false;
    for (auto& value : values) value = Value();
    detail::TextReader r(text);
    if (r.peek_ws() != '{' || !r.enter()) return false;
    r.eat();
    std::uint64_t seen = 0;
    std::size_t left = keys.size();
    bool first = true;
    while (left > 0) {
        const int st = r.next_key(first);
        if (st < 0) return false;
        // The object ended before every key was found. That is a success, and the missing keys
        // keep the null set at the start.
        if (st == 0) return true;
        std::string_view key;
        if (!r.parse_key(key)) return false;
        std::size_t i = 0;
        while (i < keys.size() && keys[i] != key) ++i;
        if (!r.object_colon()) return false;
        // With keys "id" and "kind", the text {"kind":1,"x":2,"kind":3,"id":4} reads 1 and sets
        // bit 1, skips "x" and the second "kind", then reads 4 and ends the loop with `left` at 0.
        if (i < keys.size() && ((seen >> i) & 1u) == 0) {
            if (!r.parse_value(values[i], false)) return false;
            seen |= std::uint64_t{1} << i;
            --left;
        } else if (!r.skip_value()) {
            return false;
        }
    }
    return true;
}

// Recursive, one call per nested value. For {"a":[1,true]} the array gives 2 + (20 + 1) + (5 + 1)
// = 29 and the object 2 + 1 + 4 + 29 = 36, against 14 bytes written.
std::size_t compact_size_estimate(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null:
        case Value::Kind::Bool: return 5;
        case Value::Kind::U64:
        case Value::Kind::I64: return 20;
        case Value::Kind::F64: return 24;
        case Value::Kind::String: return v.as_string()->size() + 2;
        case Value::Kind::Array: {
            std::size_t size = 2;
            for (const auto& item : *v.as_array()) size += compact_size_estimate(item) + 1;
            return size;
        }
        case Value::Kind::Object: {
            std::size_t size = 2;
            // The 4 covers the key's two quotes, the colon and a comma.
            for (const auto& [key, item] : *v.as_object()) size += key.size() + 4 + compact_size_estimate(item);
            return size;
        }
    }
    return 0;
}

}  // namespace qelt_core::json

namespace qelt_core::json::detail {

namespace {

// A value in the compact layout needs none of the writer's bookkeeping of separators and
// depth: each container places its own commas.
void append_compact_value(std::string& out, const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: out.append("null", 4); return;
        case Value::Kind::Bool:
            if (*v.as_bool()) {
                out.append("true", 4);
            } else {
                out.append("false", 5);
            }
            return;
        case Value::Kind::U64: {
            // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of
            // room and its error code is not looked at.
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, *v.as_u64());
            out.append(buf, r.ptr);
            return;
        }
        case Value::Kind::I64: {
            char buf[24];
            const auto r = std::to_chars(buf, buf + sizeof buf, *v.as_i64());
            out.append(buf, r.ptr);
            return;
        }
        case Value::Kind::F64:
            // JSON has no form for NaN or the infinities, so they become null and do not read back
            // as numbers.
            if (std::isfinite(*v.as_f64())) {
                append_f64_text(out, *v.as_f64());
            } else {
                out.append("null", 4);
            }
            return;
        case Value::Kind::String: append_escaped(out, *v.as_string()); return;
        case Value::Kind::Array: {
            out += '[';
            bool first = true;
            for (const auto& item : *v.as_array()) {
                if (!first) out += ',';
                first = false;
                append_compact_value(out, item);
            }
            out += ']';
            return;
        }
        case Value::Kind::Object: {
            out += '{';
            bool first = true;
            for (const auto& [key, item] : *v.as_object()) {
                if (!first) out += ',';
                first = false;
                append_escaped(out, key);
                out += ':';
                append_compact_value(out, item);
            }
            out += '}';
            return;
        }
    }
}

}  // namespace

void write_json_value(Writer& w, const Value& v) {
    // The writer's state is the same before and after a whole value, so it may be bypassed.
    if (w.compact()) {
        append_compact_value(w.out(), v);
        return;
    }
    switch (v.kind()) {
        case Value::Kind::Null: w.null(); return;
        case Value::Kind::Bool: w.boolean(*v.as_bool()); return;
        case Value::Kind::U64: w.u64(*v.as_u64()); return;
        case Value::Kind::I64: w.i64(*v.as_i64()); return;
        case Value::Kind::F64: w.f64(*v.as_f64()); return;
        case Value::Kind::String: w.string(*v.as_string()); return;
        case Value::Kind::Array:
            w.begin_array();
            for (const auto& item : *v.as_array()) {
                // Announces each item before it is written, as key() does for the members of an
                // object.
                w.element();
                write_json_value(w, item);
            }
            w.end_array();
            return;
        case Value::Kind::Object:
            w.begin_object();
            for (const auto& [key, item] : *v.as_object()) {
                w.key(key);
                write_json_value(w, item);
            }
            w.end_object();
            return;
    }
}

}  // namespace qelt_core::json::detail
