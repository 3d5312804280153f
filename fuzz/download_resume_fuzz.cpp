// Arbitrary bytes as a server's Content-Range value and as the resume record an interrupted
// download left beside its partial file: both readers answer a value or none, never crash, and
// what they answer is consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "artifacts/download.hpp"
#include "transport/http/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto range = qelt_core::transport::http::parse_content_range(text)) {
        if (range->last < range->first) std::abort();
        if (range->complete_length && *range->complete_length <= range->last) std::abort();
    }
    if (auto record = qelt_core::artifacts::parse_resume_record(text)) {
        // A record read back from its own writing is the same record.
        auto again = qelt_core::artifacts::parse_resume_record(qelt_core::artifacts::format_resume_record(*record));
        if (record->validator.find('\n') == std::string_view::npos && record->url.find('\n') == std::string_view::npos &&
            (!again || again->validator != record->validator || again->url != record->url ||
             again->length != record->length))
            std::abort();
    }
    return 0;
}
