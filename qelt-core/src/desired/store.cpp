/*
 * Keeps the desired state in its JSON file and answers questions about the entries in it. A loaded
 * state has no flags set, so mark_installed_pipelines must run before serving_endpoint or
 * collect_peer_offers can report a model as present. The save functions produce the same bytes
 * with the same writer flags and differ only in when they may skip the write. Paths built here for
 * models first pass is_safe_model_name. A separate conversion builds a state from a legacy
 * configuration document.
 */
#include "desired/store.hpp"

#include <limits>

#include "foundation/atomic_write.hpp"
#include "foundation/log.hpp"
#include "foundation/read_file.hpp"
#include "foundation/settings.hpp"
#include "system/files.hpp"

namespace qelt_core::desired {
namespace fs = std::filesystem;

DesiredState fresh_desired_state() { return DesiredState{}; }

Result<DesiredState> desired_state_load(const Root& root) {
    const fs::path path = desired_json_path(root);
    auto text = read_whole_file(path);
    if (!text) {
        // A missing file is a normal first start; other read errors are returned, since a fresh
        // state would hide a file that may still be good.
        if (is_missing_file(text.error())) return fresh_desired_state();
        return fail(std::move(text.error()));
    }
    auto state = parse_desired_state(*text);
    if (state) return std::move(*state);  // entries are read with both flags false

    auto kept = keep_corrupt_copy(path);
    // Stopping here matters: a fresh state returned now could be saved over the only copy of the
    // unreadable text.
    if (!kept) return fail(std::move(kept.error()));
    log::warn(kDesiredTarget, "desired state unreadable; starting fresh",
              {log::field("error", state.error().text()), log::field("kept_as", *kept)});
    return fresh_desired_state();
}

Status desired_state_save(const DesiredState& state, const Root& root) {
    // The file may hold the routing policy's provider references: owner-only.
    return save_file_atomic(desired_json_path(root), write_desired_state(state),
                            AtomicWriteFlags{.owner_only = true, .durable = true});
}

namespace {

// Compares identity, size and modification time in place of reading the file back. A file swapped
// in by rename normally shows another inode, and one rewritten in place another time.
bool is_same_file(const DurableDesiredFile& durable, const system::FileStatus& file) {
    return file.regular && file.size == durable.bytes.size() && file.device == durable.device &&
           file.inode == durable.inode && file.modified_seconds == durable.modified_seconds &&
           file.modified_nanoseconds == durable.modified_nanoseconds;
}

}  // namespace

Status desired_state_save(const DesiredState& state, const Root& root, std::optional<DurableDesiredFile>& durable) {
    const fs::path path = desired_json_path(root);
    std::string text = write_desired_state(state);
    // Equal bytes alone are not enough, because the file may have changed since; the file is only
    // examined once the cheaper comparison in memory has matched.
    if (durable && durable->bytes == text) {
        if (const auto file = system::lstat_path(path); file && is_same_file(*durable, *file)) return {};
    }
    // Cleared before the write, so that every early return below leaves nothing remembered.
    durable.reset();
    if (auto saved = save_file_atomic(path, text, AtomicWriteFlags{.owner_only = true, .durable = true}); !saved) {
        return saved;
    }
    // The save has already succeeded here. If the file cannot be examined or its size differs,
    // nothing is remembered and the next save writes again, which costs time but loses nothing.
    if (const auto file = system::lstat_path(path); file && file->regular && file->size == text.size()) {
        durable = DurableDesiredFile{.bytes = std::move(text),
                                     .device = file->device,
                                     .inode = file->inode,
                                     .modified_seconds = file->modified_seconds,
                                     .modified_nanoseconds = file->modified_nanoseconds};
    }
    return {};
}

Status desired_state_save_if_changed(const DesiredState& state, const Root& root) {
    const std::string text = write_desired_state(state);
    // Any failed read counts as a difference, so a missing or unreadable file leads to a write,
    // and an error reported is then the write's own.
    if (auto stored = read_whole_file(desired_json_path(root)); stored && *stored == text) return {};
    return save_file_atomic(desired_json_path(root), text, AtomicWriteFlags{.owner_only = true, .durable = true});
}

bool is_safe_model_name(std::string_view name) {
    // Only the whole names "." and ".." are refused; dots elsewhere, as in "a..b", cannot leave
    // the directory without a separator.
    if (name.empty() || name == "." || name == "..") return false;
    for (const char c : name) {
        if (c == '/' || c == '\\' || c == '\0') return false;
    }
    return true;
}

Result<fs::path> model_file_for(const Root& root, std::string_view model_name) {
    if (!is_safe_model_name(model_name)) {
        return fail(CoreError::invalid_command("unsafe model_name: " + std::string(model_name)));
    }
    return model_file_path(root, model_name);
}

bool is_installed_model_file(const fs::path& path, std::optional<std::uint64_t> expected_size) {
    const auto st = system::stat_path(path);
    if (!st || !st->regular || st->size == 0) return false;
    // With no expected size any non-empty regular file passes; with 100 expected, a 60-byte
    // partial copy does not.
    return !expected_size || st->size == *expected_size;
}

bool has_serving_section(const Pipeline& pipeline) {
    if (const auto* llm = std::get_if<LanguageModel>(&pipeline)) return llm->serving.has_value();
    if (const auto* stt = std::get_if<AudioTranscriber>(&pipeline)) return stt->serving.has_value();
    return false;
}

bool is_classifier(const Pipeline& pipeline) {
    return std::holds_alternative<ImageClassifier>(pipeline) || std::holds_alternative<AudioClassifier>(pipeline);
}

// Both flags are worked out anew for each entry, so a model file that has since been deleted turns
// an earlier true back to false.
void mark_installed_pipelines(DesiredState& state, const Root& root) {
    for (auto& entry : state.pipelines) {
        auto path = model_file_for(root, entry.pipeline.model_name());
        // A refused name gives an error in place of a path, which counts here as not installed and
        // is not reported.
        entry.installed = path && is_installed_model_file(*path);
        entry.active = entry.installed && has_serving_section(entry.pipeline);
    }
}

// The pointer leads into state.pipelines, so adding or removing entries can invalidate it. With
// duplicate ids only the first entry is reachable.
PipelineEntry* find_pipeline(DesiredState& state, std::string_view pipeline_id) {
    for (auto& entry : state.pipelines) {
        if (entry.pipeline.pipeline_id() == pipeline_id) return &entry;
    }
    return nullptr;
}

const PipelineEntry* find_pipeline(const DesiredState& state, std::string_view pipeline_id) {
    for (const auto& entry : state.pipelines) {
        if (entry.pipeline.pipeline_id() == pipeline_id) return &entry;
    }
    return nullptr;
}

// Reads only the entry's flags and sections, not the disk or any process, so the view is as
// current as the last marking. Running follows the active flag, while serving is decided by kind.
transport::ModelStatusMessage serving_endpoint(const PipelineEntry& entry) {
    transport::ModelStatusMessage view;
    view.installed = entry.installed;
    view.running = entry.active;
    if (entry.active) view.pid = 1;
    if (!entry.installed) {
        view.serving = false;
        return view;
    }
    const Pipeline& p = entry.pipeline;
    // Being installed is enough for a classifier to count as serving. It has no section to make it
    // active, so after marking it shows serving without running, and no port.
    if (is_classifier(p)) {
        view.serving = true;
        view.serving_pid = 1;
    } else if (std::holds_alternative<LanguageModel>(p) && has_serving_section(p)) {
        view.serving = true;
        view.serving_pid = 1;
        // Language models all report the one port from serve_port(), whereas a transcriber may
        // carry its own.
        view.serving_port = serve_port();
    } else if (const auto* stt = std::get_if<AudioTranscriber>(&p); stt != nullptr && stt->serving) {
        view.serving = true;
        view.serving_pid = 1;
        view.serving_port = stt->serving->port ? *stt->serving->port : stt_backend_port();
    } else {
        view.serving = false;
    }
    return view;
}

namespace {

// The last component of a path when it is a plain name, else none.
std::optional<std::string> last_normal_component(std::string_view path) {
    const fs::path p{std::string(path)};
    std::optional<std::string> last;
    // Root and empty parts are passed over, so "/m/a.gguf/" gives "a.gguf".
    for (const auto& part : p) {
        const std::string text = part.string();
        if (text.empty() || text == "." || text == "/") continue;
        last = text;
    }
    if (!last || *last == "..") return std::nullopt;
    return last;
}

std::optional<std::uint32_t> u32_member(const json::Object& args, std::string_view key) {
    const json::Value* v = args.find(key);
    if (v == nullptr) return std::nullopt;
    // A number too large is dropped, not cut down: 4294967296 gives none, where a bare cast would
    // give 0.
    if (const auto* u = v->as_u64(); u != nullptr && *u <= std::numeric_limits<std::uint32_t>::max()) {
        return static_cast<std::uint32_t>(*u);
    }
    return std::nullopt;
}

std::string strip_gguf_suffixes(std::string name) {
    constexpr std::string_view suffix = ".gguf";
    // Repeated endings all go: "a.gguf.gguf" becomes "a", and ".gguf" alone becomes empty.
    while (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
        name.resize(name.size() - suffix.size());
    }
    return name;
}

}  // namespace

// Elements that are not language models, or lack an arguments object or a text model_path, are
// skipped one by one, so a bad element does not cost the others. A document without a pipelines
// array gives the fresh state.
DesiredState desired_state_from_legacy(const json::Value& legacy, const fs::path& models_dir) {
    DesiredState state = fresh_desired_state();
    const json::Value* pipelines = legacy.find("pipelines");
    if (pipelines == nullptr || !pipelines->is_array()) return state;

    for (const json::Value& element : *pipelines->as_array()) {
        const json::Value* type = element.pointer("/source/type");
        const json::Value* args_value = element.pointer("/source/args");
        if (type == nullptr || type->as_string() == nullptr || *type->as_string() != "language_model") continue;
        if (args_value == nullptr || !args_value->is_object()) continue;
        const json::Object& args = *args_value->as_object();
        const json::Value* model_path = args.find("model_path");
        if (model_path == nullptr || model_path->as_string() == nullptr) continue;

        LanguageModel llm;
        const std::string& path_text = *model_path->as_string();
        // A path with no plain last name, such as "x/..", is kept whole; the name check below then
        // leaves the entry uninstalled.
        llm.model_name = last_normal_component(path_text).value_or(path_text);
        llm.engine.n_ctx = u32_member(args, "n_ctx");
        llm.engine.n_gpu_layers = u32_member(args, "n_gpu_layers");

        const json::Value* active = element.find("active");
        // The legacy active flag decides only whether a serving section is made; the entry's own
        // active flag keeps its default of false.
        if (active != nullptr && active->as_bool() != nullptr && *active->as_bool()) {
            Serving serving;
            const json::Value* alias = args.find("alias");
            serving.alias = alias != nullptr && alias->as_string() != nullptr ? alias->as_string()->str()
                                                                               : strip_gguf_suffixes(llm.model_name);
            if (const json::Value* origins = args.find("cors_allowed_origins");
                origins != nullptr && origins->is_array()) {
                for (const json::Value& origin : *origins->as_array()) {
                    if (const auto* text = origin.as_string()) serving.origins.push_back(*text);
                }
            }
            llm.serving = std::move(serving);
        }
        const json::Value* id = element.find("id");
        // A missing or non-text id becomes an empty string, and the entry is still kept.
        llm.pipeline_id = id != nullptr && id->as_string() != nullptr ? id->as_string()->str() : std::string();

        PipelineEntry entry{Pipeline(std::move(llm))};
        // The name must be checked before the join: appending an absolute path with "/" would
        // discard models_dir altogether.
        entry.installed = is_safe_model_name(entry.pipeline.model_name()) &&
                          is_installed_model_file(models_dir / entry.pipeline.model_name());
        state.pipelines.push_back(std::move(entry));
    }
    return state;
}

// The set merges equal aliases, so the limit counts distinct names: two models called "a" and one
// called "b" fit a limit of 2.
std::set<std::string> collect_peer_offers(const DesiredState& desired, std::uint32_t limit) {
    std::set<std::string> offered;
    for (const auto& entry : desired.pipelines) {
        if (!entry.installed) continue;
        const auto* model = std::get_if<LanguageModel>(&entry.pipeline);
        if (!model || !model->serving) continue;
        offered.insert(pipeline_alias(entry.pipeline));
    }
    // All or nothing: three names against a limit of 2 offer none, not the first two.
    if (offered.size() > limit) offered.clear();
    return offered;
}

}  // namespace qelt_core::desired
