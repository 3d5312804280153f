/*
 * Reads the key-value section at the start of a GGUF file and boils it down to the figures needed
 * for sizing a model. A buffered reader walks the entries strictly in order, and each value is
 * either kept or passed over. The summary then adds up key-value cache bytes layer by layer, with
 * saturating arithmetic because the numbers come from the file. Results, including failures to
 * read or summarize, sit in a process-wide map behind one mutex, which is not held while a file is
 * read.
 */
#include "engines/gguf.hpp"


#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "foundation/log.hpp"
#include "foundation/utf8.hpp"
#include "system/fd.hpp"
#include "system/files.hpp"

namespace qelt_core::engines {
namespace fs = std::filesystem;

namespace {

// A longer key is an error, which bounds the memory taken for a key before its bytes are read.
constexpr std::uint64_t kMaxKeyBytes = 65536;
// Longer strings are not an error: they are skipped and count as absent.
constexpr std::uint64_t kMaxTextBytes = 256;
constexpr std::uint64_t kMaxStringArray = 16777216;
// Integer and bool arrays up to this length are kept, so per-layer lists for at most 1024 layers
// survive.
constexpr std::uint64_t kMaxKeptArray = 1024;
// Also the limit in summarize_gguf for doubling an element count, since 2^63 times 2 no longer
// fits 64 bits.
constexpr std::uint64_t kMaxSkip = std::uint64_t{1} << 63;
constexpr std::uint32_t kMaxBlocks = 4096;
constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// F64 must stay the highest value: the readers reject unknown types by testing for anything above
// it.
enum Type : std::uint32_t {
    U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, BOOL = 7,
    STRING = 8, ARRAY = 9, U64 = 10, I64 = 11, F64 = 12,
};

// Bytes of one element of a fixed-width type; 0 for strings and arrays.
std::uint64_t width_of(std::uint32_t type) {
    switch (type) {
        case U8: case I8: case BOOL: return 1;
        case U16: case I16: return 2;
        case U32: case I32: case F32: return 4;
        case U64: case I64: case F64: return 8;
        default: return 0;
    }
}

using Failure = std::unexpected<std::string>;

// A forward reader with an 8 KiB buffer whose skips seek instead of reading, so that a
// vocabulary of a hundred thousand strings costs one small read and one seek each.
class BufferedReader {
public:
    // The descriptor is borrowed: the reader moves its position but does not close it.
    explicit BufferedReader(int fd) : fd_(fd) {}

    std::expected<void, std::string> read(void* into, std::size_t count) {
        auto* out = static_cast<char*>(into);
        while (count > 0) {
            // Refills only once the buffer is used up, so a value may span two fills, and a read
            // of 0 bytes succeeds even at the end of the file.
            if (pos_ == end_) {
                if (auto filled = fill(); !filled) return Failure(filled.error());
            }
            const std::size_t take = std::min(count, end_ - pos_);
            std::memcpy(out, buffer_.data() + pos_, take);
            pos_ += take, out += take, count -= take;
        }
        return {};
    }

    template <typename T>
    std::expected<T, std::string> number() {
        std::array<unsigned char, sizeof(T)> bytes{};
        if (auto got = read(bytes.data(), bytes.size()); !got) return Failure(got.error());
        std::uint64_t v = 0;
        // The file stores the lowest byte first, so the loop runs from the last byte down: 02 01
        // gives 1, then 1 * 256 + 2 = 258.
        for (std::size_t i = sizeof(T); i-- > 0;) v = (v << 8) | bytes[i];
        return static_cast<T>(v);
    }

    std::expected<void, std::string> skip(std::uint64_t count) {
        // A distance this large would not fit a signed 64-bit file offset.
        if (count >= kMaxSkip) return Failure("skip too long");
        const std::uint64_t buffered = end_ - pos_;
        if (count <= buffered) {
            pos_ += count;
            return {};
        }
        // The descriptor already stands past the buffered bytes, so only the rest is sought: with
        // 100 bytes buffered, a skip of 5000 seeks 4900.
        const std::uint64_t beyond = count - buffered;
        // The old bytes must be dropped, or the next read would return data from before the seek.
        pos_ = end_ = 0;
        if (auto skipped = system::skip_ahead(fd_, beyond); !skipped) return Failure(skipped.error().text());
        return {};
    }

private:
    std::expected<void, std::string> fill() {
        auto got = system::read_some(fd_, buffer_);
        if (!got) return Failure(got.error().text());
        // Getting no bytes means the file ended in the middle of something the caller still needs,
        // so it is a failure and not a normal end.
        if (*got == 0) return Failure(CoreError::io(IoError::other("failed to fill whole buffer")).text());
        pos_ = 0, end_ = *got;
        return {};
    }

