// Arbitrary bytes as a downloaded label list, one label per line or a class map in CSV: the
// readers answer the labels or none, never crash, and a list they answer has the asked length.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engines/classifier/labels.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::engines::classifier;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (const std::uint64_t classes : {1000u, 1001u, 521u, 3u}) {
        if (auto lines = parse_label_lines(text, classes); lines && lines->size() != classes) std::abort();
        if (auto rows = parse_label_csv(text, classes); rows && rows->size() != classes) std::abort();
    }
    return 0;
}
