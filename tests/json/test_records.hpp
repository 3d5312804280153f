/*
 * Pairs plain C++ types with constexpr json_declare functions that state how they are read from
 * and written to JSON. A declaration hands the json templates key names with member pointers,
 * enumerator texts, variant names or conversion functions; only the version text is taken apart by
 * hand here. Declarations nest through member types: Desired leads to Stored, that to Pipeline or
 * Wrapped, and Pipeline to one of four records. The sum types derive from std::variant and list
 * their alternatives in the variant's own order. The starting value of a type comes from its
 * member initializers or from its variant's first alternative.
 */
#pragma once

// Small records with the shapes that the agent's documents use, declared for the engine tests.

#include <array>
#include <cstdio>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "json/json.hpp"

namespace json_test {

namespace json = qelt_core::json;
using json::defaulted;
using json::optional;
using json::required;

// Undeclared keys are not refused here, which the nesting test relies on: an extra key holding 300
// nested arrays is skipped and n still reads as 1, while a malformed skipped value is an error.
struct U32Key {
    std::uint32_t n = 0;
};
// The Tag parameter carries the type without needing an object of it. Its template argument also
// makes this namespace an associated one, so an unqualified call finds the overload by
// argument-dependent lookup; keep each declaration in the namespace of its type.
constexpr auto json_declare(json::Tag<U32Key>) { return json::record<U32Key>("U32Key", required("n", &U32Key::n)); }

struct F64Key {
    double f = 0;
    // Narrower than f, so a decimal such as 0.1 is held here with less precision than in the
    // double above.
    float g = 0;
};
constexpr auto json_declare(json::Tag<F64Key>) {
    return json::record<F64Key>("F64Key", required("f", &F64Key::f), defaulted("g", &F64Key::g));
}

enum class UpdatePhase { Pending, RolledBack };
constexpr auto json_declare(json::Tag<UpdatePhase>) {
    // Each enumerator is paired with its text by hand, so a new enumerator needs a pair here as
    // well: nothing derives rolled_back from RolledBack.
    return json::unit_enum<UpdatePhase>("UpdatePhase",
                                        {{UpdatePhase::Pending, "pending"}, {UpdatePhase::RolledBack, "rolled_back"}});
}

struct Journal {
    std::string from;
    std::string to;
    // The initializers here and on attempts only give a fresh Journal definite values. Both keys
    // are declared required, so they do not stand in for a missing key.
    UpdatePhase phase = UpdatePhase::Pending;
    std::uint32_t attempts = 0;
};
constexpr auto json_declare(json::Tag<Journal>) {
    return json::record<Journal>("Journal", required("from", &Journal::from), required("to", &Journal::to),
                                 required("phase", &Journal::phase), required("attempts", &Journal::attempts));
}

enum class Exit { Leaves, Sticky };
constexpr auto json_declare(json::Tag<Exit>) {
    return json::unit_enum<Exit>("Exit", {{Exit::Leaves, "leaves"}, {Exit::Sticky, "sticky"}});
}

// Keys refused when undeclared, with one, two and three keys and with none.
struct OneKey {
    std::string pipeline_id;
};
constexpr auto json_declare(json::Tag<OneKey>) {
    return json::record<OneKey>("OneKey", required("pipeline_id", &OneKey::pipeline_id)).unknown_keys_refused();
}
struct TwoKeys {
    std::string a;
    std::string b;
};
constexpr auto json_declare(json::Tag<TwoKeys>) {
    return json::record<TwoKeys>("TwoKeys", required("a", &TwoKeys::a), required("b", &TwoKeys::b)).unknown_keys_refused();
}
struct StartServing {
    std::string pipeline_id;
    // A StartServing made in C++ starts with port 0, whereas the declaration supplies 8100 for a
    // document without the key. The two defaults are separate, so changing one leaves the other as
    // it was.
    std::uint16_t port = 0;
    std::string host;
    std::string model_display_name;
};
// The unary plus turns each captureless lambda into a plain function pointer. Such a function
// supplies a default that differs from the member's own starting value, here for port, host and
// model_display_name; only pipeline_id must be present.
constexpr auto json_declare(json::Tag<StartServing>) {
    return json::record<StartServing>(
               "StartServing", required("pipeline_id", &StartServing::pipeline_id),
               defaulted("port", &StartServing::port, +[] { return std::uint16_t{8100}; }),
               defaulted("host", &StartServing::host, +[] { return std::string("127.0.0.1"); }),
               defaulted("model_display_name", &StartServing::model_display_name,
                         +[] { return std::string("quorvane-model"); }))
        .unknown_keys_refused();
}
struct Empty {};
// No key is declared and undeclared ones are refused, so an object with any key at all does not
// fit.
constexpr auto json_declare(json::Tag<Empty>) { return json::record<Empty>("Empty").unknown_keys_refused(); }

// Placement destinations: a variant without keys, one with required keys, one with an
// optional key.
struct DeviceDest {
    // Comparing two variants needs equality on every alternative, so all three destination types
    // declare it. With no members, two DeviceDest values are always equal.
    bool operator==(const DeviceDest&) const = default;
};
struct KeyDest {
    std::string key_id;
    std::string provider;
    std::string model;
    bool operator==(const KeyDest&) const = default;
};
struct PeerDest {
    std::string device_id;
    std::string model;
    std::optional<std::string> endpoint;
    bool operator==(const PeerDest&) const = default;
};
constexpr auto json_declare(json::Tag<DeviceDest>) { return json::record<DeviceDest>("Device"); }
constexpr auto json_declare(json::Tag<KeyDest>) {
    return json::record<KeyDest>("Key", required("key_id", &KeyDest::key_id), required("provider", &KeyDest::provider),
                                 required("model", &KeyDest::model));
}
constexpr auto json_declare(json::Tag<PeerDest>) {
    return json::record<PeerDest>("Peer", required("device_id", &PeerDest::device_id),
                                  required("model", &PeerDest::model), optional("endpoint", &PeerDest::endpoint));
}
// Deriving gives the variant a name of its own to declare, and the inherited constructors let a
// DeviceDest, KeyDest or PeerDest convert to it directly. A default-constructed Destination holds
// the first alternative, DeviceDest, so reordering the list changes that starting value.
struct Destination : std::variant<DeviceDest, KeyDest, PeerDest> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Destination>) {
    return json::tagged<Destination>("Destination", json::alternative<DeviceDest>("device", "Device"),
                                     json::alternative<KeyDest>("key", "Key"),
                                     json::alternative<PeerDest>("peer", "Peer"));
}

