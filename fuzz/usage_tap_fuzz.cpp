// Arbitrary bytes as what an upstream model server answered, streamed as server-sent events or
// whole: the usage reader and the first-token scan of the gateway's tap never crash, and the
// usage read where it lies is the document's own whenever the text is a valid document or the
// document reader finds a usage in it; whether an event carries text is what its document says.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "json/json.hpp"
#include "serve/tap.hpp"
#include "serve/usage.hpp"

namespace {

// Some element of the document's "choices" holds a non-empty "delta"."content" or "text".
bool document_carries_text(std::string_view data) {
    const auto document = qelt_core::json::parse_json(data);
    if (!document || !document->is_object()) return false;
    const auto* choices = document->find("choices");
    if (!choices || !choices->is_array()) return false;
    const auto non_empty_string = [](const qelt_core::json::Value* value) {
        return value && value->is_string() && !value->as_string()->empty();
    };
    for (const auto& choice : *choices->as_array()) {
        if (!choice.is_object()) continue;
        const auto* delta = choice.find("delta");
        if (delta && delta->is_object() && non_empty_string(delta->find("content"))) return true;
        if (non_empty_string(choice.find("text"))) return true;
    }
    return false;
}

}  // namespace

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
    if (event_carries_text(text) != document_carries_text(text)) __builtin_trap();
    return 0;
}
