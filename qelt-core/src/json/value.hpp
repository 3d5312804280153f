#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "json/items.hpp"
#include "json/string.hpp"

namespace qelt_core::json {

class Value;
// A value holds its text or its elements apart or in its own bytes, never a pointer into
// itself, and a moved-from value is null: its bytes move it.
template <>
struct relocatable_by_bytes<Value> : std::true_type {};
template <>
struct relocatable_by_bytes<std::pair<String, Value>> : std::true_type {};

// A JSON object as the agent holds it: each key once, in ascending byte order of the keys,
// so that every object is written and compared the same way whatever order it arrived in.
class Object {
public:
    using Entry = std::pair<String, Value>;
    using Entries = Items<Entry>;
    using iterator = Entries::iterator;
    using const_iterator = Entries::const_iterator;

    Object() = default;
    Object(std::initializer_list<Entry> entries);

    Value* find(std::string_view key);
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value under `key`, inserted as null when absent.
    Value& operator[](std::string_view key);
    // Replaces the value of an existing key; returns true when the key was new.
    bool insert_or_assign(String key, Value value);
    // Removes the key and returns whether it was present.
    bool erase(std::string_view key);
    // Takes the value out of the object (null when absent).
    Value take(std::string_view key);

    // Defined after Value, which the entries hold.
    std::size_t size() const;
    bool empty() const;
    iterator begin();
    iterator end();
    const_iterator begin() const;
    const_iterator end() const;

    bool operator==(const Object& other) const;

private:
    friend struct ObjectAccess;
    Entries entries_;
};

// A parsed JSON value. Numbers keep the form they were read in: a non-negative integer
// that fits is unsigned, a negative one that fits is signed, every other number a double.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
    using Array = Items<Value>;
    using Object = json::Object;
    using String = json::String;

    Value() noexcept {}
    Value(std::nullptr_t) noexcept {}
    Value(bool b) noexcept : kind_(Kind::Bool), b_(b) {}
    // Integers are held unsigned when they are not negative, as the reader would hold them.
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) noexcept {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                kind_ = Kind::I64;
                i_ = static_cast<std::int64_t>(i);
                return;
            }
        }
        kind_ = Kind::U64;
        u_ = static_cast<std::uint64_t>(i);
    }
    Value(double d) noexcept : kind_(Kind::F64), f_(d) {}
    Value(float f) noexcept : kind_(Kind::F64), f_(static_cast<double>(f)) {}
    Value(const std::string& s) : kind_(Kind::String), s_(std::string_view(s)) {}
    Value(std::string_view s) : kind_(Kind::String), s_(s) {}
    Value(const char* s) : kind_(Kind::String), s_(s) {}
    Value(json::String s) noexcept : kind_(Kind::String), s_(std::move(s)) {}
    Value(Array a) noexcept : kind_(Kind::Array), a_(std::move(a)) {}
    Value(json::Object o) noexcept;

    Value(const Value& other) { copy_from(other); }
    Value(Value&& other) noexcept { move_from(other); }
    Value& operator=(const Value& other) {
        if (this != &other) {
            Value copy(other);
            release();
            move_from(copy);
        }
        return *this;
    }
    Value& operator=(Value&& other) noexcept {
        if (this != &other) {
            release();
            move_from(other);
        }
        return *this;
    }
    ~Value() { release(); }

    Kind kind() const { return kind_; }
    bool is_null() const { return kind_ == Kind::Null; }
    bool is_bool() const { return kind_ == Kind::Bool; }
    bool is_number() const { return kind_ == Kind::U64 || kind_ == Kind::I64 || kind_ == Kind::F64; }
    bool is_string() const { return kind_ == Kind::String; }
    bool is_array() const { return kind_ == Kind::Array; }
    bool is_object() const { return kind_ == Kind::Object; }

    // Typed access: null (or nullptr) when the value holds another kind.
    const bool* as_bool() const { return kind_ == Kind::Bool ? &b_ : nullptr; }
    const std::uint64_t* as_u64() const { return kind_ == Kind::U64 ? &u_ : nullptr; }
    const std::int64_t* as_i64() const { return kind_ == Kind::I64 ? &i_ : nullptr; }
    const double* as_f64() const { return kind_ == Kind::F64 ? &f_ : nullptr; }
    const json::String* as_string() const { return kind_ == Kind::String ? &s_ : nullptr; }
    json::String* as_string() { return kind_ == Kind::String ? &s_ : nullptr; }
    const Array* as_array() const { return kind_ == Kind::Array ? &a_ : nullptr; }
    Array* as_array() { return kind_ == Kind::Array ? &a_ : nullptr; }
    const json::Object* as_object() const;
    json::Object* as_object();

    // Any number as a double (integers converted); false when the value is not a number.
    bool to_f64(double& out) const;

    // The member `key` of an object (null when this is not an object or has no such key).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // RFC 6901 JSON pointer ("/telemetry/interval_seconds"); null when nothing is there.
    const Value* pointer(std::string_view path) const;

    bool operator==(const Value& other) const;

private:
    // A tagged union rather than a std::variant: a parse moves and destroys every value a few
    // times, and here a move is a copy of the value's words and the moved-from value is null.
    void move_from(Value& other) noexcept;
    void copy_from(const Value& other);
    void release() noexcept {
        if (kind_ >= Kind::String) release_heap();
    }
    void release_heap() noexcept;

    Kind kind_ = Kind::Null;
    union {
        bool b_;
        std::uint64_t u_;
        std::int64_t i_;
        double f_;
        json::String s_;
        Array a_;
        json::Object o_;
    };
};

inline bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }
inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }

inline Value::Value(json::Object o) noexcept : kind_(Kind::Object), o_(std::move(o)) {}
inline const json::Object* Value::as_object() const { return kind_ == Kind::Object ? &o_ : nullptr; }
inline json::Object* Value::as_object() { return kind_ == Kind::Object ? &o_ : nullptr; }

inline void Value::move_from(Value& other) noexcept {
    // Every kind is relocated by its bytes (the text, the vectors and the object hold no
    // pointer into themselves), and the source is left null: one copy of the value's words
    // instead of a move per kind, and nothing for the source's destructor to do.
    std::memcpy(static_cast<void*>(this), static_cast<const void*>(&other), sizeof(Value));
    other.kind_ = Kind::Null;
}

inline void Value::release_heap() noexcept {
    switch (kind_) {
        case Kind::String: s_.~String(); break;
        case Kind::Array: a_.~Array(); break;
        case Kind::Object: o_.~Object(); break;
        default: break;
    }
    kind_ = Kind::Null;
}

}  // namespace qelt_core::json
