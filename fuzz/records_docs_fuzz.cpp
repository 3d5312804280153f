// Arbitrary bytes into the readers of the stored documents. A reader must return a record or
// an error, never crash; a record that reads must write and read back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <type_traits>

#include "desired/records.hpp"
#include "json/json.hpp"
#include "routing/policy.hpp"
#include "session/session_record.hpp"

namespace {
namespace desired = qelt_core::desired;
namespace session = qelt_core::session;

// What survives a write: the session's top-level device name is read but never written.
template <typename T>
T as_written(T record) {
    if constexpr (std::is_same_v<T, qelt_core::session::Session>) record.device_name.reset();
    return record;
}

template <typename T, typename Write>
void round_trip(const std::expected<T, qelt_core::json::JsonError>& record, Write write,
                std::expected<T, qelt_core::json::JsonError> (*read)(std::string_view)) {
    if (!record) return;
    const std::string text = write(*record);
    auto again = read(text);
    // NaN never arises from JSON text, so every record read compares equal to itself.
    if (!again || !(*again == as_written(*record))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    using namespace qelt_core;

    round_trip(session::parse_session(text), session::write_session, session::parse_session);
    round_trip(desired::parse_desired_state(text), desired::write_desired_state, desired::parse_desired_state);
    round_trip(routing::read_routing_policy_document(text), routing::write_routing_policy_document,
               routing::read_routing_policy_document);
    // What the agent does with a policy that reads: it validates it before installing it.
    if (auto policy = routing::read_routing_policy_document(text)) (void)routing::validate_routing_policy(*policy);

    // The readers from a parsed value: the routing policy and pipeline of a command.
    if (auto value = json::parse_json(text)) {
        if (auto policy = routing::routing_policy_from_value(*value)) (void)routing::validate_routing_policy(*policy);
        (void)desired::read_pipeline_from_value(*value);
        (void)session::transport_config_from_value(*value);
        (void)session::routes_from_value(std::move(*value));
    }
    return 0;
}
