// Arbitrary bytes as a classifier model's manifest: the reader answers a manifest or an
// error, never crashes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "engines/classifier/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)qelt_core::engines::classifier::parse_classifier_manifest(
        std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
