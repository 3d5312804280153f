/*
 * Assembles a GGUF header in memory. The typed setters encode their value as bytes and hand it to
 * entry(), which appends key, type code and payload to body_ and raises count_. bytes() puts the
 * magic, version and counts in front only when asked, so more entries can be added after a call to
 * it. Entries keep the order of the calls, and a repeated key is appended again rather than
 * replaced.
 */
#include "support/gguf_builder.hpp"

#include <cstring>
#include <fstream>

namespace qelt_test {

GgufBuilder::GgufBuilder(std::uint32_t version, std::string magic) : version_(version), magic_(std::move(magic)) {}

std::string GgufBuilder::le32(std::uint32_t v) {
    std::string out(4, '\0');
    // Shifting the value makes the output independent of the host's byte order: 0x01020304 gives
    // 04 03 02 01.
    for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

std::string GgufBuilder::le64(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// The length is a 64-bit byte count and no terminator follows: "abc" takes 8 + 3 = 11 bytes.
std::string GgufBuilder::gguf_string(std::string_view s) { return le64(s.size()) + std::string(s); }

GgufBuilder& GgufBuilder::entry(std::string_view key, std::uint32_t type, std::string payload) {
    body_ += gguf_string(key) + le32(type) + payload;
    ++count_;
    return *this;
}

GgufBuilder& GgufBuilder::u32(std::string_view key, std::uint32_t v) { return entry(key, U32, le32(v)); }
GgufBuilder& GgufBuilder::i32(std::string_view key, std::int32_t v) {
    return entry(key, I32, le32(static_cast<std::uint32_t>(v)));
}
GgufBuilder& GgufBuilder::u64(std::string_view key, std::uint64_t v) { return entry(key, U64, le64(v)); }
GgufBuilder& GgufBuilder::f32(std::string_view key, float v) {
    std::uint32_t bits;
    // Copies the bit pattern, so 1.0f is stored as 0x3F800000; a cast would store the integer 1.
    std::memcpy(&bits, &v, 4);
    return entry(key, F32, le32(bits));
}
GgufBuilder& GgufBuilder::text(std::string_view key, std::string_view v) { return entry(key, STRING, gguf_string(v)); }

GgufBuilder& GgufBuilder::ints(std::string_view key, Type element, const std::vector<std::uint64_t>& values) {
    std::string payload = le32(element) + le64(values.size());
    for (auto v : values) {
        const std::string wide = le64(v);
        // Low-order bytes come first in `wide`, so cutting it to the element's width keeps the low
        // part: 0x1234 as U16 gives 34 12, and higher bits are dropped. Negative values are passed
        // as two's complement, and F32 elements as bit patterns, not as numbers.
        const std::size_t width = element == U8 || element == I8 || element == BOOL ? 1
                                  : element == U16 || element == I16                ? 2
                                  : element == U32 || element == I32 || element == F32 ? 4
                                                                                       : 8;
        payload += wide.substr(0, width);
    }
    return entry(key, ARRAY, std::move(payload));
}

GgufBuilder& GgufBuilder::bools(std::string_view key, const std::vector<bool>& values) {
    std::string payload = le32(BOOL) + le64(values.size());
    // A bool takes one whole byte in the array, whatever vector<bool> does in memory.
    for (bool v : values) payload += v ? '\1' : '\0';
    return entry(key, ARRAY, std::move(payload));
}

GgufBuilder& GgufBuilder::strings(std::string_view key, const std::vector<std::string>& values) {
    std::string payload = le32(STRING) + le64(values.size());
    for (const auto& v : values) payload += gguf_string(v);
    return entry(key, ARRAY, std::move(payload));
}

GgufBuilder& GgufBuilder::raw(std::string_view key, std::uint32_t type, std::string_view payload) {
    return entry(key, type, std::string(payload));
}

GgufBuilder& GgufBuilder::model(std::string_view arch, std::uint32_t layers, std::uint32_t heads,
                                std::uint32_t kv_heads, std::uint32_t head_dim, std::uint32_t context) {
    // The architecture name prefixes the other keys: with "llama" the layer count goes under
    // "llama.block_count".
    const std::string a(arch);
    text("general.architecture", arch);
    u32(a + ".block_count", layers);
    u32(a + ".attention.head_count", heads);
    u32(a + ".attention.head_count_kv", kv_heads);
    u32(a + ".attention.key_length", head_dim);
    u32(a + ".attention.value_length", head_dim);
    return u32(a + ".context_length", context);
}

std::string GgufBuilder::bytes() const { return bytes(count_); }

std::string GgufBuilder::bytes(std::uint64_t declared_count) const {
    // The zero is the tensor count, which precedes the key-value count. A declared_count that
    // differs from count_ changes only that field; body_ is written whole.
    return magic_ + le32(version_) + le64(0) + le64(declared_count) + body_;
}

void GgufBuilder::write(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    const std::string b = bytes();
    out.write(b.data(), static_cast<std::streamsize>(b.size()));
}

}  // namespace qelt_test
