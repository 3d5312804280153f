// Arbitrary bytes into the readers of the status records and the control-socket messages.
// Whatever reads must write back into text that reads to the same value again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipc/messages.hpp"
#include "status/status_record.hpp"

namespace {

// T cannot be deduced from the arguments, so each call names it.
template <typename T, typename Parse, typename Write>
void check_round_trip(std::string_view input, Parse parse, Write write) {
    auto first = parse(input);
    // Refused input is a normal outcome, but its error must still be able to render its text.
    if (!first) {
        (void)first.error().text();
        return;
    }
    std::string text;
    write(*first, text);
    // Values are compared, not texts: the input may use other spacing or key order than the writer
    // does.
    auto second = parse(text);
    if (!second || !(*second == *first)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    using namespace qelt_core::ipc;
    using namespace qelt_core::status;

    check_round_trip<StatusSnapshot>(input, parse_status_snapshot, write_status_snapshot_compact);
    // The same reader is paired with the second writer, which returns its text, so a lambda fits
    // it to the output-parameter form.
    check_round_trip<StatusSnapshot>(
        input, parse_status_snapshot,
        [](const StatusSnapshot& s, std::string& out) { out = write_status_snapshot(s); });
    check_round_trip<Request>(input, parse_ipc_request, write_ipc_request);
    check_round_trip<Response>(input, parse_ipc_response, write_ipc_response);

    // Parsed anew because check_round_trip keeps nothing. The conversions have no expected result
    // here; they only have to finish without crashing.
    if (auto snapshot = parse_status_snapshot(input)) {
        (void)status_snapshot_to_value(*snapshot);
        (void)format_status_snapshot_debug(*snapshot);
    }
    if (auto response = parse_ipc_response(input)) (void)format_response_debug(*response);
    return 0;
}
