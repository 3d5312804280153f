#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/json.hpp"
#include "routing/policy.hpp"
#include "routing/route.hpp"

// The desired state: what the control plane asked this device to run, held by the daemon
// and stored in state/desired.json. Only the records and their JSON forms live here; the
// store that loads, folds and saves them is the reconciler's.
namespace qelt_core::desired {

struct LlmEngine {
    std::optional<std::uint32_t> n_ctx;
    std::optional<std::uint32_t> n_gpu_layers;  // none: llama-server decides ("auto")
    bool operator==(const LlmEngine&) const = default;
};

struct SttEngine {
    std::optional<std::string> language;
    std::optional<std::uint32_t> n_threads;
    std::optional<std::uint32_t> beam_size;
    bool operator==(const SttEngine&) const = default;
};

struct Serving {
    std::string alias;
    std::vector<std::string> origins;  // web origins allowed to call the served model
    bool operator==(const Serving&) const = default;
};

struct SttServing {
    std::string alias;
    std::vector<std::string> origins;
    std::optional<std::uint16_t> port;  // none: QELT_STT_BACKEND_PORT
    bool operator==(const SttServing&) const = default;
};

// A model's engine runs it only while `serving` is set.
struct LanguageModel {
    std::string pipeline_id;
    std::string model_name;  // the file name under models/
    LlmEngine engine;
    std::optional<Serving> serving;
    bool operator==(const LanguageModel&) const = default;
};

struct AudioTranscriber {
    std::string pipeline_id;
    std::string model_name;
    SttEngine engine;
    std::optional<SttServing> serving;
    bool operator==(const AudioTranscriber&) const = default;
};

struct ImageClassifier {
    std::string pipeline_id;
    std::string model_name;
    bool operator==(const ImageClassifier&) const = default;
};

struct AudioClassifier {
    std::string pipeline_id;
    std::string model_name;
    bool operator==(const AudioClassifier&) const = default;
};

// One deployed model, tagged on "kind".
struct Pipeline : std::variant<LanguageModel, AudioTranscriber, ImageClassifier, AudioClassifier> {
    using variant::variant;