struct Refs {
    std::vector<std::string> key_ids;
    std::vector<std::string> peer_device_ids;
};
constexpr auto json_declare(json::Tag<Refs>) {
    return json::record<Refs>("Refs", defaulted("key_ids", &Refs::key_ids),
                              defaulted("peer_device_ids", &Refs::peer_device_ids));
}

enum class PolicySource { Pinned, Selector, OrgDefault };
constexpr auto json_declare(json::Tag<PolicySource>) {
    return json::unit_enum<PolicySource>(
        "PolicySource",
        {{PolicySource::Pinned, "pinned"}, {PolicySource::Selector, "selector"}, {PolicySource::OrgDefault, "org_default"}});
}

// Required positions 0, 1, 2 and 5; positions 3, 4 and 6 have defaults.
struct Policy {
    std::string policy_id;
    PolicySource policy_source = PolicySource::Pinned;
    std::string revision;
    std::optional<Destination> override_to;
    std::vector<Destination> rules;
    // Starts as DeviceDest, but the key is required, so a document cannot rely on that. The key is
    // "default", a reserved word in C++, hence the different member name.
    Destination default_to;
    Refs refs;
};
constexpr auto json_declare(json::Tag<Policy>) {
    return json::record<Policy>("RoutingPolicyDocument", required("policy_id", &Policy::policy_id),
                                required("policy_source", &Policy::policy_source),
                                required("revision", &Policy::revision), defaulted("override", &Policy::override_to),
                                defaulted("rules", &Policy::rules), required("default", &Policy::default_to),
                                defaulted("refs", &Policy::refs));
}

