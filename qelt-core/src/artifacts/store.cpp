/*
 * Turns a request for a capability and artifact into an installed directory. fetch_artifact drives
 * the rest: it downloads and parses the index, settles the version, looks up a build, compares its
 * digest with the marker in the destination and, when they differ, downloads and installs the
 * archive. The two small files written by install_and_mark carry state from one run to the next:
 * the marker tells whether the build is current, and the source record lets an installed build
 * stand in when the index can't be fetched. Disk checks and unpacking run on the pool while the
 * coroutine waits.
 */
#include "artifacts/store.hpp"

#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "archive/contained_path.hpp"
#include "artifacts/download.hpp"
#include "artifacts/safe_path.hpp"
#include "foundation/atomic_write.hpp"
#include "foundation/blocking.hpp"
#include "foundation/log.hpp"
#include "foundation/settings.hpp"
#include "foundation/utf8.hpp"
#include "json/json.hpp"

namespace qelt_core::artifacts {
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace http = transport::http;

namespace {

constexpr std::string_view kLogTarget = "qelt_core::store";

CoreError store_error(std::string text) { return CoreError::artifact_store(std::move(text)); }

std::string trim(std::string_view s) {
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    // An empty file sets the fail bit on `text`, not on `in`, so it comes back as an empty string
    // and not as none; callers must tell the two apart.
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return text.str();
}

// installed_build_fits takes this text apart again, so the order of the fields and the slashes
// between them must change in both places together.
std::string source_text(const ArtifactRequest& request, std::string_view version, std::string_view build_id) {
    return fmt::format("{}/{}/{}/{}", request.capability, request.artifact, version, build_id);
}

// An installed build counts as the one asked for when its source record names the same
// capability and artifact, the same version when the caller named one, and a build id
// this machine would choose.
bool installed_build_fits(const fs::path& dest, const ArtifactRequest& request, const std::vector<std::string>& ids) {
    auto marker = read_marker(dest);
    auto source = read_small_file(dest / kArtifactSource);
    // Both records are required, and a blank marker counts as no marker because it names no
    // digest.
    if (!marker || marker->empty() || !source) return false;
    const std::string text = trim(*source);
    const std::string prefix = request.capability + "/" + request.artifact + "/";
    if (!text.starts_with(prefix)) return false;
    const std::string rest = text.substr(prefix.size());
    // The last slash splits off the build id, so a version may itself hold slashes. For
    // "engines/foo/1.2/linux-x64" the prefix "engines/foo/" goes first, "1.2/linux-x64" remains,
    // and it splits into "1.2" and "linux-x64".
    const auto slash = rest.rfind('/');
    if (slash == std::string::npos) return false;
    const std::string version = rest.substr(0, slash);
    const std::string build_id = rest.substr(slash + 1);
    // With no version asked for, whichever one is installed will do: the default is named only in
    // the index, which could not be fetched when this runs.
    if (request.version && *request.version != version) return false;
    // The order of `ids` has no weight here, unlike in artifact_manifest_lookup: a less preferred
    // build that is already installed is still accepted.
    return std::find(ids.begin(), ids.end(), build_id) != ids.end();
}

// The index, read whole but never past the limit, whatever the reply announces.
asio::awaitable<Result<std::string>> fetch_manifest(http::Client& client, const std::string& url) {
    http::Request request("GET", url);
    auto reply = co_await client.stream(std::move(request));
    if (!reply) co_return fail(reply.error());
    if (auto refused = http::status_error(reply->status(), reply->effective_url())) co_return fail(*refused);
    const auto too_large = store_error(fmt::format("manifest at {} exceeds {} bytes", url, kManifestMaxBytes));
    // A declared length over the limit is refused before any of the body is read; a reply that
    // declares none is caught by the size check after reading.
    if (auto declared = reply->content_length(); declared && *declared > kManifestMaxBytes) {
        reply->cancel();
        co_return fail(too_large);
    }
    // The one extra byte separates a body of exactly 8388608 bytes, which is accepted, from a
    // longer one, which reaches 8388609 and is refused.
    auto body = co_await reply->read_body(kManifestMaxBytes + 1);
    if (!body) co_return fail(body.error());
    if (body->size() > kManifestMaxBytes) co_return fail(too_large);
    co_return std::move(*body);
}

}  // namespace

std::string manifest_url(std::string_view base, std::uint64_t cache_buster) {
    return fmt::format("{}/{}?cb={}", base, kManifestPath, cache_buster);
}

Result<json::Value> parse_artifact_manifest(std::string_view body) {
    auto parsed = json::parse_json(body);
    if (!parsed) return fail(store_error("artifact manifest parse: " + parsed.error().text()));
    const json::Value* schema = parsed->find("schema");
    const std::uint64_t* number = schema ? schema->as_u64() : nullptr;
    if (!parsed->is_object() || !number || *number != 1) {
        // "None" covers a missing schema, one that is not an unsigned integer, and a document that
        // is not an object; a readable but different number, such as 2, is shown as "Some(2)".
        const std::string shown = number && parsed->is_object() ? fmt::format("Some({})", *number) : "None";
        return fail(store_error(fmt::format("unsupported manifest schema: {} (want 1)", shown)));
    }
    return std::move(*parsed);
}

Result<std::string> manifest_default_version(const json::Value& manifest, std::string_view capability,
                                             std::string_view artifact) {
    // Walks defaults, capability, artifact, checking that each level is an object before searching
    // it, so a gap or a wrong type at any depth ends in the same error.
    const json::Value* defaults = manifest.find("defaults");
    const json::Value* of_capability = defaults && defaults->is_object() ? defaults->find(capability) : nullptr;
    const json::Value* version =
        of_capability && of_capability->is_object() ? of_capability->find(artifact) : nullptr;
    if (!version || !version->as_string())
        return fail(store_error(fmt::format("no default version for {}/{} in manifest", capability, artifact)));
    return *version->as_string();
}

std::vector<std::string> engine_builds_for(const std::vector<std::string>& suffixes) {
    std::vector<std::string> ids;
    ids.reserve(suffixes.size());
    for (const auto& suffix : suffixes) ids.push_back(std::string(kPlatformId) + suffix);
    return ids;
}

Result<ArtifactEntry> artifact_manifest_lookup(const json::Value& manifest, std::string_view capability,
                                               std::string_view artifact, std::string_view version,
                                               const std::vector<std::string>& build_ids) {
    // Capabilities are top-level keys of the index, next to "schema" and "defaults".
    const json::Value* of_capability = manifest.find(capability);
    const json::Value* of_artifact =
        of_capability && of_capability->is_object() ? of_capability->find(artifact) : nullptr;
    const json::Value* of_version = of_artifact && of_artifact->is_object() ? of_artifact->find(version) : nullptr;
    if (!of_version || !of_version->is_object())
        return fail(store_error(fmt::format("{}/{}/{} not in manifest", capability, artifact, version)));
    for (const auto& id : build_ids) {
        const json::Value* entry = of_version->find(id);
        // Only an id the version doesn't list passes the turn to the next one. A listed entry that
        // is malformed or has a refused path ends the lookup with an error, even if a later id
        // would have worked.
        if (!entry) continue;
        const json::Value* path = entry->is_object() ? entry->find("path") : nullptr;
        const json::Value* sha = entry->is_object() ? entry->find("sha256") : nullptr;
        if (!path || !path->as_string() || !sha || !sha->as_string())
            return fail(store_error(
                fmt::format("manifest {}/{}/{}/{} missing path/sha256", capability, artifact, version, id)));
        // The path is joined to the store base and names the download file. Leading slashes
        // only say "from the store's top" and are dropped; one that climbs out is not the
        // store's to give.
        std::string_view object_path = *path->as_string();
        while (object_path.starts_with('/')) object_path.remove_prefix(1);
        // Checked after the slashes are dropped, so "//a/b" is judged, and returned, as "a/b"; the
        // error message still shows the path as the index wrote it.
        if (!is_safe_store_path(object_path))
            return fail(store_error(fmt::format("manifest {}/{}/{}/{} has an unsafe path: {}", capability, artifact,
                                                version, id, *path->as_string())));
        return ArtifactEntry{id, std::string(object_path), *sha->as_string()};
    }
    // Reached when the version exists but lists none of the wanted ids, which callers can tell by
    // its error kind from a version that isn't in the index.
    return fail(CoreError::platform_artifact_missing(
        fmt::format("{}/{}/{}: no artifact for {} in the store", capability, artifact, version, kPlatformId)));
}

fs::path download_file_for(const fs::path& dest, std::string_view object_path) {
    std::string name(archive::final_component(object_path));
    // The dot put in front makes these names matter: an empty name would give "." and a name of
    // "." would give "..", both directories and not files. A usable name just becomes hidden, so
    // "a/b.zip" for `/opt/x` gives `/opt/.b.zip`.
    if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) name = "artifact";
    fs::path parent = dest.parent_path();
    return parent / ("." + name);
}

