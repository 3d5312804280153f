/*
 * Finds a newer release, downloads it against a published checksum and leaves a tested executable
 * ready to be committed. check_and_stage_update drives the job in a fixed order: version check,
 * format and rollback tests, checksum list, download, unpacking and trial run on the blocking
 * pool, and last the pending journal. The headless form travels as an archive and the desktop form
 * as the executable itself, so the two part ways after the download. A failed step ends the job,
 * so the journal written here names only a version that passed its trial run.
 */
#include "update/stage.hpp"

#include <cctype>

#include <fmt/format.h>

#include "archive/extract.hpp"
#include "artifacts/download.hpp"
#include "control/requests.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "system/process.hpp"
#include "update/boot_guard.hpp"
#include "update/journal.hpp"
#include "update/version_check.hpp"

namespace qelt_core::update {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = transport::http;

std::string release_asset_name(bool headless) {
    return fmt::format("{}-{}-{}-{}.{}", "quorvane-qelt", "linux", "x64", headless ? "headless" : "desktop",
                       headless ? "tar.gz" : "AppImage");
}

std::string release_asset_url(std::string_view version, bool headless) {
    return fmt::format("{}/v{}/{}", release_base(), version, release_asset_name(headless));
}

std::string checksum_list_url(std::string_view version) {
    return fmt::format("{}/v{}/checksums.txt", release_base(), version);
}

bool is_release_version(std::string_view version) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = version.find('.', start);
        const std::string_view part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // An empty part refuses "1..2", "1.2." and the empty string. Nineteen digits are the most
        // that fit a 64-bit unsigned number whatever the digits are, so parse_version reads an
        // accepted part without overflow.
        if (part.empty() || part.size() > 19) return false;
        for (const char c : part) {
            if (c < '0' || c > '9') return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 3;
}

namespace {

// Carriage return counts as space, so in a list with CRLF line ends the last field is still the
// bare file name. The line feed is absent because the caller has already cut the text there.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

bool is_hex64(std::string_view text) {
    if (text.size() != 64) return false;
    for (const char c : text) {
        // The cast matters: passing a negative char to isxdigit is undefined behaviour.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
}

}  // namespace

std::optional<std::string> find_asset_checksum(std::string_view list, std::string_view asset_name) {
    std::size_t start = 0;
    // A list that ends in a line feed gives one more, empty line at start == size, which has no
    // fields and is skipped. Without a final line feed, end becomes the size and start passes it,
    // which ends the loop.
    while (start <= list.size()) {
        std::size_t end = list.find('\n', start);
        if (end == std::string_view::npos) end = list.size();
        const std::string_view line = list.substr(start, end - start);
        start = end + 1;

        std::vector<std::string_view> fields;
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && is_space(line[i])) ++i;
            const std::size_t begin = i;
            while (i < line.size() && !is_space(line[i])) ++i;
            if (i > begin) fields.push_back(line.substr(begin, i - begin));
        }
        // With a single field, the same word would serve as both digest and name.
        if (fields.size() < 2) continue;
        std::string_view name = fields.back();
        while (name.starts_with('*')) name.remove_prefix(1);
        while (name.starts_with("./")) name.remove_prefix(2);
        // A line with the right name but a malformed digest doesn't end the search; a later line
        // for the same asset can still supply the checksum.
        if (name != asset_name || !is_hex64(fields.front())) continue;
        std::string digest(fields.front());
        for (char& c : digest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return digest;
    }
    return std::nullopt;
}

Status unpack_update_package(const fs::path& package, const fs::path& staged) {
    const std::string member = std::string(kProgramName) + std::string(kExecutableSuffix);
    std::error_code ignored;
    // The earlier staged file goes first, so that an archive without the binary doesn't leave the
    // old one looking like the new. A failed removal is ignored and the extraction is tried
    // anyway.
    fs::remove(staged, ignored);
    auto found = archive::extract_file_named(package, member, staged, 0700);
    // Two layers of result: an error means the extraction failed, while a false value means the
    // archive held no such member.
    if (!found) return fail(std::move(found.error()));
    if (!*found) return fail(CoreError::message("no quorvane binary in the update archive"));
    return {};
}

namespace {

// Runs `program --version` with its output captured, for at most `limit`; a run that takes
// longer is killed and counts as failed. An AppImage is asked to run from its own extraction,
// since a device may have no FUSE.
Result<system::Captured> run_version_check(const fs::path& program, std::chrono::milliseconds limit) {
    system::ProcessSpec spec;
    spec.program = program.string();
    spec.args = {"--version"};
    spec.env = {{"APPIMAGE_EXTRACT_AND_RUN", "1"}};
    // Standard error is discarded, so a version printed there can't satisfy the check.
    spec.stderr_to = system::Redirect::null();
    return system::run_captured(std::move(spec), limit);
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

}  // namespace

Status verify_staged_binary(const fs::path& staged, std::string_view version, std::chrono::milliseconds limit) {
    std::error_code ec;
    // Needed above all for the desktop form, which arrives as a plain download and has not been
    // through the extraction that sets 0700.
    fs::permissions(staged, fs::perms(0755), fs::perm_options::replace, ec);
    if (ec) return fail(CoreError::io(ec));
    auto run = run_version_check(staged, limit);
    if (!run) return fail(std::move(run.error()));
    // The program may print any bytes; the converted text serves both the search and the error
    // message.
    const std::string output = control::utf8_lossy(run->output);
    // The version may stand anywhere in the output, so a program name before it or a line feed
    // after it does no harm.
    if (!run->timed_out && run->status.success() && output.find(version) != std::string::npos) return {};
    std::error_code ignored;
    fs::remove(staged, ignored);
    return fail(CoreError::message(fmt::format("staged binary failed verification (reported: {})", trimmed(output))));
}

Status stage_update(const fs::path& package, const fs::path& staged, std::string_view version) {
    auto unpacked = unpack_update_package(package, staged);
    std::error_code ignored;
    // Removed before the result is looked at, so the early return for a failed unpacking leaves no
    // package behind either.
    fs::remove(package, ignored);
    if (!unpacked) return unpacked;
    return verify_staged_binary(staged, version);
}

namespace {

// One mebibyte, the limit handed to read_body so that the list can't take unbounded memory.
constexpr std::size_t kChecksumListLimit = 1 << 20;

// Client and URL are taken by value: they then live in the coroutine frame and outlast its
// suspensions.
asio::awaitable<Result<std::string>> fetch_checksum_list(http::Client client, std::string url) {
    auto fetching = client.stream(http::Request("GET", url));
    auto reply = co_await std::move(fetching);
    if (!reply) co_return fail(std::move(reply.error()));
    // Checked before the body is read, so an error page is never searched as a checksum list.
    if (auto refused = http::status_error(reply->status(), url)) co_return fail(std::move(*refused));
    auto reading = reply->read_body(kChecksumListLimit);
    co_return co_await std::move(reading);
}

}  // namespace

asio::awaitable<Result<std::optional<std::string>>> check_and_stage_update(StageRequest request) {
    if (!request.control) co_return fail(CoreError::not_onboarded());
    auto checking = update::check_latest_version(*request.control);
    auto latest = co_await std::move(checking);
    if (!latest) co_return fail(std::move(latest.error()));
    // Success with an empty value: the agent is up to date, which callers must tell apart from an
    // error.
    if (!*latest) co_return std::optional<std::string>();
    const std::string version = **latest;

    // The text goes into URLs, file checks and the journal: nothing but a plain version.
    if (!is_release_version(version)) {
        co_return fail(CoreError::message(
            fmt::format("latest version {} is not of the form digits.digits.digits; not staging it", version)));
    }
    log::info(kStageTarget, "staging update", {log::field("version", version)});

    // Only the rolled-back version itself is barred. After a rollback of 2.1.0 the job refuses
    // 2.1.0 but goes on with 2.1.1, and a journal still pending doesn't stop it.
    if (auto journal = load_update_journal(request.root);
        journal && journal->phase == UpdatePhase::RolledBack && journal->to == version) {
        co_return fail(CoreError::message(
            fmt::format("update to {} was rolled back on this device; not reapplying", version)));
    }

    const std::string asset = release_asset_name(request.headless);
    const std::string asset_url = release_asset_url(version, request.headless);
    const std::string list_url = checksum_list_url(version);

    auto listing = fetch_checksum_list(request.fetch_client, list_url);
    auto list = co_await std::move(listing);
    if (!list) co_return fail(std::move(list.error()));
    const auto digest = find_asset_checksum(*list, asset);
    if (!digest) co_return fail(CoreError::message(fmt::format("no valid sha256 for {} in {}", asset, list_url)));

    const fs::path staged = staged_executable_path(request.root);
    // The headless archive gets a path of its own because stage_update unpacks it into the staged
    // path and then deletes it. The desktop asset needs no unpacking and is downloaded straight to
    // the staged path.
    const fs::path download = request.headless ? state_dir(request.root) / asset : staged;
    auto downloading = artifacts::fetch_url_to_file(request.fetch_client, request.pool, asset_url, *digest, download);
    if (auto fetched = co_await std::move(downloading); !fetched) co_return fail(std::move(fetched.error()));

    const Root root = request.root;
    const bool headless = request.headless;
    // Unpacking and the trial run block, the latter for up to 60 seconds, so they run on the pool.
    // The lambda captures copies and depends on nothing in this coroutine's frame.
    auto staging = run_blocking(request.pool, [download, staged, version, headless]() -> Status {
        return headless ? stage_update(download, staged, version) : verify_staged_binary(staged, version);
    });
    if (auto done = co_await std::move(staging); !done) co_return fail(std::move(done.error()));

    // Written last: a failure in an earlier step leaves the previous journal as it was. The
    // running version goes in as the one to return to, with no starts counted yet.
    if (auto saved = save_update_journal(root, Journal{QELT_VERSION, version, UpdatePhase::Pending, 0}); !saved) {
        co_return fail(std::move(saved.error()));
    }
    co_return std::optional<std::string>(version);
}

}  // namespace qelt_core::update