    int fd_;
    std::array<char, 8192> buffer_{};
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Allocates the full length before reading, so callers must bound it first, as both do with
// kMaxKeyBytes and kMaxTextBytes.
std::expected<std::string, std::string> read_text(BufferedReader& in, std::uint64_t length) {
    std::string bytes(length, '\0');
    if (auto got = in.read(bytes.data(), bytes.size()); !got) return Failure(got.error());
    return utf8_lossy(bytes);
}

// Widens without sign extension, so an I8 of -1 arrives as 255. Strings and arrays have width 0
// and would fall into the 8-byte case; callers must sort them out beforehand.
std::expected<std::uint64_t, std::string> read_int(BufferedReader& in, std::uint32_t type) {
    switch (width_of(type)) {
        case 1: return in.number<std::uint8_t>();
        case 2: return in.number<std::uint16_t>();
        case 4: return in.number<std::uint32_t>();
        default: return in.number<std::uint64_t>();
    }
}

// The stored value of one array, or none when it is passed over.
std::expected<std::optional<GgufValue>, std::string> read_array(BufferedReader& in) {
    auto element = in.number<std::uint32_t>();
    if (!element) return Failure(element.error());
    auto count = in.number<std::uint64_t>();
    if (!count) return Failure(count.error());
    if (*element > F64 || *element == ARRAY) return Failure("unsupported GGUF array type");
    if (*element == STRING) {
        if (*count > kMaxStringArray) return Failure("string array too long");
        // Each string carries its own length, so the array cannot be passed over in one jump.
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto length = in.number<std::uint64_t>();
            if (!length) return Failure(length.error());
            if (auto skipped = in.skip(*length); !skipped) return Failure(skipped.error());
        }
        return std::optional<GgufValue>();
    }
    const std::uint64_t width = width_of(*element);
    const bool is_float = *element == F32 || *element == F64;
    if (is_float || *count > kMaxKeptArray) {
        // The byte count is checked before it is multiplied out; a wrapped product would skip too
        // little and leave the reader inside the array. The test for 0 protects the division.
        if (*count != 0 && width > kSaturated / *count) return Failure("array too long");
        if (auto skipped = in.skip(*count * width); !skipped) return Failure(skipped.error());
        return std::optional<GgufValue>();
    }
    // Flags get their own variant type, which is how summarize_gguf recognizes a sliding window
    // pattern.
    if (*element == BOOL) {
        std::vector<bool> flags;
        for (std::uint64_t i = 0; i < *count; ++i) {
            auto byte = in.number<std::uint8_t>();
            if (!byte) return Failure(byte.error());
            flags.push_back(*byte != 0);
        }
        return std::optional<GgufValue>(std::move(flags));
    }
    std::vector<std::uint64_t> ints;
    // The count is at most kMaxKeptArray here, so a huge count in the file cannot cause a huge
    // reservation.
    ints.reserve(*count);
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto v = read_int(in, *element);
        if (!v) return Failure(v.error());
        ints.push_back(*v);
    }
    return std::optional<GgufValue>(std::move(ints));
}

// Consumes exactly the bytes of one value even when it returns none, because the next key starts
// right behind it. An error means the position is no longer usable, while none means the value was
// passed over.
std::expected<std::optional<GgufValue>, std::string> read_value(BufferedReader& in, std::uint32_t type) {
    if (type > F64) return Failure(fmt::format("unknown GGUF value type {}", type));
    if (type == F32 || type == F64) {
        if (auto skipped = in.skip(width_of(type)); !skipped) return Failure(skipped.error());
        return std::optional<GgufValue>();
    }
    if (type == STRING) {
        auto length = in.number<std::uint64_t>();
        if (!length) return Failure(length.error());
        if (*length > kMaxTextBytes) {
            if (auto skipped = in.skip(*length); !skipped) return Failure(skipped.error());
            return std::optional<GgufValue>();
        }
        auto text = read_text(in, *length);
        if (!text) return Failure(text.error());
        return std::optional<GgufValue>(std::move(*text));
    }
    if (type == ARRAY) return read_array(in);
    auto v = read_int(in, type);
    if (!v) return Failure(v.error());
    return std::optional<GgufValue>(*v);
}

// Accepts null so that lookups can be chained directly; a value of another type is treated like a
// missing one.
const std::uint64_t* as_int(const GgufValue* v) { return v ? std::get_if<std::uint64_t>(v) : nullptr; }

// Compares against the room left above b, since a + b itself could wrap before the test.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > kSaturated - b ? kSaturated : a + b; }

// Size and modification time identify the state of the file that was read; an empty summary
// records that this state gave none.
struct CacheEntry {
    std::uint64_t size;
    std::int64_t mtime_sec;
    std::uint32_t mtime_nsec;
    std::optional<GgufSummary> summary;
};

// Guards every access to the map returned by header_cache.
std::mutex cache_mutex;
std::map<fs::path, CacheEntry>& header_cache() {
    static std::map<fs::path, CacheEntry> cache;
    return cache;
}

}  // namespace

