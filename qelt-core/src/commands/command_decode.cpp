/*
 * Decodes a control command by two routes and words a decoded command for the log. The value
 * route, control_command_decode, strips "id" and "type" from a copy of the object and hands the
 * remaining keys to the payload parser its type selects; it gives either a command or an error
 * text. The text route, control_command_decode_text, reads the bytes straight into a record of the
 * same arguments and gives either a command or nothing, in which case the caller has to parse the
 * value and take the first route. Both routes map the same type names to the same commands, so a
 * change to one mapping belongs in the other as well.
 */
#include "commands/command_decode.hpp"

#include <fmt/format.h>

#include <optional>
#include <string_view>
#include <tuple>
#include <utility>

#include "commands/payloads.hpp"

namespace qelt_core::commands {
namespace {

// Joins a payload parser to the command built from its result. The parser's error passes on
// unchanged, so the sender sees the parser's own text, and make runs only on a payload that read
// successfully.
template <typename Payload, typename Make>
Result<ControlCommand> read_as(Result<Payload> (*reader)(json::Value), json::Value rest, Make make) {
    auto payload = reader(std::move(rest));
    if (!payload) return fail(std::move(payload.error()));
    return ControlCommand(make(std::move(*payload)));
}

// Expects rest without "id" and "type", because the parsers take only the keys of their own
// arguments. With type "CANCEL_DEPLOY" and rest {"pipeline_id":"p1"} the result is
// CancelDeploy{"p1"}.
Result<ControlCommand> decode_payload(std::string_view type, json::Value rest) {
    using namespace command;
    if (type == "DEPLOY_MODEL") {
        return read_as(&parse_deploy_model_payload, std::move(rest), [](DeployModel p) {
            return Deploy{std::move(p.pipeline_id), std::move(p.model_name), std::move(p.config)};
        });
    }
    // Four types share the pipeline-only parser: this one, both inference types and STOP_SERVING.
    // Their arguments look alike, so the type string alone decides which command comes out.
    if (type == "CANCEL_DEPLOY") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return CancelDeploy{std::move(p.pipeline_id)}; });
    }
    if (type == "START_MODEL") {
        return read_as(&parse_pipeline_with_config_payload, std::move(rest), [](PipelineWithConfig p) {
            return StartModel{std::move(p.pipeline_id), std::move(p.config)};
        });
    }
    if (type == "START_MODEL_INFERENCE") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return StartInference{std::move(p.pipeline_id)}; });
    }
    if (type == "STOP_MODEL_INFERENCE") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return StopInference{std::move(p.pipeline_id)}; });
    }
    // The payload and the command are both called StartServing, and the using directive makes both
    // visible here, so each has to be qualified: commands:: is the parsed payload, command:: the
    // resulting command.
    if (type == "START_SERVING") {
        return read_as(&parse_start_serving_payload, std::move(rest), [](commands::StartServing p) {
            return command::StartServing{std::move(p.pipeline_id), std::move(p.host),
                                         std::move(p.model_display_name), p.port};
        });
    }
    if (type == "STOP_SERVING") {
        return read_as(&parse_pipeline_only_payload, std::move(rest),
                       [](PipelineOnly p) { return StopServing{std::move(p.pipeline_id)}; });
    }
    if (type == "UNINSTALL_MODEL") {
        return read_as(&parse_uninstall_model_payload, std::move(rest), [](UninstallModel p) {
            return Uninstall{std::move(p.pipeline_id), std::move(p.filename_on_server), std::move(p.file_extension),
                             p.force_stop};
        });
    }
    if (type == "UPDATE_PIPELINE") {
        return read_as(&parse_pipeline_with_config_payload, std::move(rest), [](PipelineWithConfig p) {
            return UpdatePipeline{std::move(p.pipeline_id), std::move(p.config)};
        });
    }
    // The empty payload is still parsed, so that a stray argument beside "type" is refused instead
    // of being silently dropped.
    if (type == "STATUS") {
        return read_as(&parse_empty_payload, std::move(rest), [](Empty) { return command::Status{}; });
    }
    if (type == "UPDATE_AGENT") {
        return read_as(&parse_empty_payload, std::move(rest), [](Empty) { return UpdateAgent{}; });
    }
    if (type == "UPDATE_AGENT_CONFIG") {
        return read_as(&parse_agent_config_only_payload, std::move(rest),
                       [](AgentConfigOnly p) { return UpdateAgentConfig{std::move(p.agent_config)}; });
    }
    // Reached only when no name above matched exactly; "status" in lower case ends here as
    // "unknown type status".
    return fail(CoreError::invalid_command(fmt::format("unknown type {}", type)));
}