// Pipelines: four variants, read also from buffered entries where the tag may be an index.
struct LlmEngine {
    std::optional<std::uint32_t> n_ctx;
    std::optional<std::uint32_t> n_gpu_layers;
};
constexpr auto json_declare(json::Tag<LlmEngine>) {
    return json::record<LlmEngine>("LlmEngine", defaulted("n_ctx", &LlmEngine::n_ctx),
                                   defaulted("n_gpu_layers", &LlmEngine::n_gpu_layers));
}
struct Serving {
    std::string alias;
    std::vector<std::string> origins;
};
constexpr auto json_declare(json::Tag<Serving>) {
    return json::record<Serving>("Serving", required("alias", &Serving::alias), defaulted("origins", &Serving::origins));
}
struct LanguageModel {
    std::string pipeline_id;
    std::string model_name;
    // Held by value rather than as an optional: an engine with neither count set is two empty
    // optionals, not an absent engine.
    LlmEngine engine;
    // The optional covers the whole record: serving may be missing, but once an object is given
    // its alias is required.
    std::optional<Serving> serving;
};
constexpr auto json_declare(json::Tag<LanguageModel>) {
    return json::record<LanguageModel>("LanguageModel", required("pipeline_id", &LanguageModel::pipeline_id),
                                       required("model_name", &LanguageModel::model_name),
                                       defaulted("engine", &LanguageModel::engine),
                                       defaulted("serving", &LanguageModel::serving));
}
// Has the same two members as Transcriber and AudioClassifier, so the keys alone cannot tell these
// three apart; the tag declared in Pipeline has to.
struct Classifier {
    std::string pipeline_id;
    std::string model_name;
};
constexpr auto json_declare(json::Tag<Classifier>) {
    return json::record<Classifier>("Classifier", required("pipeline_id", &Classifier::pipeline_id),
                                    required("model_name", &Classifier::model_name));
}
struct Transcriber {
    std::string pipeline_id;
    std::string model_name;
};
constexpr auto json_declare(json::Tag<Transcriber>) {
    return json::record<Transcriber>("AudioTranscriber", required("pipeline_id", &Transcriber::pipeline_id),
                                     required("model_name", &Transcriber::model_name));
}
struct AudioClassifier {
    std::string pipeline_id;
    std::string model_name;
};
constexpr auto json_declare(json::Tag<AudioClassifier>) {
    return json::record<AudioClassifier>("AudioClassifier", required("pipeline_id", &AudioClassifier::pipeline_id),
                                         required("model_name", &AudioClassifier::model_name));
}
struct Pipeline : std::variant<LanguageModel, Transcriber, Classifier, AudioClassifier> {
    using variant::variant;
};
// The entries follow the order of the variant's alternatives, so position and index() agree:
// counting from zero, 2 is Classifier under image_classifier. Adding or moving an alternative
// means changing both lists together. The last name given is separate from the record's own:
// Classifier is declared as a record named "Classifier" but appears here as "ImageClassifier".
constexpr auto json_declare(json::Tag<Pipeline>) {
    return json::tagged<Pipeline>("Pipeline", json::alternative<LanguageModel>("language_model", "LanguageModel"),
                                  json::alternative<Transcriber>("audio_transcriber", "AudioTranscriber"),
                                  json::alternative<Classifier>("image_classifier", "ImageClassifier"),
                                  json::alternative<AudioClassifier>("audio_classifier", "AudioClassifier"));
}
struct Wrapped {
    Pipeline pipeline;
};
constexpr auto json_declare(json::Tag<Wrapped>) {
    return json::record<Wrapped>("Wrapped", required("pipeline", &Wrapped::pipeline));
}
// Holds a pipeline either plain or one level down under a "pipeline" key. There is no tag for this
// choice, so the shape of the entry decides it; the pipeline inside still carries its own tag.
struct Stored : std::variant<Pipeline, Wrapped> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Stored>) {
    return json::untagged<Stored>("Stored", json::shape<Pipeline>(), json::shape<Wrapped>().keys_only());
}

