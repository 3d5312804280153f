/*
 * Runs the model commands as coroutines that print to the given stream and return failures to the
 * caller. Listing, removal and following a deployment go to the running agent; the offer and the
 * deploy request go to the control plane with the stored session. The two sides are joined by file
 * name: an entry's filename_on_server is looked up among the agent's model names, both for the
 * marks in the listing and for --wait. An accepted request only asks for a deployment, so the wait
 * polls the agent until the model turns up and is installed.
 */
#include "models.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "agent_client.hpp"
#include "control/percent_encode.hpp"
#include "control/requests.hpp"
#include "foundation/paths.hpp"
#include "foundation/settings.hpp"
#include "json/json.hpp"
#include "model_select.hpp"
#include "model_views.hpp"
#include "status.hpp"

namespace quorvane {

namespace fs = std::filesystem;
using qelt_core::CoreError;
using qelt_core::Status;
using qelt_core::control::AvailableModel;
using qelt_core::status::ModelView;
using qelt_core::status::StatusSnapshot;

namespace {

bool is_installed_name(const std::vector<std::string>& installed_names, const std::string& file_name) {
    return std::find(installed_names.begin(), installed_names.end(), file_name) != installed_names.end();
}

// Code points of valid UTF-8 (every byte that does not continue a sequence starts one).
std::size_t character_count(std::string_view text) {
    // Continuation bytes look like 10xxxxxx, which the mask 0xC0 reduces to 0x80. "é" is C3 A9: C3
    // gives C0 and counts, A9 gives 80 and doesn't, so the result is 1. The cast to unsigned keeps
    // a signed char from turning negative before the mask.
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string pad_right(std::string_view text, std::size_t width) {
    std::string padded(text);
    const std::size_t count = character_count(text);
    // The test also guards the unsigned subtraction, which would wrap for a longer text; such a
    // text is returned whole, never cut.
    if (count < width) padded.append(width - count, ' ');
    return padded;
}

std::string no_models_text() {
    return fmt::format(
        "No models on this device. See what Control offers with `{0} models available`, then add one with `{0} "
        "models deploy <model>`.",
        qelt_core::kProgramName);
}

}  // namespace

std::string model_type_label(const std::string& model_type) {
    if (model_type == "language_models") return "language model";
    if (model_type == "audio_transcription") return "transcription";
    return model_type;
}

std::vector<qelt_core::json::Value> models_json_rows(const std::vector<AvailableModel>& offered,
                                                     const std::vector<std::string>& installed_names) {
    std::vector<qelt_core::json::Value> rows;
    for (const AvailableModel& model : offered) {
        qelt_core::json::Object row{
            {"model_id", model.model_id},
            {"model_type", model.model_type},
            {"name", model.display_name},
            {"on_device", is_installed_name(installed_names, model.filename_on_server)},
            {"size_bytes", model.size_bytes},
        };
        rows.emplace_back(std::move(row));
    }
    return rows;
}

std::string format_available_table(const std::vector<AvailableModel>& offered,
                                   const std::vector<std::string>& installed_names) {
    std::size_t name_width = 0;
    // Bytes are never fewer than characters, so no name overflows the column. "Modèle" has 7 bytes
    // but 6 characters: as the longest name it sets a width of 7 and gets one space of padding,
    // and the columns still line up.
    for (const AvailableModel& model : offered) name_width = std::max(name_width, model.display_name.size());
    std::string text;
    for (const AvailableModel& model : offered) {
        text += pad_right(model.display_name, name_width);
        text += "  ";
        // "language model" has 14 characters and gets 2 spaces, "transcription" has 13 and gets 3.
        // A kind passed through unchanged that is longer than 16 pushes the rest of its row to the
        // right.
        text += pad_right(model_type_label(model.model_type), 16);
        text += fmt::format("  {:>9}  {}", format_size(model.size_bytes), model.model_id);
        if (is_installed_name(installed_names, model.filename_on_server)) text += "  (on this device)";
        text += '\n';
    }
    return text;
}

boost::asio::awaitable<Status> run_models_list(fs::path root, bool json, std::ostream& out) {
    auto query = query_agent_or_hint(std::move(root));
    auto snapshot = co_await std::move(query);
    if (!snapshot) co_return qelt_core::fail(std::move(snapshot.error()));
    // Decided before the empty check, so a script that asked for JSON gets JSON even with no
    // models, not the hint in prose.
    if (json) {
        out << qelt_core::json::to_indented_json(snapshot->models) << '\n' << std::flush;
        co_return Status{};
    }
    if (snapshot->models.empty()) {
        out << no_models_text() << '\n' << std::flush;
        co_return Status{};
    }
    for (const ModelView& model : snapshot->models) out << format_model_line(*snapshot, model) << '\n';
    out << std::flush;
    co_return Status{};
}

boost::asio::awaitable<Status> run_models_available(fs::path root, bool json, std::ostream& out) {
    auto open = open_registered_client(root);
    auto opened = co_await std::move(open);
    if (!opened) co_return qelt_core::fail(std::move(opened.error()));
    auto fetch = qelt_core::control::fetch_available_models(opened->second);
    auto listing = co_await std::move(fetch);
    if (!listing) co_return qelt_core::fail(std::move(listing.error()));
    // Both outputs below use the filtered list, so a kind this device can't run appears in
    // neither.
    const auto offered = offered_models(std::move(listing->models));

    // Without a running agent the listing goes on, only without the marks.
    std::vector<std::string> installed;
    auto query = query_agent_or_hint(std::move(root));
    // The error is dropped here and `installed` stays empty, which in the JSON rows makes
    // on_device false for each model, the same as for a model that isn't installed.
    if (auto snapshot = co_await std::move(query)) installed = installed_model_names(snapshot->models);

    if (json) {
        out << qelt_core::json::to_indented_json(models_json_rows(offered, installed)) << '\n' << std::flush;
        co_return Status{};
    }
    if (offered.empty()) {
        out << "Control offers no models this device can run.\n" << std::flush;
        co_return Status{};
    }
    out << format_available_table(offered, installed) << std::flush;
    co_return Status{};
}

boost::asio::awaitable<Status> run_models_deploy(fs::path root, std::string model, bool wait, std::ostream& out) {
    auto open = open_registered_client(root);
    auto opened = co_await std::move(open);
    if (!opened) co_return qelt_core::fail(std::move(opened.error()));
    const auto& client = opened->second;
    auto fetch = qelt_core::control::fetch_available_models(client);
    auto listing = co_await std::move(fetch);
    if (!listing) co_return qelt_core::fail(std::move(listing.error()));
    const auto offered = offered_models(std::move(listing->models));
    // Chosen among the offered entries only: the name of a catalogue model of another kind ends in
    // the not-found text, and a name that fits several entries sends no request.
    const auto chosen = select_deploy_model(offered, model);
    if (chosen.kind != Selection<AvailableModel>::Kind::One)
        co_return qelt_core::fail(model_lookup_error(chosen, kControlOffers, "models available"));
    // `chosen.one` points into `offered`; the copy doesn't depend on that list staying alive and
    // unchanged across the awaits below.
    const AvailableModel entry = *chosen.one;

    auto url = qelt_core::control::build_agent_url(
        client, fmt::format("/models/{}/request-deploy", qelt_core::control::percent_encode(entry.model_id)));
    if (!url) co_return qelt_core::fail(std::move(url.error()));
    qelt_core::transport::http::Request request("POST", std::move(*url));
    request.body = std::string();  // an empty body still goes out as "content-length: 0"
    // Done last, once the URL and the body are set, so that the request is authorised in the form
    // in which it is sent.
    if (auto authorized = qelt_core::control::authorize_request(client, request); !authorized)
        co_return qelt_core::fail(std::move(authorized.error()));
    auto send = qelt_core::control::send_request(client, std::move(request));
    auto reply = co_await std::move(send);
    if (!reply) co_return qelt_core::fail(std::move(reply.error()));
    // A reply alone is not acceptance: the status is checked before anything is printed, so a
    // refused request never claims that Control was asked.
    auto check = qelt_core::control::check_response_status(std::move(*reply));
    auto accepted = co_await std::move(check);
    if (!accepted) co_return qelt_core::fail(std::move(accepted.error()));

    out << fmt::format("Asked Control to deploy {} ({}).\n", entry.display_name, format_size(entry.size_bytes))
        << std::flush;
    if (!wait) {
        out << fmt::format("Follow it with `{} models`.\n", qelt_core::kProgramName) << std::flush;
        co_return Status{};
    }
    // The wait holds the clock by reference, so it is awaited in this frame, which owns the clock,
    // rather than handed back to the caller unfinished.
    auto clock = qelt_core::system_clock();
    auto follow = wait_for_deploy(std::move(root), entry.filename_on_server, out, *clock);
    co_return co_await std::move(follow);
}

namespace {

// What --wait is waiting for while nothing else is printed, so that a quiet terminal is never
// a mystery: the deployment to arrive, or a model that is there to start its download.
std::string waiting_note(const ModelView* model, const std::string& file_name) {
    if (model == nullptr) return "Waiting for the deploy to reach this device.";
    // Installed, downloading or due for a retry each mean that the agent has already acted on the
    // model, and the note falls away; the empty text also tells the loop to print nothing.
    if (!model->installed && !model->progress && !model->retry_at)
        return fmt::format("Waiting for the agent to start the download of {}.", file_name);
    return {};
}

}  // namespace

boost::asio::awaitable<Status> wait_for_deploy(fs::path root, std::string file_name, std::ostream& out,
                                               qelt_core::Clock& clock, DeployWaitTimings timings) {
    // The arrival limit counts from here and is looked at only in rounds that don't find the
    // model. With the default 120 s, a round at exactly 120 s still goes on to another pause, and
    // the first one after it gives up.
    const auto started = clock.now();
    std::string last_line;
    std::string last_note;
    bool seen_download = false;
    // A model the agent lists is waited for without a limit: it is queued, downloading or due
    // for a retry, and only the agent can tell that it failed (its download ending without a
    // retry). Ctrl-C ends the wait; the deployment goes on.
    for (;;) {
        // The root is copied, since each round needs it again. A failed query ends the wait at
        // once, so an agent that stops midway is reported rather than polled on.
        auto query = query_agent_or_hint(root);
        auto snapshot = co_await std::move(query);
        if (!snapshot) co_return qelt_core::fail(std::move(snapshot.error()));
        const auto found = std::find_if(snapshot->models.begin(), snapshot->models.end(),
                                        [&](const ModelView& m) { return m.model_name == file_name; });
        // Points into this round's snapshot and must not be kept for the next one.
        const ModelView* model = found == snapshot->models.end() ? nullptr : &*found;
        if (model == nullptr) {
            if (clock.now() - started > timings.arrival_limit)
                co_return qelt_core::fail(CoreError::message(fmt::format(
                    "the deploy hasn't reached this device after {} s; it may still arrive (check `{}`)",
                    timings.arrival_limit.count(), qelt_core::format_command_hint("models"))));
        } else {
            const std::string line = format_model_line(*snapshot, *model);
            // Has to come before the stopped-download test: a finished download also has no
            // progress and no retry, and would be reported as a failure there. A model that is
            // installed but still shows progress is waited for.
            if (!model->progress && model->installed) {
                out << line << '\n' << std::flush;
                co_return Status{};
            }
            // Needs a download seen in an earlier round, since a model that is merely queued looks
            // the same. Progress in round 1 and neither progress nor retry in round 2 is a
            // failure; with a retry time in round 2 the wait goes on.
            if (seen_download && !model->progress && !model->retry_at)
                co_return qelt_core::fail(CoreError::message(
                    fmt::format("the download of {} stopped before it finished; see `{}` for the error", file_name,
                                qelt_core::format_command_hint("status"))));
            if (model->progress) seen_download = true;
            // Only a changed line is printed, so a state that lasts for many rounds shows once.
            if (line != last_line) {
                out << line << '\n' << std::flush;
                last_line = line;
            }
        }
        // An empty note is remembered as well: after a download has shown, going back to waiting
        // prints the same note again instead of taking it for a repeat.
        if (std::string note = waiting_note(model, file_name); note != last_note) {
            if (!note.empty()) out << note << '\n' << std::flush;
            last_note = std::move(note);
        }
        auto pause = clock.sleep_for(timings.poll_pause);
        co_await std::move(pause);
    }
}

boost::asio::awaitable<Status> run_models_remove(fs::path root, std::string model, std::ostream& out) {
    auto find = find_agent_model(std::move(model), root);
    auto found = co_await std::move(find);
    if (!found) co_return qelt_core::fail(std::move(found.error()));
    // Removal goes by pipeline id, because the user may have typed an alias or a file name. The
    // record was fetched before the removal, so its name is still at hand for the message below.
    auto exchange = agent_request(std::move(root), qelt_core::ipc::request::RemoveModel{found->pipeline_id});
    auto reply = co_await std::move(exchange);
    co_return print_agent_reply(std::move(reply), fmt::format("Removed {} from this device.", model_display_name(*found)),
                                out);
}

}  // namespace quorvane