// The bytes of a command as the typed reader takes them: the arguments of one type beside
// "id" and "type", which are read as any value and looked at afterwards, as the value path
// does. A pipeline's config reads from its text as from its value: with its kind first its
// keys go straight into the kind's record, otherwise they are held first, and what only one
// of the two would accept (a key given twice) is a fault here, which leaves the command to
// the value. Each is an argument record with "id"
// and "type" added to the keys it takes; its own keys keep their kinds and defaults, from
// its one declaration.
template <typename Payload>
struct WithEnvelope : Payload {
    // These two members exist so that the record accepts the keys. Their values are not read from
    // here: the id and type in use come from the envelope that control_command_decode_text reads
    // first.
    json::Value id;
    json::Value type;
};

// Rebinds a field declared for a base class C to the derived record W; a pointer to a base member
// converts to one of the derived class. The other attributes are copied by position, so this list
// has to follow the member order of json::Field.
template <typename W, typename C, typename M>
constexpr json::Field<W, M> as_member_of(json::Field<C, M> f) {
    return json::Field<W, M>{f.key,       static_cast<M W::*>(f.member), f.presence, f.make_default,
                             f.omit_none, f.omit_empty,                  f.written,  f.expecting_text};
}

// Builds the record's declaration at compile time from the payload's own: std::apply unpacks the
// payload's tuple of fields, and each is rebound to W and placed after "id" and "type". For
// PipelineOnly the record thus takes "id", "type" and "pipeline_id". An argument record must not
// declare a key "id" or "type" itself, or the key would stand twice in one record.
template <typename Payload>
constexpr auto json_declare(json::Tag<WithEnvelope<Payload>>) {
    using W = WithEnvelope<Payload>;
    constexpr auto payload = json_declare(json::Tag<Payload>{});
    return std::apply(
               [name = payload.name](auto... field) {
                   // Both envelope keys are defaulted, so a command without an "id" still reads by
                   // this route.
                   return json::record<W>(name, json::defaulted("id", &W::id),
                                          json::defaulted("type", &W::type), as_member_of<W>(field)...);
               },
               payload.fields)
        .unknown_keys_refused();
}

// Drops the reader's error on purpose: a fault here only sends the command to the value route,
// whose error text is the one reported.
template <typename Wire>
std::optional<Wire> read_wire(std::string_view text) {
    auto wire = json::from_json_text<Wire>(text);
    if (!wire) return std::nullopt;
    return std::move(*wire);
}

// Nothing is returned both for a fault in the text and for a type not listed here. A type known
// only to decode_payload therefore still decodes, by way of the value.
std::optional<ControlCommand> decode_payload_text(std::string_view type, std::string_view text) {
    using namespace command;
    if (type == "STATUS") {
        // The record's content is not needed, but reading it checks the whole text: broken JSON or
        // an extra key gives nothing here.
        if (!read_wire<WithEnvelope<Empty>>(text)) return std::nullopt;
        return ControlCommand(command::Status{});
    }
    if (type == "UPDATE_AGENT") {
        if (!read_wire<WithEnvelope<Empty>>(text)) return std::nullopt;
        return ControlCommand(UpdateAgent{});
    }
    if (type == "CANCEL_DEPLOY" || type == "START_MODEL_INFERENCE" || type == "STOP_MODEL_INFERENCE" ||
        type == "STOP_SERVING") {
        auto wire = read_wire<WithEnvelope<PipelineOnly>>(text);
        if (!wire) return std::nullopt;
        std::string id = std::move(wire->pipeline_id);
        if (type == "CANCEL_DEPLOY") return ControlCommand(CancelDeploy{std::move(id)});
        if (type == "START_MODEL_INFERENCE") return ControlCommand(StartInference{std::move(id)});
        if (type == "STOP_MODEL_INFERENCE") return ControlCommand(StopInference{std::move(id)});
        // Stands for STOP_SERVING, the one type left of the four in the condition. Another type
        // added to that condition needs its own return above this line.
        return ControlCommand(StopServing{std::move(id)});
    }
    if (type == "START_MODEL" || type == "UPDATE_PIPELINE") {
        auto wire = read_wire<WithEnvelope<PipelineWithConfig>>(text);
        if (!wire) return std::nullopt;
        if (type == "START_MODEL") return ControlCommand(StartModel{std::move(wire->pipeline_id), std::move(wire->config)});
        return ControlCommand(UpdatePipeline{std::move(wire->pipeline_id), std::move(wire->config)});
    }
    if (type == "DEPLOY_MODEL") {
        auto wire = read_wire<WithEnvelope<DeployModel>>(text);
        if (!wire) return std::nullopt;
        return ControlCommand(
            Deploy{std::move(wire->pipeline_id), std::move(wire->model_name), std::move(wire->config)});
    }
    if (type == "START_SERVING") {
        auto wire = read_wire<WithEnvelope<commands::StartServing>>(text);
        if (!wire) return std::nullopt;
        auto& p = *wire;
        return ControlCommand(
            command::StartServing{std::move(p.pipeline_id), std::move(p.host), std::move(p.model_display_name), p.port});
    }
    if (type == "UNINSTALL_MODEL") {
        auto wire = read_wire<WithEnvelope<UninstallModel>>(text);
        if (!wire) return std::nullopt;
        auto& p = *wire;
        return ControlCommand(Uninstall{std::move(p.pipeline_id), std::move(p.filename_on_server),
                                        std::move(p.file_extension), p.force_stop});
    }
    if (type == "UPDATE_AGENT_CONFIG") {
        auto wire = read_wire<WithEnvelope<AgentConfigOnly>>(text);
        if (!wire) return std::nullopt;
        return ControlCommand(UpdateAgentConfig{std::move(wire->agent_config)});
    }
    return std::nullopt;
}

}  // namespace

