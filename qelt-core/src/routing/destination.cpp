/*
 * Converts destinations and chain destinations from and to JSON through the shared json helpers,
 * and turns a chain step into a plain destination. Failed reads come back as a JsonError in the
 * result.
 */
#include "routing/destination.hpp"

namespace qelt_core::routing {

// Whatever alternative the step holds is rebuilt as a Destination, so each alternative of
// ChainDestination must be convertible to one; otherwise this does not compile.
Destination to_destination(const ChainDestination& step) {
    return std::visit([](const auto& alternative) { return Destination(alternative); },
                      static_cast<const ChainDestination::variant&>(step));
}

std::expected<Destination, json::JsonError> read_destination(std::string_view text) {
    return json::from_json_text<Destination>(text);
}

std::expected<Destination, json::JsonError> read_destination_from_value(json::Value value) {
    return json::from_json_value<Destination>(std::move(value));
}

std::string write_destination(const Destination& destination) { return json::to_indented_json(destination); }

std::expected<ChainDestination, json::JsonError> read_chain_destination(std::string_view text) {
    return json::from_json_text<ChainDestination>(text);
}

std::expected<ChainDestination, json::JsonError> read_chain_destination_from_value(json::Value value) {
    return json::from_json_value<ChainDestination>(std::move(value));
}

std::string write_chain_destination(const ChainDestination& step) { return json::to_indented_json(step); }

}  // namespace qelt_core::routing
