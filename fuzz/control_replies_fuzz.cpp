// Arbitrary bytes as the body of a control-plane reply: every reply reader must answer a
// record or an error, never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "control/client.hpp"
#include "control/replies.hpp"
#include "onboard/identity_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::control;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    (void)parse_device_code_grant(body);
    (void)parse_token_reply(body);
    (void)parse_minted_reply(body);
    if (auto registered = parse_register_response(body)) (void)qelt_core::onboard::unusable_id_reason(registered->device_id);
    (void)parse_activate_response(body);
    (void)parse_listing_reply(body);
    (void)parse_membership_credential(body);
    (void)parse_detail_reply(body);
    (void)parse_verification_keys(body);
    (void)parse_key_reply(body);
    (void)parse_latest_reply(body);
    (void)parse_model_list_reply(body);
    (void)utf8_lossy(body);
    return 0;
}