// The id is filled in before the type is looked at, so later errors still carry it:
// {"id":"7","type":"X"} gives id "7" together with "unknown type X". Only a value that is no
// object fails without one.
DecodedCommand control_command_decode(const json::Value& value) {
    DecodedCommand out;
    const json::Object* object = value.as_object();
    if (object == nullptr) {
        out.command = fail(CoreError::invalid_command("not an object"));
        return out;
    }
    json::Object rest = *object;
    if (const json::Value* id = rest.find("id"); id != nullptr && id->as_string() != nullptr) {
        out.id = *id->as_string();
    }
    // Erased whatever its kind. A numeric id counts as no id, and left in place it would reach the
    // payload parser as an unknown key.
    rest.erase("id");

    std::optional<std::string> type;
    // The text is copied out because t points into rest and the erase below removes it. A "type"
    // that is not text leaves the optional empty and is reported as missing.
    if (const json::Value* t = rest.find("type"); t != nullptr && t->as_string() != nullptr) type = *t->as_string();
    rest.erase("type");
    if (!type) {
        out.command = fail(CoreError::invalid_command("missing type"));
        return out;
    }
    out.command = decode_payload(*type, json::Value(std::move(rest)));
    return out;
}

std::optional<DecodedCommand> control_command_decode_text(std::string_view text) {
    // Placeholders are expanded in the parsed value, and an escape may spell their "$".
    if (text.find('$') != std::string_view::npos || text.find("\\u") != std::string_view::npos) return std::nullopt;
    // The type says which record to read; it and the id lead a command as the control plane
    // writes it, so finding them reads little more than themselves. The record's read then
    // takes the whole text, a repeated "id" or "type" included.
    static constexpr std::string_view kEnvelope[] = {"id", "type"};
    // Filled in the order of kEnvelope: index 0 is the id, index 1 the type.
    json::Value envelope[2];
    // A type that is absent or not text is left to the value route, which words it as "missing
    // type".
    if (!json::read_leading_members(text, kEnvelope, envelope) || !envelope[1].is_string()) return std::nullopt;
    auto command = decode_payload_text(*envelope[1].as_string(), text);
    if (!command) return std::nullopt;
    DecodedCommand out;
    // An id of another kind is ignored, as control_command_decode does.
    if (auto* id = envelope[0].as_string()) out.id = std::move(*id);
    out.command = std::move(*command);
    return out;
}

// The visitor has one overload for each alternative of ControlCommand, so a new command does not
// compile until it has a log line here. The port shown for a serving start is the one the command
// asked for.
std::string format_control_command(const ControlCommand& cmd) {
    using namespace command;
    struct Formatter {
        std::string operator()(const Deploy& c) const {
            return fmt::format("deploy {} ({})", c.model_name, c.pipeline_id);
        }
        std::string operator()(const CancelDeploy& c) const { return "cancel deploy " + c.pipeline_id; }
        std::string operator()(const StartModel& c) const { return "start model " + c.pipeline_id; }
        std::string operator()(const StartInference& c) const { return "start inference " + c.pipeline_id; }
        std::string operator()(const StopInference& c) const { return "stop inference " + c.pipeline_id; }
        std::string operator()(const command::StartServing& c) const {
            return fmt::format("start serving '{}' on port {} ({})", c.model_display_name, c.port, c.pipeline_id);
        }
        std::string operator()(const StopServing& c) const { return "stop serving " + c.pipeline_id; }
        std::string operator()(const Uninstall& c) const { return "uninstall " + c.pipeline_id; }
        std::string operator()(const UpdatePipeline& c) const { return "update pipeline " + c.pipeline_id; }
        std::string operator()(const command::Status&) const { return "status requested"; }
        std::string operator()(const UpdateAgent&) const { return "agent update requested"; }
        std::string operator()(const UpdateAgentConfig&) const { return "agent config update requested"; }
    };
    return std::visit(Formatter{}, cmd);
}

}  // namespace qelt_core::commands