std::expected<GgufMetadata, std::string> read_gguf_metadata(int fd) {
    BufferedReader in(fd);
    std::array<char, 4> magic{};
    if (auto got = in.read(magic.data(), magic.size()); !got) return Failure(got.error());
    if (std::memcmp(magic.data(), "GGUF", 4) != 0) return Failure("not a GGUF file");
    auto version = in.number<std::uint32_t>();
    if (!version) return Failure(version.error());
    // All lengths and counts below are read as 64-bit numbers, the layout used from version 2 on.
    if (*version < 2) return Failure("GGUF version 1 is not supported");
    // The tensor count is read only to move past it to the number of key-values.
    auto tensors = in.number<std::uint64_t>();
    if (!tensors) return Failure(tensors.error());
    auto count = in.number<std::uint64_t>();
    if (!count) return Failure(count.error());
    GgufMetadata metadata;
    // The count sizes no allocation, so one larger than the data simply ends in a read failure.
    for (std::uint64_t i = 0; i < *count; ++i) {
        auto key_length = in.number<std::uint64_t>();
        if (!key_length) return Failure(key_length.error());
        if (*key_length > kMaxKeyBytes) return Failure("key too long");
        auto key = read_text(in, *key_length);
        if (!key) return Failure(key.error());
        auto type = in.number<std::uint32_t>();
        if (!type) return Failure(type.error());
        auto value = read_value(in, *type);
        if (!value) return Failure(value.error());
        if (*value) {
            metadata.insert_or_assign(std::move(*key), std::move(**value));
        } else {
            // For a repeated key the last entry counts. If that one was passed over, the earlier
            // value has to go too, or it would be reported as current.
            metadata.erase(*key);
        }
    }
    return metadata;
}

// The pointer refers into the metadata and stays valid only while that entry exists.
const GgufValue* gguf_arch_value(const GgufMetadata& metadata, std::string_view arch, std::string_view key) {
    const auto found = metadata.find(fmt::format("{}.{}", arch, key));
    return found == metadata.end() ? nullptr : &found->second;
}