struct RouteLocal {};
struct RouteCloud {
    std::string provider;
    std::string model;
};
constexpr auto json_declare(json::Tag<RouteLocal>) { return json::record<RouteLocal>("Local"); }
constexpr auto json_declare(json::Tag<RouteCloud>) {
    return json::record<RouteCloud>("Cloud", required("provider", &RouteCloud::provider),
                                    required("model", &RouteCloud::model));
}
struct Route : std::variant<RouteLocal, RouteCloud> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Route>) {
    return json::tagged<Route>("Route", json::alternative<RouteLocal>("local", "Local"),
                               json::alternative<RouteCloud>("cloud", "Cloud"));
}

struct Desired {
    std::vector<Stored> pipelines;
    // Starts as RouteLocal, the first alternative of Route. None of the four keys of Desired is
    // required.
    Route routing;
    std::optional<std::uint64_t> telemetry_interval_secs;
    bool peer_serving_enabled = false;
};
constexpr auto json_declare(json::Tag<Desired>) {
    return json::record<Desired>("DesiredState", defaulted("pipelines", &Desired::pipelines),
                                 defaulted("routing", &Desired::routing),
                                 defaulted("telemetry_interval_secs", &Desired::telemetry_interval_secs),
                                 defaulted("peer_serving_enabled", &Desired::peer_serving_enabled));
}

// A string literal converts to the std::string alternative, not to bool, because the variant's
// converting constructor rules out narrowing. For the same reason an int variable does not convert
// to double here; pass a double.
struct Scalar : std::variant<bool, double, std::string> {
    using variant::variant;
};
constexpr auto json_declare(json::Tag<Scalar>) { return json::untagged<Scalar>("Scalar"); }

struct ImagePrep {
    std::uint32_t width = 0;
    // The length is part of the type, so mean always holds three floats, zero until read.
    std::array<float, 3> mean{};
};
constexpr auto json_declare(json::Tag<ImagePrep>) {
    return json::record<ImagePrep>("ImagePrep", required("width", &ImagePrep::width), required("mean", &ImagePrep::mean));
}

struct Manifest {
    std::string input;
    std::vector<std::string> labels;
    // The declaration gives no default function for top_k, unlike port in StartServing, so 5 is
    // stated only here.
    std::size_t top_k = 5;
};
constexpr auto json_declare(json::Tag<Manifest>) {
    return json::record<Manifest>("ClassifierManifest", required("input", &Manifest::input),
                                  defaulted("labels", &Manifest::labels),
                                  defaulted("top_k", &Manifest::top_k).expecting("usize"));
}

// Control-socket messages: externally tagged.
struct StatusRequest {};
// Like StatusRequest, it has no members and no declaration of its own; the name "Reload" in
// Request's declaration is all that represents it.
struct ReloadRequest {};
struct SetServing {
    std::string pipeline_id;
    bool serve = false;
};
constexpr auto json_declare(json::Tag<SetServing>) {
    return json::record<SetServing>("SetServing", required("pipeline_id", &SetServing::pipeline_id),
                                    required("serve", &SetServing::serve));
}
struct Request : std::variant<StatusRequest, ReloadRequest, SetServing> {
    using variant::variant;
};
// The first two variants carry nothing beyond their names, while SetServing brings the required
// keys of its own record.
constexpr auto json_declare(json::Tag<Request>) {
    return json::externally_tagged<Request>("Request", json::unit_variant<StatusRequest>("Status"),
                                            json::unit_variant<ReloadRequest>("Reload"),
                                            json::struct_variant<SetServing>("SetServing"));
}
struct OkReply {};
struct Response : std::variant<OkReply, std::string> {
    using variant::variant;
};
// "Err" carries its string directly, with no record around it, and "Ok" carries nothing. A
// default-constructed Response is the Ok one.
constexpr auto json_declare(json::Tag<Response>) {
    return json::externally_tagged<Response>("Response", json::unit_variant<OkReply>("Ok"),
                                             json::newtype_variant<std::string>("Err"));
}

