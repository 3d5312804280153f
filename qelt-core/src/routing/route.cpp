#include "routing/route.hpp"

namespace qelt_core::routing {

std::expected<Route, json::JsonError> read_route(std::string_view text) { return json::from_json_text<Route>(text); }

std::expected<Route, json::JsonError> read_route_from_value(json::Value value) {
    return json::from_json_value<Route>(std::move(value));
}

std::string write_route(const Route& route) { return json::to_indented_json(route); }

}  // namespace qelt_core::routing
