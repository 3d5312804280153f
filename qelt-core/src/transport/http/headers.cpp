/*
 * Keeps header fields in one vector and searches it linearly, folding ASCII case only. Lookups and
 * removal share the same comparison, so a field found under one spelling can also be replaced or
 * removed under another.
 */
#include "transport/http/headers.hpp"

#include <algorithm>

namespace qelt_core::transport::http {

namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

// Texts that match mostly match byte for byte (a header value against its usual spelling):
// only bytes that differ are folded.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

void Headers::add(std::string name, std::string value, bool sensitive) {
    fields_.push_back(Header{std::move(name), std::move(value), sensitive});
}

void Headers::set(std::string name, std::string value, bool sensitive) {
    // Removal comes first because it would otherwise delete the new field too, and because the
    // next line moves from `name`. The replacement therefore lands at the end, not in the old
    // position.
    remove(name);
    add(std::move(name), std::move(value), sensitive);
}

std::size_t Headers::remove(std::string_view name) {
    return std::erase_if(fields_, [&](const Header& h) { return iequals(h.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& h : fields_) {
        // The view points into the stored field, so it must not be used after the list is changed.
        if (iequals(h.name, name)) return std::string_view(h.value);
    }
    return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
    std::vector<std::string_view> out;
    for (const auto& h : fields_) {
        if (iequals(h.name, name)) out.emplace_back(h.value);
    }
    return out;
}

}  // namespace qelt_core::transport::http
