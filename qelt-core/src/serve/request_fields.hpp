#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/value.hpp"

// What forwarding and accounting need of a completion request body: the model, the stream
// flag and the size of the prompt. A request that goes to this device's engine or to a peer
// is sent as it came, so these are read from its text without building the document.
namespace qelt_core::serve {

struct RequestFields {
    bool object = false;               // the body is a JSON object
    std::optional<std::string> model;  // its string "model"
    bool stream = false;               // its "stream" is true
    // Characters (not bytes) of the string "content" of each message and of a string "prompt".
    std::uint64_t prompt_chars = 0;
    bool operator==(const RequestFields&) const = default;
};

// The fields of a body, as the parsed document would give them (a repeated key: the last
// one); none when the body is not one valid JSON value.
std::optional<RequestFields> scan_request_fields(std::string_view body);

// The same fields of a document already parsed.
RequestFields request_fields(const json::Value& body);

}  // namespace qelt_core::serve