    const std::string& pipeline_id() const;
    const std::string& model_name() const;
    std::string_view kind() const;  // "language_model", "audio_transcriber", …
};

// The other shape in which a stored entry may come: {"pipeline": <Pipeline>, …}.
struct WrappedPipeline {
    Pipeline pipeline;
};

// How one stored entry is read: the plain pipeline first, then the wrapped one.
struct StoredPipeline : std::variant<Pipeline, WrappedPipeline> {
    using variant::variant;
};

// A pipeline with its run-time flags. The flags belong to the state's owner: they are never
// written, and every entry read from the file starts with both false.
struct PipelineEntry {
    Pipeline pipeline;
    bool installed = false;  // the model file is in place
    bool active = false;     // the model is meant to be running
    bool operator==(const PipelineEntry&) const = default;
};

struct DesiredState {
    std::vector<PipelineEntry> pipelines;
    routing::Route routing;  // LocalRoute by default
    std::optional<routing::RoutingPolicyDocument> routing_policy;
    std::optional<std::uint64_t> telemetry_interval_secs;  // the daemon treats none and 0 alike
    bool peer_serving_enabled = false;
    bool operator==(const DesiredState&) const = default;
};

constexpr auto json_declare(json::Tag<LlmEngine>) {
    return json::record<LlmEngine>("LlmEngine", json::defaulted("n_ctx", &LlmEngine::n_ctx),
                                   json::defaulted("n_gpu_layers", &LlmEngine::n_gpu_layers));
}

constexpr auto json_declare(json::Tag<SttEngine>) {
    return json::record<SttEngine>("SttEngine", json::defaulted("language", &SttEngine::language),
                                   json::defaulted("n_threads", &SttEngine::n_threads),
                                   json::defaulted("beam_size", &SttEngine::beam_size));
}

constexpr auto json_declare(json::Tag<Serving>) {
    return json::record<Serving>("Serving", json::required("alias", &Serving::alias),
                                 json::defaulted("origins", &Serving::origins));
}

constexpr auto json_declare(json::Tag<SttServing>) {
    return json::record<SttServing>("SttServing", json::required("alias", &SttServing::alias),
                                    json::defaulted("origins", &SttServing::origins),
                                    json::defaulted("port", &SttServing::port));
}

constexpr auto json_declare(json::Tag<LanguageModel>) {
    using M = LanguageModel;
    return json::record<M>("LanguageModel", json::required("pipeline_id", &M::pipeline_id),
                           json::required("model_name", &M::model_name), json::defaulted("engine", &M::engine),
                           json::defaulted("serving", &M::serving));
}

constexpr auto json_declare(json::Tag<AudioTranscriber>) {
    using M = AudioTranscriber;
    return json::record<M>("AudioTranscriber", json::required("pipeline_id", &M::pipeline_id),
                           json::required("model_name", &M::model_name), json::defaulted("engine", &M::engine),
                           json::defaulted("serving", &M::serving));
}

constexpr auto json_declare(json::Tag<ImageClassifier>) {
    using M = ImageClassifier;
    return json::record<M>("ImageClassifier", json::required("pipeline_id", &M::pipeline_id),
                           json::required("model_name", &M::model_name));
}

constexpr auto json_declare(json::Tag<AudioClassifier>) {
    using M = AudioClassifier;
    return json::record<M>("AudioClassifier", json::required("pipeline_id", &M::pipeline_id),
                           json::required("model_name", &M::model_name));
}

constexpr auto json_declare(json::Tag<Pipeline>) {
    return json::tagged<Pipeline>("Pipeline", json::alternative<LanguageModel>("language_model", "LanguageModel"),
                                  json::alternative<AudioTranscriber>("audio_transcriber", "AudioTranscriber"),
                                  json::alternative<ImageClassifier>("image_classifier", "ImageClassifier"),
                                  json::alternative<AudioClassifier>("audio_classifier", "AudioClassifier"));
}

constexpr auto json_declare(json::Tag<WrappedPipeline>) {
    return json::record<WrappedPipeline>("Wrapped", json::required("pipeline", &WrappedPipeline::pipeline));
}

constexpr auto json_declare(json::Tag<StoredPipeline>) {
    return json::untagged<StoredPipeline>("Stored", json::shape<Pipeline>(),
                                          json::shape<WrappedPipeline>().keys_only());
}

// An entry is read in either stored shape and written as its plain pipeline; its flags
// never reach the file.
PipelineEntry entry_from_stored(StoredPipeline stored);
StoredPipeline stored_from_entry(const PipelineEntry& entry);

constexpr auto json_declare(json::Tag<PipelineEntry>) {
    return json::converted<PipelineEntry, StoredPipeline>(&entry_from_stored, &stored_from_entry);
}

constexpr auto json_declare(json::Tag<DesiredState>) {
    using D = DesiredState;
    using json::defaulted;
    return json::record<D>("DesiredState", defaulted("pipelines", &D::pipelines), defaulted("routing", &D::routing),
                           defaulted("routing_policy", &D::routing_policy),
                           defaulted("telemetry_interval_secs", &D::telemetry_interval_secs),
                           defaulted("peer_serving_enabled", &D::peer_serving_enabled));
}

// Reads state/desired.json: one document, whitespace around it only. One bad pipeline entry
// fails the whole document.
std::expected<DesiredState, json::JsonError> parse_desired_state(std::string_view text);
std::expected<DesiredState, json::JsonError> desired_state_from_value(json::Value value);
// The indented bytes that the store saves: every key written, none as null, each entry as
// its plain pipeline.
std::string write_desired_state(const DesiredState& state);

// A pipeline carried by a command (a parsed value): the tag must be a string there.
std::expected<Pipeline, json::JsonError> read_pipeline_from_value(json::Value value);
std::string write_pipeline(const Pipeline& pipeline);  // indented


// The name a pipeline is served under: the alias of its serving section when a serving kind
// has one (even when empty); otherwise the file stem of `model_name` (its last component
// without the text from its last dot on; a leading-only dot keeps the whole name); the whole
// `model_name` when it has no normal last component ("", "/", "x/..").
std::string pipeline_alias(const Pipeline& pipeline);

// What a save made durable at state/desired.json: the bytes, and the file they are in.
struct DurableDesiredFile {
    std::string bytes;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanoseconds = 0;
};

}  // namespace qelt_core::desired
