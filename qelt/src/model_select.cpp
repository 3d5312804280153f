/*
 * Resolves the name a user typed to one model, either among those on the device or among those the
 * control plane offers, and words the errors when that fails. The select functions hand
 * select_model the fields to match and a label to show. find_agent_model takes a snapshot from the
 * agent and passes it to find_device_model, which tries the device's own names first and turns to
 * the control plane's catalogue only when nothing matches.
 */
#include "model_select.hpp"

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent_client.hpp"
#include "control/requests.hpp"
#include "foundation/paths.hpp"
#include "onboard/session_file.hpp"

namespace quorvane {

namespace fs = std::filesystem;
using qelt_core::CoreError;
using qelt_core::Result;
using qelt_core::control::AvailableModel;
using qelt_core::status::ModelView;

namespace {

// Folds A to Z only, whatever the locale; other bytes, including those of UTF-8 letters, pass
// through unchanged.
char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The views borrow from the model, which must outlive them.
std::vector<std::string_view> device_fields(const ModelView& model) {
    std::vector<std::string_view> fields{model.pipeline_id, model.model_name};
    if (model.alias) fields.push_back(*model.alias);
    return fields;
}

std::string device_label(const ModelView& model) {
    return fmt::format("{} [{}]", model_display_name(model), model.pipeline_id);
}

std::string catalogue_label(const AvailableModel& model) {
    return fmt::format("{} [{}]", model.display_name, model.model_id);
}

}  // namespace

bool ascii_equal_ignore_case(std::string_view a, std::string_view b) {
    // Besides being quick, the length check keeps b[i] in range below. "Mix-A" equals "mix-a", and
    // two empty strings are equal.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

std::string model_display_name(const ModelView& model) { return model.alias ? *model.alias : model.model_name; }

Selection<ModelView> select_device_model(const std::vector<ModelView>& models, std::string_view query) {
    return select_model(models, query, device_fields, device_label);
}

Selection<AvailableModel> select_deploy_model(const std::vector<AvailableModel>& offered, std::string_view query) {
    // The server's file name is accepted here as well, unlike in select_catalogue_model.
    return select_model(
        offered, query,
        [](const AvailableModel& m) {
            return std::vector<std::string_view>{m.model_id, m.display_name, m.filename_on_server};
        },
        catalogue_label);
}

Selection<AvailableModel> select_catalogue_model(const std::vector<AvailableModel>& catalogue, std::string_view query) {
    return select_model(
        catalogue, query,
        [](const AvailableModel& m) { return std::vector<std::string_view>{m.model_id, m.display_name}; },
        catalogue_label);
}

// The place opens the message directly before "no model called", so it has to read as the start of
// that sentence.
CoreError model_not_found_error(std::string_view query, std::string_view place, std::string_view list_command) {
    // The program's own name, not a development-run hint: this names what to type next.
    return CoreError::message(fmt::format("{} no model called {}; `{} {}` lists them", place, query,
                                          qelt_core::kProgramName, list_command));
}

// The labels carry the id in brackets, which is what the user needs next: "mix" with two labels
// ends in "use its id: Mix [p1], Mix [p2]".
CoreError model_ambiguous_error(std::string_view query, const std::vector<std::string>& labels) {
    return CoreError::message(
        fmt::format("{} matches more than one model; use its id: {}", query, fmt::join(labels, ", ")));
}

boost::asio::awaitable<Result<std::pair<qelt_core::session::Session, qelt_core::control::ControlClient>>>
open_registered_client(fs::path root) {
    // Two levels to check: the load may fail, or it may succeed and find no session, which means
    // an unregistered device and gets advice instead of an error from the load.
    auto loaded = qelt_core::onboard::load_session(root);
    if (!loaded) co_return qelt_core::fail(std::move(loaded.error()));
    if (!*loaded)
        co_return qelt_core::fail(CoreError::message(fmt::format(
            "this device isn't registered; register it with `{} register --registration-key <key>`",
            qelt_core::kProgramName)));
    // The client is built while the session still holds its identity; the move in the return below
    // must stay after it.
    auto client = qelt_core::control::new_control_client(co_await boost::asio::this_coro::executor,
                                                         (*loaded)->identity);
    co_return std::pair{std::move(**loaded), std::move(client)};
}

boost::asio::awaitable<Result<ModelView>> find_device_model(qelt_core::status::StatusSnapshot snapshot,
                                                            std::string query, fs::path root) {
    // The snapshot is a by-value parameter, so its models stay valid across the awaits below. An
    // ambiguous name ends the search here, without asking the control plane.
    const auto direct = select_device_model(snapshot.models, query);
    if (direct.kind == Selection<ModelView>::Kind::One) co_return *direct.one;
    if (direct.kind == Selection<ModelView>::Kind::Ambiguous)
        co_return qelt_core::fail(model_lookup_error(direct, kOnThisDevice, "models"));

    // The user may know the model by the control plane's name for it; the device only by its file.
    auto open = open_registered_client(std::move(root));
    auto opened = co_await std::move(open);
    // A missing registration or a failed fetch is not reported: the search falls through to the
    // not-found error, as it does when the catalogue has no single match.
    if (opened) {
        auto fetch = qelt_core::control::fetch_available_models(opened->second);
        auto listing = co_await std::move(fetch);
        if (listing) {
            const auto entry = select_catalogue_model(listing->models, query);
            if (entry.kind == Selection<AvailableModel>::Kind::One) {
                for (const ModelView& model : snapshot.models) {
                    // The file name links the two sides, compared exactly. If the catalogue calls
                    // "m7.bin" "Mix Seven", the query "Mix Seven" leads to the device model whose
                    // model_name is "m7.bin"; the first such model is returned.
                    if (model.model_name == entry.one->filename_on_server) co_return model;
                }
            }
        }
    }
    co_return qelt_core::fail(model_not_found_error(query, kOnThisDevice, "models"));
}

boost::asio::awaitable<Result<ModelView>> find_agent_model(std::string query, fs::path root) {
    // The root is copied here because it is still needed for the lookup, which takes it by move.
    auto ask = query_agent_or_hint(root);
    auto snapshot = co_await std::move(ask);
    if (!snapshot) co_return qelt_core::fail(std::move(snapshot.error()));
    auto find = find_device_model(std::move(*snapshot), std::move(query), std::move(root));
    co_return co_await std::move(find);
}

}  // namespace quorvane