std::optional<std::string> read_marker(const fs::path& dest) {
    auto text = read_small_file(dest / kArtifactMarker);
    if (!text) return std::nullopt;
    return trim(*text);
}

Status install_and_mark(const fs::path& archive, const fs::path& dest, std::string_view sha256,
                        std::string_view source, archive::Installer install) {
    // The installer runs before the marker is written, so a failed unpack never records the new
    // digest. It also returns before the removal below, leaving the archive where it was.
    if (auto installed = install(archive, dest); !installed) return installed;
    std::error_code ignored;
    // Failing to delete the archive doesn't undo a successful install, so the error is dropped.
    fs::remove(archive, ignored);
    if (auto marked = save_file_atomic(dest / kArtifactMarker, sha256, AtomicWriteFlags{}); !marked) return marked;
    return save_file_atomic(dest / kArtifactSource, source, AtomicWriteFlags{});
}

asio::awaitable<Status> fetch_artifact(http::Client client, asio::any_io_executor pool, ArtifactRequest request) {
    // The current time in the query makes the URL differ between runs, so a cache that keys on the
    // whole URL doesn't answer with an older index.
    const std::string index_url = manifest_url(artifact_base(), unix_time_now());
    // The same list serves the offline check and the index lookup, so both agree on which builds
    // suit this machine.
    const std::vector<std::string> build_ids = request.build_ids ? *request.build_ids : engine_builds_for({""});

    auto body = co_await fetch_manifest(client, index_url);
    if (!body) {
        // Only an Http error opens the way to the installed build. An index that is too large is a
        // store error and is returned even if the installed build would fit.
        if (body.error().kind() == ErrorKind::Http) {
            auto checking = run_blocking(pool, [&]() -> Result<bool> {
                return installed_build_fits(request.dest, request, build_ids);
            });
            auto fits_result = co_await std::move(checking);
            // A check that itself fails counts as no fit, and the caller then gets the original
            // fetch error.
            const bool fits = fits_result.value_or(false);
            if (fits) {
                log::warn(kLogTarget, "artifact store unreachable; using the installed build",
                          {log::field("capability", request.capability), log::field("artifact", request.artifact),
                           log::field("error", body.error().text())});
                co_return Status{};
            }
        }
        co_return fail(body.error());
    }
    auto manifest = parse_artifact_manifest(*body);
    if (!manifest) co_return fail(manifest.error());

    std::string version;
    if (request.version) {
        version = *request.version;
    } else {
        auto found = manifest_default_version(*manifest, request.capability, request.artifact);
        if (!found) co_return fail(found.error());
        version = *found;
    }
    auto entry = artifact_manifest_lookup(*manifest, request.capability, request.artifact, version, build_ids);
    if (!entry) co_return fail(entry.error());

    auto reading = run_blocking(pool, [&]() -> Result<std::optional<std::string>> {
        return read_marker(request.dest);
    });
    auto marker = co_await std::move(reading);
    // Only digests are compared: a different version with an identical archive counts as installed
    // already. A missing or unreadable marker leads on to the download.
    if (marker && *marker && **marker == entry->sha256) co_return Status{};

    std::string_view object_path = entry->path;
    const std::string object_url = artifact_base() + "/" + std::string(object_path);
    log::info(kLogTarget, "fetching artifact from store",
              {log::field("capability", request.capability), log::field("artifact", request.artifact),
               log::field("version", version), log::field("url", object_url)});
    const fs::path download = download_file_for(request.dest, object_path);
    // The destination has not been touched up to this point, so a failed download leaves an
    // existing install as it was.
    if (auto fetched = co_await fetch_url_to_file(client, pool, object_url, entry->sha256, download); !fetched)
        co_return fetched;

    // Records the version that was settled on, not the one asked for: with no version requested
    // and a default of "1.4", the record says "1.4", which a later offline request for "1.4" can
    // match.
    const std::string source = source_text(request, version, entry->build_id);
    // Built apart from the co_await (the g++ 12 awaiting rule, foundation/blocking.hpp).
    auto installing = run_blocking(pool, [download, dest = request.dest, sha = entry->sha256, source,
                                          install = request.install]() -> Status {
        return install_and_mark(download, dest, sha, source, install);
    });
    co_return co_await std::move(installing);
}

asio::awaitable<Status> fetch_engine(http::Client client, asio::any_io_executor pool, std::string artifact,
                                     fs::path dest, std::optional<std::string> version,
                                     std::vector<std::string> build_ids) {
    ArtifactRequest request;
    request.capability = "engines";
    request.artifact = std::move(artifact);
    request.version = std::move(version);
    request.dest = std::move(dest);
    request.install = archive::install_flat;
    // This sets the optional even for an empty list, so no default build steps in; the lookup then
    // finds nothing and reports the artifact as missing for the platform.
    request.build_ids = std::move(build_ids);
    co_return co_await fetch_artifact(std::move(client), pool, std::move(request));
}

}  // namespace qelt_core::artifacts
