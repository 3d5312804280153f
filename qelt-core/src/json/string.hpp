#pragma once

#include <bit>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/items.hpp"

namespace qelt_core::json {

// The text of a JSON string or key, in 16 bytes: up to 15 bytes in place, a longer text in one
// allocation of its exact size. A parsed document is mostly short keys and short strings, and
// a std::string twice this size made every entry of an object 72 bytes to build, move and
// tear down. It reads as a std::string_view and converts to a std::string, so that callers
// treat it as the text it is; both forms end with a NUL byte.
class String {
public:
    using value_type = char;
    using size_type = std::size_t;
    using const_iterator = const char*;
    using iterator = char*;
    static constexpr size_type npos = std::string_view::npos;

    String() noexcept { clear_bytes(); }
    String(std::string_view s) { init(s.data(), s.size()); }
    String(const std::string& s) { init(s.data(), s.size()); }
    String(const char* s) { init(s, std::strlen(s)); }
    String(const char* s, size_type n) { init(s, n); }
    String(const String& other) { init(other.data(), other.size()); }

    // A text of at most 15 bytes at `s`, where 16 bytes may be read whatever its size: the
    // bytes past the text are masked off, not copied by a length that branches.
    static String in_place_from_readable(const char* s, size_type n) noexcept {
        std::uint64_t lo, hi;
        std::memcpy(&lo, s, 8);
        std::memcpy(&hi, s + 8, 8);
        const std::uint64_t lo_mask = n >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * n)) - 1;
        const std::uint64_t hi_mask = n > 8 ? (std::uint64_t{1} << (8 * (n - 8))) - 1 : 0;
        return String(lo & lo_mask, (hi & hi_mask) | (static_cast<std::uint64_t>(kInline - n) << 56));
    }
    String(String&& other) noexcept {
        std::memcpy(bytes_, other.bytes_, sizeof bytes_);
        other.clear_bytes();
    }
    String& operator=(const String& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    String& operator=(String&& other) noexcept {
        if (this != &other) {
            release();
            std::memcpy(bytes_, other.bytes_, sizeof bytes_);
            other.clear_bytes();
        }
        return *this;
    }
    String& operator=(std::string_view s) { return assign(s); }
    String& operator=(const std::string& s) { return assign(std::string_view(s)); }
    String& operator=(const char* s) { return assign(std::string_view(s)); }
    ~String() { release(); }

    String& assign(std::string_view s) {
        // Built aside first: `s` may be a part of this text.
        String fresh(s);
        *this = std::move(fresh);
        return *this;
    }
    void clear() noexcept {
        release();
        clear_bytes();
    }
    String& append(std::string_view s) {
        std::string joined(view());
        joined.append(s);
        return assign(joined);
    }
    String& operator+=(std::string_view s) { return append(s); }

    size_type size() const noexcept { return is_large() ? large_size() : kInline - bytes_[kInline]; }
    size_type length() const noexcept { return size(); }
    bool empty() const noexcept { return size() == 0; }
    const char* data() const noexcept { return is_large() ? large_data() : bytes_; }
    char* data() noexcept { return is_large() ? large_data() : bytes_; }
    const char* c_str() const noexcept { return data(); }
    const_iterator begin() const noexcept { return data(); }
    const_iterator end() const noexcept { return data() + size(); }
    iterator begin() noexcept { return data(); }
    iterator end() noexcept { return data() + size(); }
    char operator[](size_type i) const noexcept { return data()[i]; }
    char front() const noexcept { return data()[0]; }
    char back() const noexcept { return data()[size() - 1]; }

    std::string_view view() const noexcept { return {data(), size()}; }
    std::string str() const { return std::string(data(), size()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return str(); }

    // For a text held in place, two numbers whose order, first then second, is the byte
    // order of the texts, and which are equal only for equal texts; false for a longer text.
    bool order_words(std::uint64_t& first, std::uint64_t& second) const noexcept {
        if (is_large()) return false;
        std::uint64_t lo, hi;
        std::memcpy(&lo, bytes_, 8);
        std::memcpy(&hi, bytes_ + 8, 8);
        first = __builtin_bswap64(lo);
        // The bytes past the text are zero and the last byte, lowest once swapped, is 15 minus
        // the size: turned into the size, it orders a text before the same text with NULs added.
        second = __builtin_bswap64(hi) ^ kInline;
        return true;
    }

    size_type find(std::string_view s, size_type at = 0) const noexcept { return view().find(s, at); }
    size_type find(char c, size_type at = 0) const noexcept { return view().find(c, at); }
    bool starts_with(std::string_view s) const noexcept { return view().starts_with(s); }
    bool ends_with(std::string_view s) const noexcept { return view().ends_with(s); }
    std::string_view substr(size_type at, size_type n = npos) const { return view().substr(at, n); }
    int compare(std::string_view s) const noexcept { return view().compare(s); }

    friend bool operator==(const String& a, const String& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const String& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(const String& a, const std::string& b) noexcept { return a.view() == std::string_view(b); }
    friend bool operator==(const String& a, const char* b) noexcept { return a.view() == std::string_view(b); }
    friend std::strong_ordering operator<=>(const String& a, const String& b) noexcept { return a.view() <=> b.view(); }
    friend std::strong_ordering operator<=>(const String& a, std::string_view b) noexcept { return a.view() <=> b; }
    friend std::strong_ordering operator<=>(const String& a, const std::string& b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::strong_ordering operator<=>(const String& a, const char* b) noexcept {
        return a.view() <=> std::string_view(b);
    }
    friend std::string operator+(const std::string& a, const String& b) { return a + std::string(b.view()); }
    friend std::string operator+(const String& a, const std::string& b) { return std::string(a.view()) + b; }
    friend std::string operator+(const char* a, const String& b) { return a + std::string(b.view()); }
    friend std::string operator+(const String& a, const char* b) { return std::string(a.view()) + b; }
    friend std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.view(); }

private:
    static_assert(std::endian::native == std::endian::little, "the size word's top byte marks a long text");
    // bytes_[15]: for a text in place, 15 minus its size (so that a text of 15 bytes ends with
    // the NUL it needs); kLarge for one held apart, whose pointer and size fill the rest.
    static constexpr size_type kInline = 15;
    static constexpr unsigned char kLarge = 0x80;

    String(std::uint64_t lo, std::uint64_t hi) noexcept {
        std::memcpy(bytes_, &lo, 8);
        std::memcpy(bytes_ + 8, &hi, 8);
    }
    bool is_large() const noexcept { return static_cast<unsigned char>(bytes_[kInline]) == kLarge; }
    char* large_data() const noexcept {
        char* p;
        std::memcpy(&p, bytes_, sizeof p);
        return p;
    }
    size_type large_size() const noexcept {
        std::uint64_t word;
        std::memcpy(&word, bytes_ + 8, sizeof word);
        return static_cast<size_type>(word & 0x00FF'FFFF'FFFF'FFFFull);
    }
    void clear_bytes() noexcept {
        std::memset(bytes_, 0, sizeof bytes_);
        bytes_[kInline] = static_cast<char>(kInline);
    }
    void init(const char* s, size_type n) {
        if (n <= kInline) {
            init_small(s, n);
            return;
        }
        char* p = static_cast<char*>(std::malloc(n + 1));
        if (p == nullptr) throw std::bad_alloc();
        std::memcpy(p, s, n);
        p[n] = '\0';
        const std::uint64_t word = static_cast<std::uint64_t>(n) | (std::uint64_t{kLarge} << 56);
        std::memcpy(bytes_, &p, sizeof p);
        std::memcpy(bytes_ + 8, &word, sizeof word);
    }
    // Nearly every key and many strings: copied by two loads that may overlap instead of a
    // call to copy a length known only now.
    void init_small(const char* s, size_type n) noexcept {
        std::uint64_t lo = 0, hi = 0;
        if (n >= 8) {
            std::uint64_t first, last;
            std::memcpy(&first, s, 8);
            std::memcpy(&last, s + n - 8, 8);
            lo = first;
            // The last eight bytes end at n; shifted to their place above the first eight.
            hi = n == 8 ? 0 : last >> (8 * (16 - n));
        } else if (n >= 4) {
            std::uint32_t first, last;
            std::memcpy(&first, s, 4);
            std::memcpy(&last, s + n - 4, 4);
            lo = first | (static_cast<std::uint64_t>(last) << (8 * (n - 4)));
        } else if (n != 0) {
            const auto byte = [&](size_type i) {
                return static_cast<std::uint64_t>(static_cast<unsigned char>(s[i])) << (8 * i);
            };
            lo = byte(0) | byte(n / 2) | byte(n - 1);
        }
        hi |= static_cast<std::uint64_t>(kInline - n) << 56;
        std::memcpy(bytes_, &lo, 8);
        std::memcpy(bytes_ + 8, &hi, 8);
    }
    void release() noexcept {
        if (is_large()) std::free(large_data());
    }

    char bytes_[16];
};

// Its long text lies apart, so that its bytes move it.
template <>
struct relocatable_by_bytes<String> : std::true_type {};

}  // namespace qelt_core::json

template <>
struct std::hash<qelt_core::json::String> {
    std::size_t operator()(const qelt_core::json::String& s) const noexcept {
        return std::hash<std::string_view>{}(s.view());
    }
};
