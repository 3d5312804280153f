/*
 * Gives the pipeline variant its common accessors, converts the desired-state records to and from
 * JSON, and derives the name a pipeline is served under. The JSON functions hold no rules of their
 * own: the json_declare overloads beside the records define the shapes. State entries pass through
 * entry_from_stored when read and stored_from_entry when written, which is where the two stored
 * shapes become one.
 */
#include "desired/records.hpp"

#include <array>

namespace qelt_core::desired {

const std::string& Pipeline::pipeline_id() const {
    // The spelled-out return type keeps the result a reference to the member; a deduced one would
    // be a copy, and the returned reference would dangle.
    return std::visit([](const auto& p) -> const std::string& { return p.pipeline_id; },
                      static_cast<const variant&>(*this));
}

const std::string& Pipeline::model_name() const {
    return std::visit([](const auto& p) -> const std::string& { return p.model_name; },
                      static_cast<const variant&>(*this));
}

std::string_view Pipeline::kind() const {
    // Indexed by the variant's position, so this order must follow the order of its alternatives.
    static constexpr std::array<std::string_view, 4> kinds = {"language_model", "audio_transcriber",
                                                              "image_classifier", "audio_classifier"};
    return kinds[index()];
}

PipelineEntry entry_from_stored(StoredPipeline stored) {
    if (auto* wrapped = std::get_if<WrappedPipeline>(&stored)) return PipelineEntry{std::move(wrapped->pipeline)};
    return PipelineEntry{std::get<Pipeline>(std::move(stored))};
}

StoredPipeline stored_from_entry(const PipelineEntry& entry) { return StoredPipeline(entry.pipeline); }

std::expected<DesiredState, json::JsonError> parse_desired_state(std::string_view text) {
    return json::from_json_text<DesiredState>(text);
}

std::expected<DesiredState, json::JsonError> desired_state_from_value(json::Value value) {
    return json::from_json_value<DesiredState>(std::move(value));
}

std::string write_desired_state(const DesiredState& state) { return json::to_indented_json(state); }

std::expected<Pipeline, json::JsonError> read_pipeline_from_value(json::Value value) {
    return json::from_json_value<Pipeline>(std::move(value));
}

std::string write_pipeline(const Pipeline& pipeline) { return json::to_indented_json(pipeline); }

namespace {

// The last component of a path when it is a plain name: empty components and "." are
// passed over, and ".." (or nothing at all) gives none.
std::optional<std::string_view> last_normal_component(std::string_view path) {
    std::optional<std::string_view> last;
    std::size_t start = 0;
    // The bound includes size() so that an empty last component ends the walk normally: "a/b/"
    // yields "a", "b" and "", and the last name kept is "b".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        const std::string_view component = path.substr(start, slash - start);
        if (!component.empty() && component != ".") last = component;
        start = slash + 1;
    }
    // Only a final ".." matters: "x/../y" still gives "y".
    if (!last || *last == "..") return std::nullopt;
    return last;
}

std::string file_stem_or_whole(const std::string& model_name) {
    const auto name = last_normal_component(model_name);
    if (!name) return model_name;
    const auto dot = name->rfind('.');
    // "llm.v2.gguf" becomes "llm.v2", while ".gguf" has its only dot at 0 and stays whole.
    if (dot == std::string_view::npos || dot == 0) return std::string(*name);
    return std::string(name->substr(0, dot));
}

}  // namespace

std::string pipeline_alias(const Pipeline& pipeline) {
    if (const auto* llm = std::get_if<LanguageModel>(&pipeline); llm != nullptr && llm->serving) {
        return llm->serving->alias;
    }
    if (const auto* stt = std::get_if<AudioTranscriber>(&pipeline); stt != nullptr && stt->serving) {
        return stt->serving->alias;
    }
    // Classifiers always end up here, as do language models and transcribers without a serving
    // section.
    return file_stem_or_whole(pipeline.model_name());
}

}  // namespace qelt_core::desired
