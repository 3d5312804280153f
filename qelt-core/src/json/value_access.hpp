#pragma once

#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace qelt_core::json {

// The engine's access to an object's entries. Buffered objects (a tagged record's entries
// before its variant is known) keep their text order and repeats; every object that leaves
// the engine is normalised: keys in byte order, each once, the last repeat winning.
struct ObjectAccess {
    static Object make(Object::Entries entries, bool normalise_now) {
        Object o;
        o.entries_ = std::move(entries);
        if (normalise_now) normalise(o);
        return o;
    }
    static Object::Entries& entries(Object& o) { return o.entries_; }
    static void normalise(Object& o);
};

// Normalises every object inside the value, recursively.
void normalise_value(Value& v);

}  // namespace qelt_core::json
