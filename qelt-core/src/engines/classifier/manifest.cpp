/*
 * Turns manifest text into a ClassifierManifest by the json declarations in its header, or returns
 * the parse error.
 */
#include "engines/classifier/manifest.hpp"

namespace qelt_core::engines::classifier {

std::expected<ClassifierManifest, json::JsonError> parse_classifier_manifest(std::string_view text) {
    return json::from_json_text<ClassifierManifest>(text);
}

}  // namespace qelt_core::engines::classifier
