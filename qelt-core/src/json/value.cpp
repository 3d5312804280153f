/*
 * Keeps the entries of an object sorted by key with each key once, and builds lookup, insertion
 * and removal on that order through one binary search. Entries gathered in arbitrary order must
 * pass through the normalising step before any lookup, since the search gives wrong answers on
 * unsorted entries. The single-key edits keep the order by inserting at the place the search
 * returned. The rest copies, compares and converts values by their kind tag and walks a
 * slash-separated path down through objects and arrays.
 */
#include "json/value.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "json/value_access.hpp"

namespace qelt_core::json {

namespace {

bool key_less(const Object::Entry& a, const Object::Entry& b) {
    return std::string_view(a.first) < std::string_view(b.first);
}

// Gives the first entry whose key is not less than `key`: either the match or the place where it
// would be inserted. Callers must therefore check for the end and compare the key before using the
// entry.
Object::iterator lower_bound_key(Object::Entries& entries, std::string_view key) {
    return std::lower_bound(entries.begin(), entries.end(), key,
                            [](const Object::Entry& e, std::string_view k) { return std::string_view(e.first) < k; });
}

}  // namespace

void ObjectAccess::normalise(Object& o) {
    auto& e = o.entries_;
    if (e.size() < 2) return;
    bool sorted_unique = true;
    for (std::size_t i = 1; i < e.size(); ++i) {
        // Negating the strict comparison makes equal neighbours fail too, so repeats are also sent
        // on to the merge below.
        if (!(std::string_view(e[i - 1].first) < std::string_view(e[i].first))) {
            sorted_unique = false;
            break;
        }
    }
    if (sorted_unique) return;
    const std::size_t n = e.size();
    if (n <= 16) {
        // Small objects, nearly all of them: a stable insertion sort in place, which allocates
        // nothing (requests and replies are full of two- and three-key objects out of order).
        for (std::size_t i = 1; i < n; ++i) {
            if (!key_less(e[i], e[i - 1])) continue;
            Object::Entry item = std::move(e[i]);
            std::size_t j = i;
            // The strict comparison stops at an equal key, so a repeat stays behind the earlier
            // one, which the merge relies on.
            for (; j > 0 && key_less(item, e[j - 1]); --j) e[j] = std::move(e[j - 1]);
            e[j] = std::move(item);
        }
    } else {
        // Order a list of positions (stable, so repeats keep their order), then move each
        // entry once into place.
        std::vector<std::uint32_t> order(n);
        for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<std::uint32_t>(i);
        std::stable_sort(order.begin(), order.end(),
                         [&](std::uint32_t a, std::uint32_t b) { return key_less(e[a], e[b]); });
        Object::Entries sorted;
        sorted.reserve(n);
        for (std::uint32_t i : order) sorted.push_back(std::move(e[i]));
        e = std::move(sorted);
    }
    // Repeated keys: the last one given wins.
    std::size_t out = 0;
    // Compacts in place, with `out` counting the entries kept. Sorted keys a, b, b keep a and the
    // first b, then the third entry only hands its value to the second; `out` ends at 2 and the
    // tail is cut off.
    for (std::size_t i = 0; i < e.size(); ++i) {
        if (out > 0 && e[out - 1].first == e[i].first) {
            e[out - 1].second = std::move(e[i].second);
        } else {
            // Until a repeat is met both indices are equal, and the test avoids moving an entry
            // onto itself.
            if (out != i) e[out] = std::move(e[i]);
            ++out;
        }
    }
    e.resize(out);
}

// Works from the outside in, so values dropped as repeats are not visited. The recursion goes as
// deep as the value is nested.
void normalise_value(Value& v) {
    if (auto* a = v.as_array()) {
        for (auto& item : *a) normalise_value(item);
    } else if (auto* o = v.as_object()) {
        ObjectAccess::normalise(*o);
        for (auto& entry : *o) normalise_value(entry.second);
    }
}

Object::Object(std::initializer_list<Entry> entries) : entries_(entries) { ObjectAccess::normalise(*this); }

Value* Object::find(std::string_view key) {
    auto it = lower_bound_key(entries_, key);
    return it != entries_.end() && it->first == key ? &it->second : nullptr;
}

const Value* Object::find(std::string_view key) const { return const_cast<Object*>(this)->find(key); }

Value& Object::operator[](std::string_view key) {
    auto it = lower_bound_key(entries_, key);
    if (it != entries_.end() && it->first == key) return it->second;
    // Inserting at the lower bound keeps the keys sorted without another pass.
    return entries_.emplace(it, String(key), Value())->second;
}

bool Object::insert_or_assign(String key, Value value) {
    auto it = lower_bound_key(entries_, key);
    if (it != entries_.end() && it->first == key) {
        it->second = std::move(value);
        return false;
    }
    entries_.emplace(it, std::move(key), std::move(value));
    return true;
}

bool Object::erase(std::string_view key) {
    auto it = lower_bound_key(entries_, key);
    if (it == entries_.end() || it->first != key) return false;
    entries_.erase(it);
    return true;
}

Value Object::take(std::string_view key) {
    auto it = lower_bound_key(entries_, key);
    if (it == entries_.end() || it->first != key) return Value();
    // The value is moved out first because erasing destroys the entry that holds it.
    Value v = std::move(it->second);
    entries_.erase(it);
    return v;
}

// Expects this value to be null: the placement new builds a member in the union without destroying
// an earlier one.
void Value::copy_from(const Value& other) {
    switch (other.kind_) {
        case Kind::Null: break;
        case Kind::Bool: b_ = other.b_; break;
        case Kind::U64: u_ = other.u_; break;
        case Kind::I64: i_ = other.i_; break;
        case Kind::F64: f_ = other.f_; break;
        case Kind::String: new (&s_) json::String(other.s_); break;
        case Kind::Array: new (&a_) Array(other.a_); break;
        case Kind::Object: new (&o_) json::Object(other.o_); break;
    }
    // Set last: when a copy throws, the value is still the null it started as.
    kind_ = other.kind_;
}

bool Value::operator==(const Value& other) const {
    // Numbers of different kinds are unequal even when they agree in amount: unsigned 1 does not
    // equal the double 1.0.
    if (kind_ != other.kind_) return false;
    switch (kind_) {
        case Kind::Null: return true;
        case Kind::Bool: return b_ == other.b_;
        case Kind::U64: return u_ == other.u_;
        case Kind::I64: return i_ == other.i_;
        case Kind::F64: return f_ == other.f_;
        case Kind::String: return s_ == other.s_;
        case Kind::Array: return a_ == other.a_;
        case Kind::Object: return o_ == other.o_;
    }
    return false;
}

// Integers beyond 2^53 may be rounded, as 9007199254740993 becomes 9007199254740992. When it
// returns false, `out` is left untouched.
bool Value::to_f64(double& out) const {
    switch (kind()) {
        case Kind::U64: out = static_cast<double>(*as_u64()); return true;
        case Kind::I64: out = static_cast<double>(*as_i64()); return true;
        case Kind::F64: out = *as_f64(); return true;
        default: return false;
    }
}

const Value* Value::find(std::string_view key) const {
    const auto* o = as_object();
    return o ? o->find(key) : nullptr;
}

Value* Value::find(std::string_view key) {
    auto* o = as_object();
    return o ? o->find(key) : nullptr;
}

// Resolves one token per round: "/a~1b/0" first looks up the key "a/b", then takes element 0 of
// the array found there. An empty path gives this value itself, while "/" looks up the empty key.
const Value* Value::pointer(std::string_view path) const {
    const Value* at = this;
    if (path.empty()) return at;
    if (path[0] != '/') return nullptr;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        std::string_view raw = path.substr(0, slash);
        std::string token;
        token.reserve(raw.size());
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '~' && i + 1 < raw.size() && (raw[i + 1] == '0' || raw[i + 1] == '1')) {
                token += raw[i + 1] == '0' ? '~' : '/';
                // Skipping the digit makes each escape decode once: "~01" becomes "~1" and not a
                // slash.
                ++i;
            } else {
                token += raw[i];
            }
        }
        if (const auto* o = at->as_object()) {
            at = o->find(token);
        } else if (const auto* a = at->as_array()) {
            // Array indices: digits without leading zeros.
            if (token.empty() || (token.size() > 1 && token[0] == '0') ||
                token.find_first_not_of("0123456789") != std::string::npos) {
                return nullptr;
            }
            std::size_t index = std::strtoull(token.c_str(), nullptr, 10);
            at = index < a->size() ? &(*a)[index] : nullptr;
        } else {
            return nullptr;
        }
        if (at == nullptr) return nullptr;
        // The last token had no slash after it. A trailing slash instead leads to one more round
        // with an empty token.
        if (slash == std::string_view::npos) return at;
        path.remove_prefix(slash + 1);
    }
}

}  // namespace qelt_core::json
