/*
 * Carries each page command to whatever can answer it and folds the outcome into one CommandReply.
 * Catalog and deploy requests load the saved session from the data root and act under its
 * identity, channel commands go through send_daemon_command, and the model test speaks HTTP to the
 * serving port on the loopback address. The two setup commands work on the same ui.pending_setup,
 * one to begin the sign-in and one to finish it. Saving diagnostics hands its file work to a
 * blocking executor, then reveals the file. The coroutines hold the Ui by reference across
 * suspensions, so it must outlive them.
 */
#include "ui/page_commands.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "control/client.hpp"
#include "control/percent_encode.hpp"
#include "control/requests.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "foundation/paths.hpp"
#include "foundation/read_file.hpp"
#include "json/json.hpp"
#include "model_views.hpp"
#include "onboard/session_file.hpp"
#include "telemetry/diagnostics.hpp"
#include "telemetry/health_layer.hpp"
#include "transport/http/response.hpp"
#include "ui/desktop_actions.hpp"

namespace quorvane::ui {

namespace fs = std::filesystem;
namespace json = qelt_core::json;
namespace http = qelt_core::transport::http;
using qelt_core::CoreError;

namespace {

// The reply of a command that succeeds with nothing to tell. It is itself JSON, which an empty
// string would not be.
constexpr std::string_view kNull = "null";

CommandReply refused(const CoreError& error) { return std::unexpected(error.text()); }

boost::asio::awaitable<std::expected<qelt_core::control::ControlClient, std::string>> session_control_client(
    const Ui& ui, http::ClientOptions options) {
    // Two different failures: the load itself can fail, and a load that worked can still hold no
    // session, which is answered as "not onboarded".
    auto session = qelt_core::onboard::load_session(ui.data_root);
    if (!session) co_return std::unexpected(session.error().text());
    if (!*session) co_return std::unexpected(CoreError::not_onboarded().text());
    co_return qelt_core::control::new_control_client(co_await boost::asio::this_coro::executor,
                                                     (*session)->identity, std::move(options));
}

// A daemon that has gone reloads nothing; the session is saved all the same.
boost::asio::awaitable<void> request_reload(const Ui& ui) {
    LocalCommand reload = qelt_core::daemon::local::Reload{};
    (void)co_await send_daemon_command(ui, std::move(reload));
}

}  // namespace

boost::asio::awaitable<CommandReply> status_command(const Ui& ui) {
    co_return qelt_core::status::status_snapshot_to_json_string(current_status(ui));
}

boost::asio::awaitable<CommandReply> catalog_command(const Ui& ui, http::ClientOptions options) {
    auto client = co_await session_control_client(ui, std::move(options));
    if (!client) co_return std::unexpected(std::move(client.error()));
    auto listing = co_await qelt_core::control::fetch_available_models(*client);
    if (!listing) co_return refused(listing.error());
    co_return json::to_compact_json(catalog_rows(std::move(listing->models)));
}

boost::asio::awaitable<CommandReply> request_deploy_command(const Ui& ui, std::string model_id,
                                                            http::ClientOptions options) {
    auto client = co_await session_control_client(ui, std::move(options));
    if (!client) co_return std::unexpected(std::move(client.error()));
    // The id goes into the path percent-encoded, since a raw "?" or "#" in it would end the path
    // early.
    auto url = qelt_core::control::build_agent_url(
        *client, fmt::format("/models/{}/request-deploy", qelt_core::control::percent_encode(model_id)));
    if (!url) co_return refused(url.error());
    http::Request request("POST", std::move(*url));
    request.body = std::string();  // "content-length: 0"
    // Authorized last, when method, URL and body are in place, and before the request is moved
    // into send_request.
    if (auto authorized = qelt_core::control::authorize_request(*client, request); !authorized)
        co_return refused(authorized.error());
    auto reply = co_await qelt_core::control::send_request(*client, std::move(request));
    if (!reply) co_return refused(reply.error());
    // A reply that arrived can still be a refusal: its status is checked before the page is told
    // of success.
    auto accepted = co_await qelt_core::control::check_response_status(std::move(*reply));
    if (!accepted) co_return refused(accepted.error());
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandReply> channel_command(const Ui& ui, LocalCommand command) {
    auto queued = co_await send_daemon_command(ui, std::move(command));
    if (!queued) co_return refused(queued.error());
    co_return std::string(kNull);
}

boost::asio::awaitable<CommandReply> setup_begin_command(Ui& ui) {
    // Sign-in errors are already text and pass through unchanged; only the JSON conversion below
    // fails with a CoreError that refused must turn into text.
    auto prompt = co_await qelt_core::onboard::begin_device_code_sign_in(ui.pending_setup);
    if (!prompt) co_return std::unexpected(std::move(prompt.error()));
    auto text = qelt_core::onboard::device_code_prompt_to_json(*prompt);
    if (!text) co_return refused(text.error());
    co_return std::move(*text);
}

boost::asio::awaitable<CommandReply> setup_wait_command(Ui& ui) {
    qelt_core::onboard::SignInContext context;
    context.data_root = ui.data_root;
    // Captures ui by reference and is called from within the setup run, so the Ui must stay alive
    // until the co_await below has finished.
    context.request_reload = [&ui]() { return request_reload(ui); };
    auto device_id = co_await qelt_core::onboard::run_device_code_setup(ui.pending_setup, std::move(context));
    if (!device_id) co_return std::unexpected(std::move(device_id.error()));
    co_return json::to_compact_json(*device_id);
}

// A 2xx reply whose JSON has "choices" counts as an answer and gives the timing object. Transport
// errors and a 2xx body that is not JSON return early with their own text; the remaining cases end
// in the "didn't answer" text at the bottom.
boost::asio::awaitable<CommandReply> test_model_command(const Ui& ui, std::string alias) {
    const std::uint16_t port = current_status(ui).serve_port;
    http::ClientOptions options;
    options.timeout = std::chrono::seconds(180);
    http::Client client(co_await boost::asio::this_coro::executor, options);
    json::Object message{{"content", json::Value(std::string(kModelTestPrompt))}, {"role", json::Value("user")}};
    // The alias is copied, not moved, because the error text at the end still names it. The token
    // limit keeps the reply short whatever the model makes of the prompt.
    json::Object body{{"max_tokens", json::Value(16)},
                      {"messages", json::Value(json::Value::Array{json::Value(std::move(message))})},
                      {"model", json::Value(alias)}};
    http::Request request("POST", fmt::format("http://127.0.0.1:{}/v1/chat/completions", port));
    request.headers.set("content-type", "application/json");
    request.body = json::to_compact_json(json::Value(std::move(body)));
    // Read again after the body is parsed, so the seconds cover the whole round trip and not just
    // the generation. A steady clock is not disturbed when the system time is set.
    const auto started = std::chrono::steady_clock::now();
    auto reply = co_await client.fetch(std::move(request));
    if (!reply) co_return refused(reply.error());
    // Parsed whatever the status, since an error reply may explain itself in JSON. A body that
    // does not parse is an error of its own only under a 2xx status.
    auto parsed = json::parse_json(reply->body);
    const bool success_status = reply->status >= 200 && reply->status <= 299;
    if (success_status && !parsed) co_return refused(qelt_core::control::decoding_error(parsed.error()));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (success_status && parsed->as_object() && parsed->as_object()->contains("choices")) {
        json::Value speed;
        // JSON has no infinity or NaN, so a speed that is missing, not a number or not finite
        // leaves the default value in place; the seconds below are guarded in the same way.
        double value = 0;
        if (const auto* number = parsed->pointer("/timings/predicted_per_second");
            number && number->to_f64(value) && std::isfinite(value))
            speed = json::Value(value);
        std::string out = "{\"seconds\":";
        out += json::to_compact_json(json::Value(std::isfinite(seconds) ? seconds : 0.0));
        out += ",\"tokens_per_second\":";
        out += json::to_compact_json(speed);
        out += "}";
        co_return out;
    }
    // The server's own /error/message wins. Without one, or with an empty one, the status stands
    // in, as in "503 Service Unavailable". A 2xx reply without "choices" comes here too and can
    // read "200 OK".
    std::string detail;
    if (parsed) {
        if (const auto* message_text = parsed->pointer("/error/message"); message_text && message_text->as_string())
            detail = *message_text->as_string();
    }
    if (detail.empty()) {
        const auto phrase = http::reason_phrase(reply->status);
        detail = fmt::format("{} {}", reply->status, phrase.empty() ? std::string_view("<unknown status code>") : phrase);
    }
    co_return std::unexpected(fmt::format("{} didn't answer: {}", alias, detail));
}

// Takes the first usable XDG_DOWNLOAD_DIR line; an unusable one is skipped and the search goes on.
// With the home folder /home/u, "$HOME/Downloads" gives /home/u/Downloads. The result is empty
// when no line fits and there is no home folder either, so callers must check it.
std::optional<fs::path> diagnostics_folder() {
    const auto home = qelt_core::user_home_dir();
    if (const auto config = qelt_core::user_config_dir()) {
        if (auto text = qelt_core::read_whole_file(*config / "user-dirs.dirs")) {
            std::string_view rest = *text;
            while (!rest.empty()) {
                // On a last line without a newline, find gives npos: substr then takes all that is
                // left, and rest becomes empty, which ends the loop.
                const auto end = rest.find('\n');
                std::string_view line = rest.substr(0, end);
                rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
                constexpr std::string_view key = "XDG_DOWNLOAD_DIR=\"";
                if (!line.starts_with(key) || !line.ends_with('"')) continue;
                std::string_view value = line.substr(key.size(), line.size() - key.size() - 1);
                // The file names its folders "$HOME/…" or absolutely; "$HOME/" alone means no folder.
                if (value.starts_with("$HOME")) {
                    if (!home) continue;
                    // Skips the five characters of "$HOME". What follows must start with a slash,
                    // or "$HOMEWORK/x" would be taken for a folder below home.
                    std::string_view below = value.substr(5);
                    if (below.empty() || below == "/") continue;
                    if (!below.starts_with('/')) continue;
                    // The leading slash has to go: joining a path with an absolute one discards
                    // the left side, so "/Downloads" would replace the home folder.
                    return *home / below.substr(1);
                }
                if (value.starts_with('/')) return fs::path(value);
            }
        }
    }
    return home;
}

qelt_core::Result<fs::path> write_diagnostics_file(const fs::path& data_root, const std::string& status_json) {
    const auto folder = diagnostics_folder();
    if (!folder) return qelt_core::fail(CoreError::message("no Downloads or home folder"));
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // A clock set before 1970 puts 0 in the file name instead of a negative number.
    const auto seconds = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
    const fs::path file = *folder / fmt::format("{}-diagnostics-{}.txt", qelt_core::kProgramName, seconds);
    const auto report =
        qelt_core::telemetry::build_diagnostics_report(data_root, status_json, qelt_core::telemetry::log_secret_values());
    if (auto saved = qelt_core::save_file_atomic(file, report, {.owner_only = true, .durable = true}); !saved)
        return qelt_core::fail(std::move(saved.error()));
    return file;
}

boost::asio::awaitable<CommandReply> save_diagnostics_command(const Ui& ui, boost::asio::any_io_executor blocking) {
    std::string status_json;
    // The status is taken here, before the job is handed over, so the job works on its own copies
    // of the text and the path and never touches ui.
    qelt_core::status::write_status_snapshot_pretty(current_status(ui), status_json);
    // Built apart from the co_await: an owning lambda made inside it is destroyed twice.
    auto job = [root = ui.data_root, status_json = std::move(status_json)]() {
        return write_diagnostics_file(root, status_json);
    };
    auto writing = qelt_core::run_blocking(std::move(blocking), std::move(job));
    auto written = co_await std::move(writing);
    if (!written) co_return refused(written.error());
    reveal_in_folder(*written);
    // The path goes back as a JSON string, quoted and escaped, since the page parses the reply.
    co_return json::to_compact_json(written->string());
}

}  // namespace quorvane::ui