std::optional<GgufSummary> summarize_gguf(const GgufMetadata& metadata) {
    const auto arch_entry = metadata.find("general.architecture");
    if (arch_entry == metadata.end()) return std::nullopt;
    const auto* arch_text = std::get_if<std::string>(&arch_entry->second);
    if (!arch_text) return std::nullopt;
    const std::string& arch = *arch_text;
    auto key = [&](std::string_view k) { return gguf_arch_value(metadata, arch, k); };

    GgufSummary summary;
    // A context length of 0 says nothing about the model: it is taken as absent.
    if (const auto* ctx = as_int(key("context_length")); ctx && *ctx > 0 && *ctx < (std::uint64_t{1} << 32)) {
        summary.context_length = static_cast<std::uint32_t>(*ctx);
    }
    const auto* blocks = as_int(key("block_count"));
    // The limit bounds the layer loop below and makes the later cast to 32 bits lossless.
    if (!blocks || *blocks > kMaxBlocks) return std::nullopt;
    const auto* heads = as_int(key("attention.head_count"));
    if (!heads) return std::nullopt;

    std::uint64_t key_length;
    if (const auto* k = as_int(key("attention.key_length"))) {
        key_length = *k;
    } else if (const auto* embedding = as_int(key("embedding_length"))) {
        // Without an explicit key length, the embedding is split evenly among the heads: 4096 / 32
        // = 128. A head count of 0 divides by 1 instead.
        key_length = *embedding / (*heads == 0 ? 1 : *heads);
    } else {
        return std::nullopt;
    }
    const auto* v = as_int(key("attention.value_length"));
    // Each missing length falls back to one already settled: value to key, and the sliding window
    // lengths to their plain counterparts. The order of these steps therefore matters.
    const std::uint64_t value_length = v ? *v : key_length;
    const auto* ks = as_int(key("attention.key_length_swa"));
    const std::uint64_t key_length_swa = ks ? *ks : key_length;
    const auto* vs = as_int(key("attention.value_length_swa"));
    const std::uint64_t value_length_swa = vs ? *vs : value_length;

    std::uint64_t kv_layers = *blocks;
    // Layers sharing another's cache add none of their own: 30 blocks with 10 shared leave 20.
    // Comparing first keeps the subtraction from wrapping.
    if (const auto* shared = as_int(key("attention.shared_kv_layers"))) kv_layers = *shared >= *blocks ? 0 : *blocks - *shared;
    const auto* interval_value = as_int(key("full_attention_interval"));
    const std::uint64_t interval = interval_value ? *interval_value : 0;
    const auto* window = as_int(key("attention.sliding_window"));
    // A window of 2^32 or more would not fit the summary's field, so it is treated as no window at
    // all, and then no layer counts as sliding.
    const bool has_window = window && *window < (std::uint64_t{1} << 32);

    const std::uint64_t width = saturating_add(key_length, value_length);
    const std::uint64_t swa_width = saturating_add(key_length_swa, value_length_swa);
    const GgufValue* pattern = key("attention.sliding_window_pattern");
    const auto* pattern_flags = pattern ? std::get_if<std::vector<bool>>(pattern) : nullptr;
    const GgufValue* kv_heads = key("attention.head_count_kv");

    for (std::uint64_t i = 0; i < kv_layers; ++i) {
        // With an interval of 4 only layers 3, 7, 11 and so on count, and the others add nothing;
        // an interval of 0 counts every layer.
        if (interval != 0 && (i + 1) % interval != 0) continue;
        // Layers beyond the end of the pattern count as not sliding.
        const bool sliding = has_window && pattern_flags && i < pattern_flags->size() && (*pattern_flags)[i];
        std::uint64_t layer_heads = *heads;
        if (const auto* list = kv_heads ? std::get_if<std::vector<std::uint64_t>>(kv_heads) : nullptr) {
            // A per-layer list gives 0 heads past its end, whereas a single number applies to all
            // layers and a missing key leaves the general head count in place.
            layer_heads = i < list->size() ? (*list)[i] : 0;
        } else if (const auto* one = as_int(kv_heads)) {
            layer_heads = *one;
        }
        const std::uint64_t layer_width = sliding ? swa_width : width;
        std::uint64_t bytes;
        // Checks by division whether the product fits; a layer that is too large becomes the
        // maximum instead of wrapping to a small figure.
        if (layer_width != 0 && layer_heads > kSaturated / layer_width) {
            bytes = kSaturated;
        } else if (const std::uint64_t elements = layer_heads * layer_width; elements >= kMaxSkip) {
            bytes = kSaturated;
        } else {
            // Two bytes per element: 8 heads with key and value lengths of 128 each give 8 * 256 =
            // 2048 elements, or 4096 bytes per token.
            bytes = elements * 2;
        }
        if (sliding) {
            summary.swa_kv_bytes_per_token = saturating_add(summary.swa_kv_bytes_per_token, bytes);
        } else {
            summary.kv_bytes_per_token = saturating_add(summary.kv_bytes_per_token, bytes);
        }
    }
    summary.block_count = static_cast<std::uint32_t>(*blocks);
    summary.sliding_window = has_window ? static_cast<std::uint32_t>(*window) : 0xFFFFFFFFu;
    return summary;
}

std::optional<GgufSummary> gguf_read_header(const fs::path& path) {
    // The stamp is taken before the file is read. If the file changes in between, the result is
    // stored under the old stamp, and the next call sees the difference and reads again.
    const auto info = system::stat_path(path);
    if (!info) return std::nullopt;
    const CacheEntry key{info->size, info->modified_seconds, info->modified_nanoseconds, std::nullopt};
    {
        // The lock ends with this block so that slow file access does not hold up other lookups.
        // Two threads may then read the same file at once, and the later one replaces the entry.
        std::lock_guard lock(cache_mutex);
        const auto& cache = header_cache();
        if (const auto found = cache.find(path); found != cache.end() && found->second.size == key.size &&
                                                 found->second.mtime_sec == key.mtime_sec &&
                                                 found->second.mtime_nsec == key.mtime_nsec) {
            return found->second.summary;
        }
    }
    std::optional<GgufSummary> summary;
    auto opened = system::open_for_reading(path);
    std::expected<GgufMetadata, std::string> metadata =
        opened ? read_gguf_metadata(opened->get()) : Failure(opened.error().text());
    if (metadata) {
        summary = summarize_gguf(*metadata);
    } else {
        log::debug(kGgufTarget, "GGUF header not read",
                   {log::field("path", path.string()), log::field("error", metadata.error())});
    }
    std::lock_guard lock(cache_mutex);
    CacheEntry entry = key;
    entry.summary = summary;
    // Stored even when the summary is none, so a file that cannot be parsed is not read again
    // until it changes.
    header_cache().insert_or_assign(path, std::move(entry));
    return summary;
}

namespace detail {
void clear_gguf_cache() {
    std::lock_guard lock(cache_mutex);
    header_cache().clear();
}
}  // namespace detail

}  // namespace qelt_core::engines
