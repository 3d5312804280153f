#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace qelt_test {

// Writes GGUF headers for tests and benchmarks: no weights, just the magic, the version, the
// counts and the metadata key-values, little-endian as the format wants.
class GgufBuilder {
public:
    enum Type : std::uint32_t {
        U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
        STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12,
    };

    explicit GgufBuilder(std::uint32_t version = 3, std::string magic = "GGUF");

    GgufBuilder& u32(std::string_view key, std::uint32_t v);
    GgufBuilder& i32(std::string_view key, std::int32_t v);
    GgufBuilder& u64(std::string_view key, std::uint64_t v);
    GgufBuilder& f32(std::string_view key, float v);
    GgufBuilder& text(std::string_view key, std::string_view v);
    GgufBuilder& ints(std::string_view key, Type element, const std::vector<std::uint64_t>& values);
    GgufBuilder& bools(std::string_view key, const std::vector<bool>& values);
    GgufBuilder& strings(std::string_view key, const std::vector<std::string>& values);
    // A value of any type code, its payload given raw (for malformed headers).
    GgufBuilder& raw(std::string_view key, std::uint32_t type, std::string_view payload);
    // A typical model: architecture, layers, heads, key and value lengths, trained context.
    GgufBuilder& model(std::string_view arch, std::uint32_t layers, std::uint32_t heads, std::uint32_t kv_heads,
                       std::uint32_t head_dim, std::uint32_t context);

    // The header bytes; `declared_count` overrides the key-value count written.
    std::string bytes() const;
    std::string bytes(std::uint64_t declared_count) const;
    void write(const std::filesystem::path& path) const;

    static std::string le32(std::uint32_t v);
    static std::string le64(std::uint64_t v);
    static std::string gguf_string(std::string_view s);

private:
    GgufBuilder& entry(std::string_view key, std::uint32_t type, std::string payload);

    std::uint32_t version_;
    std::string magic_;
    std::uint64_t count_ = 0;
    std::string body_;
};

}  // namespace qelt_test
