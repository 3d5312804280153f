#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace qelt_core::json {

class Value;

// A JSON object as the agent holds it: each key once, in ascending byte order of the keys,
// so that every object is written and compared the same way whatever order it arrived in.
class Object {
public:
    using Entry = std::pair<std::string, Value>;
    using iterator = std::vector<Entry>::iterator;
    using const_iterator = std::vector<Entry>::const_iterator;

    Object() = default;
    Object(std::initializer_list<Entry> entries);

    Value* find(std::string_view key);
    const Value* find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != nullptr; }
    // The value under `key`, inserted as null when absent.
    Value& operator[](std::string_view key);
    // Replaces the value of an existing key; returns true when the key was new.
    bool insert_or_assign(std::string key, Value value);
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
    std::vector<Entry> entries_;
};

// A parsed JSON value. Numbers keep the form they were read in: a non-negative integer
// that fits is unsigned, a negative one that fits is signed, every other number a double.
class Value {
public:
    enum class Kind : std::uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };
    using Array = std::vector<Value>;
    using Object = json::Object;

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    // Integers are held unsigned when they are not negative, as the reader would hold them.
    template <typename I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
    Value(I i) {
        if constexpr (std::is_signed_v<I>) {
            if (i < 0) {
                data_ = static_cast<std::int64_t>(i);
                return;
            }
        }
        data_ = static_cast<std::uint64_t>(i);
    }
    Value(double d) : data_(d) {}
    Value(float f) : data_(static_cast<double>(f)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(json::Object o) : data_(std::move(o)) {}

    Kind kind() const { return static_cast<Kind>(data_.index()); }
    bool is_null() const { return kind() == Kind::Null; }
    bool is_bool() const { return kind() == Kind::Bool; }
    bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
    bool is_string() const { return kind() == Kind::String; }
    bool is_array() const { return kind() == Kind::Array; }
    bool is_object() const { return kind() == Kind::Object; }

    // Typed access: null (or nullptr) when the value holds another kind.
    const bool* as_bool() const { return std::get_if<bool>(&data_); }
    const std::uint64_t* as_u64() const { return std::get_if<std::uint64_t>(&data_); }
    const std::int64_t* as_i64() const { return std::get_if<std::int64_t>(&data_); }
    const double* as_f64() const { return std::get_if<double>(&data_); }
    const std::string* as_string() const { return std::get_if<std::string>(&data_); }
    std::string* as_string() { return std::get_if<std::string>(&data_); }
    const Array* as_array() const { return std::get_if<Array>(&data_); }
    Array* as_array() { return std::get_if<Array>(&data_); }
    const json::Object* as_object() const { return std::get_if<json::Object>(&data_); }
    json::Object* as_object() { return std::get_if<json::Object>(&data_); }

    // Any number as a double (integers converted); false when the value is not a number.
    bool to_f64(double& out) const;

    // The member `key` of an object (null when this is not an object or has no such key).
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);
    // RFC 6901 JSON pointer ("/telemetry/interval_seconds"); null when nothing is there.
    const Value* pointer(std::string_view path) const;

    bool operator==(const Value& other) const = default;

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, json::Object> data_;
};

inline bool Object::operator==(const Object& other) const { return entries_ == other.entries_; }
inline std::size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline Object::iterator Object::begin() { return entries_.begin(); }
inline Object::iterator Object::end() { return entries_.end(); }
inline Object::const_iterator Object::begin() const { return entries_.begin(); }
inline Object::const_iterator Object::end() const { return entries_.end(); }

}  // namespace qelt_core::json
