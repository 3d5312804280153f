#pragma once

// Reading a text where it lies, member by member, for the few fields a caller needs without
// building its document. Each helper takes the reader with the container's opening bracket
// next (peeked, not yet eaten) and answers false on any syntax error, as the document
// reader would refuse the text. The reader is the document reader's TextReader, or one with
// its container steps (enter, next_key, parse_key, object_colon, next_element, end_object,
// end_array, leave) that reads a narrower shape of text faster.

#include <string_view>

#include "json/text_reader.hpp"

namespace qelt_core::json::detail {

// Reads each member of the object: `member(key)` reads its value. The key lives in the
// reader's scratch text, which the value's read may reuse: compare it first.
template <typename Reader, typename Member>
bool each_member(Reader& r, Member&& member) {
    r.eat();
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int next = r.next_key(first);
        if (next < 0) return false;
        if (next == 0) break;
        std::string_view key;
        if (!r.parse_key(key) || !r.object_colon() || !member(key)) return false;
    }
    r.leave();
    return r.end_object();
}

// Reads each element of the array with `element()`.
template <typename Reader, typename Element>
bool each_element(Reader& r, Element&& element) {
    r.eat();
    if (!r.enter()) return false;
    bool first = true;
    for (;;) {
        const int next = r.next_element(first);
        if (next < 0) return false;
        if (next == 0) break;
        if (!element()) return false;
    }
    r.leave();
    return r.end_array();
}

}  // namespace qelt_core::json::detail
