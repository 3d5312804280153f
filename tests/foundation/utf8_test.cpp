/*
 * Checks UTF-8 validation by placing short good and bad sequences at each position of an ASCII
 * text, and by cutting sequences off at the end. Moving them matters because a fast path for ASCII
 * could miss a bad byte at some offsets.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "foundation/utf8.hpp"

namespace qelt_core {
namespace {

struct Utf8Case {
    std::string_view name;
    std::string text;
    bool valid;
};

// Texts long enough to be read a word at a time, with the sequence that decides at the
// start, across a word's end and in the short tail.
TEST(Utf8, ValidityAtEveryPlaceOfALongText) {
    // With words of 8 bytes, 21 letters fill two words and leave a tail of 5.
    const std::string ascii(21, 'a');
    const std::vector<Utf8Case> sequences = {
        {"two bytes", "\xC3\xA9", true},
        {"three bytes", "\xE2\x82\xAC", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"highest code point", "\xF4\x8F\xBF\xBF", true},
        {"stray continuation byte", "\x80", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"above the highest code point", "\xF4\x90\x80\x80", false},
        {"lead without its continuation", "\xE2\x82" "a", false},
        {"invalid lead", "\xFF", false},
    };
    for (const auto& sequence : sequences) {
        // The bound is inclusive, so the last of the 22 positions puts the sequence at the very
        // end.
        for (std::size_t at = 0; at <= ascii.size(); ++at) {
            const std::string text = ascii.substr(0, at) + sequence.text + ascii.substr(at);
            EXPECT_EQ(is_valid_utf8(text), sequence.valid) << sequence.name << " at " << at;
        }
    }
}

TEST(Utf8, SequenceCutOffAtTheEndIsInvalid) {
    const std::string ascii(16, 'a');
    // Each text lacks just its last byte, so the validator must not read past the end to complete
    // it.
    for (const std::string_view cut : {"\xC3", "\xE2\x82", "\xF0\x9F\x98"}) {
        EXPECT_FALSE(is_valid_utf8(ascii + std::string(cut))) << cut.size();
        EXPECT_FALSE(is_valid_utf8(cut));
    }
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8(ascii));
}

}  // namespace
}  // namespace qelt_core
