// Arbitrary bytes as what an upstream model server answered, streamed as server-sent events or
// whole: the usage reader and the first-token scan of the gateway's tap never crash, and the
// usage read where it lies is the document's own whenever the text is a valid document or the
// document reader finds a usage in it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "serve/tap.hpp"
#include "serve/usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::serve;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)extract_usage(text, true);
    (void)extract_usage(text, false);
    (void)detect_first_token(text);
    const auto document = parse_with_usage(text);
    const auto straight = read_usage(text);
    const auto expected = document ? document->usage : std::nullopt;
    if ((expected || qelt_core::json::parse_json(text)) && straight != expected) __builtin_trap();
    return 0;
}