// Writing: keys left out when none or empty, never written, a map, any JSON value.
struct ModelView {
    std::string id;
    std::optional<std::string> alias;
    std::optional<std::uint32_t> context;
    std::map<std::string, std::uint32_t> contexts;
    std::optional<std::string> legacy;
    // Read as a full JSON value rather than skipped, so the nesting limit applies. 127 nested
    // arrays parse on their own, but inside this record's object they reach level 128 and the read
    // fails.
    json::Value metadata;
};
// The keys differ in how they are written: context is left out when it has no value, contexts when
// the map is empty, and legacy can be read but is never written. alias is optional without any
// such rule.
constexpr auto json_declare(json::Tag<ModelView>) {
    return json::record<ModelView>("ModelView", required("id", &ModelView::id), optional("alias", &ModelView::alias),
                                   optional("context", &ModelView::context).left_out_when_none(),
                                   defaulted("contexts", &ModelView::contexts).left_out_when_empty(),
                                   optional("legacy", &ModelView::legacy).never_written(),
                                   defaulted("metadata", &ModelView::metadata));
}

// A tagged record whose variant holds any JSON value.
struct Note {
    json::Value data;
};
constexpr auto json_declare(json::Tag<Note>) { return json::record<Note>("Note", required("data", &Note::data)); }
struct Annotation : std::variant<Note> {
    using variant::variant;
};
// A variant with one alternative still goes through the tag, here "note", before the free-form
// data is reached.
constexpr auto json_declare(json::Tag<Annotation>) {
    return json::tagged<Annotation>("Annotation", json::alternative<Note>("note", "Note"));
}

// An entry read as Stored (plain or wrapped) and always written plain.
struct PipelineEntry {
    Pipeline pipeline;
    // Not part of the JSON form: neither conversion below touches it, so an entry just read has
    // false, and true is lost when an entry is written and read back.
    bool installed = false;
};
// Reading first produces a Stored and then unwraps it; writing builds a Stored holding the
// Pipeline alternative. An entry that came in under "pipeline" therefore does not go out in the
// same form.
constexpr auto json_declare(json::Tag<PipelineEntry>) {
    return json::converted<PipelineEntry, Stored>(
        +[](Stored s) {
            // get_if returns null unless the entry was wrapped. Stored is taken by value, so the
            // pipeline can be moved out instead of copied, and installed keeps its false.
            if (auto* w = std::get_if<Wrapped>(&s)) return PipelineEntry{std::move(w->pipeline)};
            // With Wrapped ruled out, Pipeline is the only other alternative, so this get matches
            // what is held.
            return PipelineEntry{std::get<Pipeline>(std::move(s))};
        },
        +[](const PipelineEntry& e) { return Stored{e.pipeline}; });
}

// A hand-written form: a version "major.minor" carried as a string.
struct Version {
    int major = 0;
    int minor = 0;
};
// The pointer from as_string refers to text held by v, which lives until the function returns. The
// null test has to come before sscanf, since a value that is not a string has no text to scan.
// sscanf returns how many numbers it stored: "3.7" gives 2 and is accepted as major 3, minor 7,
// while "3" gives 1 and is an error.
inline std::expected<Version, json::JsonError> version_from_value(json::Value v) {
    const auto* s = v.as_string();
    Version out;
    if (s == nullptr || std::sscanf(s->c_str(), "%d.%d", &out.major, &out.minor) != 2) {
        return std::unexpected(json::JsonError{"invalid version", 0, 0});
    }
    // Reached only when both numbers were stored. For "3", major was already set, but that
    // half-filled result is dropped with the error.
    return out;
}
// Writes the numbers, not the text they were read from: "03.7" is read as 3 and 7 and comes back
// as "3.7".
inline json::Value version_to_value(const Version& v) {
    return json::Value(std::to_string(v.major) + "." + std::to_string(v.minor));
}
// Both functions work on a whole json::Value, so Version needs no keys. Release then uses it as an
// ordinary required member.
constexpr auto json_declare(json::Tag<Version>) { return json::via_value<Version>(&version_from_value, &version_to_value); }
struct Release {
    Version version;
};
constexpr auto json_declare(json::Tag<Release>) {
    return json::record<Release>("Release", required("version", &Release::version));
}

}  // namespace json_test
