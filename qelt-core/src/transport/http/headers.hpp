#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qelt_core::transport::http {

// One header field. A sensitive value (a bearer key, a token) is sent as given but never
// appears in anything the client logs.
struct Header {
    std::string name;
    std::string value;
    bool sensitive = false;
};

// Header fields in the order they were added or received. Names keep their spelling;
// every lookup ignores ASCII case, as HTTP field names do.
class Headers {
public:
    Headers() = default;

    // Adds a field after the existing ones; a repeated name keeps both.
    void add(std::string name, std::string value, bool sensitive = false);
    // Replaces every field of that name by one with this value.
    void set(std::string name, std::string value, bool sensitive = false);
    // Removes every field of that name; returns how many were removed.
    std::size_t remove(std::string_view name);

    // The first value of that name, or none.
    std::optional<std::string_view> get(std::string_view name) const;
    // Every value of that name, in order.
    std::vector<std::string_view> get_all(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }

    std::size_t size() const { return fields_.size(); }
    bool empty() const { return fields_.empty(); }
    auto begin() const { return fields_.begin(); }
    auto end() const { return fields_.end(); }
    void clear() { fields_.clear(); }

private:
    std::vector<Header> fields_;
};

// ASCII case-insensitive comparison, the rule for field names and tokens.
bool iequals(std::string_view a, std::string_view b);

}  // namespace qelt_core::transport::http
