// Arbitrary bytes as the update files: the staging journal, the latest-version reply and a
// version text. None may crash; a journal that reads writes and reads back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "control/latest.hpp"
#include "update/journal.hpp"
#include "update/version.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::update;
    using namespace qelt_core::control;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto journal = parse_journal(text)) {
        auto again = parse_journal(write_journal(*journal));
        if (!again || !(*again == *journal)) std::abort();
    }
    if (auto latest = parse_latest(text)) (void)is_newer_version(latest->latest_version, "2.0.0");
    (void)parse_version(text);
    return 0;
}
