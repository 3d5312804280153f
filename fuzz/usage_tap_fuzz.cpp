// Arbitrary bytes as what an upstream model server answered, streamed as server-sent events or
// whole: the usage reader and the first-token scan of the gateway's tap never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "serve/tap.hpp"
#include "serve/usage.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::serve;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)extract_usage(text, true);
    (void)extract_usage(text, false);
    (void)detect_first_token(text);
    (void)parse_with_usage(text);
    return 0;
}
