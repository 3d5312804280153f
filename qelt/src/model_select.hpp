#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control/client.hpp"
#include "control/replies.hpp"
#include "foundation/error.hpp"
#include "session/session_record.hpp"
#include "status/status_record.hpp"

// How the model commands find the one model a user named: on the device, in what the control
// plane offers, and the texts that say why none or several matched.
namespace quorvane {

// ASCII case-insensitive equality: same length, same bytes once A-Z are lowered. No trimming,
// no other folding, so a leading blank or a non-ASCII capital never matches.
bool ascii_equal_ignore_case(std::string_view a, std::string_view b);

// Exactly one of: the matching record, nothing (the query), or several (the query and the
// label of each match, in list order).
template <typename T>
struct Selection {
    enum class Kind { One, NotFound, Ambiguous };
    Kind kind = Kind::NotFound;
    const T* one = nullptr;
    std::string query;
    std::vector<std::string> labels;
};

// Keeps every record one of whose `fields` equals the query (a record counts once); `label`
// names a record in the ambiguity text.
template <typename T, typename Fields, typename Label>
Selection<T> select_model(const std::vector<T>& records, std::string_view query, Fields fields, Label label) {
    Selection<T> selection;
    selection.query = std::string(query);
    std::vector<const T*> kept;
    for (const T& record : records) {
        bool matches = false;
        for (const std::string_view field : fields(record)) matches = matches || ascii_equal_ignore_case(field, query);
        if (matches) kept.push_back(&record);
    }
    if (kept.empty()) return selection;
    if (kept.size() == 1) {
        selection.kind = Selection<T>::Kind::One;
        selection.one = kept.front();
        return selection;
    }
    selection.kind = Selection<T>::Kind::Ambiguous;
    for (const T* record : kept) selection.labels.push_back(label(*record));
    return selection;
}

// The device's models by pipeline id, model name or alias; labelled "{display name} [{pipeline}]".
Selection<qelt_core::status::ModelView> select_device_model(const std::vector<qelt_core::status::ModelView>& models,
                                                            std::string_view query);
// The offered catalogue by id, display name or file name; labelled "{display name} [{id}]".
Selection<qelt_core::control::AvailableModel> select_deploy_model(
    const std::vector<qelt_core::control::AvailableModel>& offered, std::string_view query);
// The whole catalogue by id or display name (only exactly one match is used).
Selection<qelt_core::control::AvailableModel> select_catalogue_model(
    const std::vector<qelt_core::control::AvailableModel>& catalogue, std::string_view query);

// The alias when there is one, else the model name.
std::string model_display_name(const qelt_core::status::ModelView& model);

inline constexpr std::string_view kOnThisDevice = "this device has";
inline constexpr std::string_view kControlOffers = "Control offers";

// "{place} no model called {query}; `quorvane {list}` lists them", or for several
// "{query} matches more than one model; use its id: {label}, {label}".
template <typename T>
qelt_core::CoreError model_lookup_error(const Selection<T>& selection, std::string_view place,
                                        std::string_view list_command);
qelt_core::CoreError model_not_found_error(std::string_view query, std::string_view place,
                                           std::string_view list_command);
qelt_core::CoreError model_ambiguous_error(std::string_view query, const std::vector<std::string>& labels);

template <typename T>
qelt_core::CoreError model_lookup_error(const Selection<T>& selection, std::string_view place,
                                        std::string_view list_command) {
    if (selection.kind == Selection<T>::Kind::Ambiguous) return model_ambiguous_error(selection.query, selection.labels);
    return model_not_found_error(selection.query, place, list_command);
}

// The stored session and a control-plane client for it; no session is the error that says how
// to register, an unreadable one its own error.
boost::asio::awaitable<qelt_core::Result<std::pair<qelt_core::session::Session, qelt_core::control::ControlClient>>>
open_registered_client(std::filesystem::path root);

// The device model the query names: directly, or through the one catalogue entry whose file
// the device holds under that name. Control-plane failures on the way are dropped and end in
// the not-found text.
boost::asio::awaitable<qelt_core::Result<qelt_core::status::ModelView>> find_device_model(
    qelt_core::status::StatusSnapshot snapshot, std::string query, std::filesystem::path root);
// The same in the status of the running agent, asked first; without an agent, the error that
// says how to start it.
boost::asio::awaitable<qelt_core::Result<qelt_core::status::ModelView>> find_agent_model(std::string query,
                                                                                        std::filesystem::path root);

}  // namespace quorvane
