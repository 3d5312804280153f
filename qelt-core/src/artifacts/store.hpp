#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "archive/extract.hpp"
#include "foundation/error.hpp"
#include "json/value.hpp"
#include "transport/http/client.hpp"

// The artifact store: a static object store publishing one index that maps a capability
// ("engines", "frameworks"), an artifact and a version to one archive per platform build,
// with its object path and SHA-256. Installed builds are marked with that digest.
namespace qelt_core::artifacts {

inline constexpr std::string_view kPlatformId = "linux-x64";
inline constexpr std::string_view kManifestPath = "index/manifest.v1.json";
inline constexpr std::uint64_t kManifestMaxBytes = 8388608;  // 8 MiB
inline constexpr std::string_view kArtifactMarker = ".artifact-sha256";
// Beside the marker: which capability/artifact/version/build the marked digest belongs
// to, so that an installed build can be recognised while the store is out of reach.
inline constexpr std::string_view kArtifactSource = ".artifact-source";

// The chosen build of the index.
struct ArtifactEntry {
    std::string build_id;
    std::string path;
    std::string sha256;
    bool operator==(const ArtifactEntry&) const = default;
};

// "{base}/index/manifest.v1.json?cb={cache_buster}".
std::string manifest_url(std::string_view base, std::uint64_t cache_buster);

// The index as a JSON value; "artifact manifest parse: {}" or "unsupported manifest schema:
// {} (want 1)" (ArtifactStore) when it is not JSON or not schema 1.
Result<json::Value> parse_artifact_manifest(std::string_view body);

// The index's default version of the artifact, or ArtifactStore "no default version for
// {}/{} in manifest".
Result<std::string> manifest_default_version(const json::Value& manifest, std::string_view capability,
                                             std::string_view artifact);

// "linux-x64" followed by each accelerator suffix, in order.
std::vector<std::string> engine_builds_for(const std::vector<std::string>& suffixes);

// The first of `build_ids` that the version lists decides. ArtifactStore "{}/{}/{} not in
// manifest", "manifest {}/{}/{}/{} missing path/sha256", "manifest {}/{}/{}/{} has an unsafe
// path: {}"; PlatformArtifactMissing "{}/{}/{}: no artifact for linux-x64 in the store".
Result<ArtifactEntry> artifact_manifest_lookup(const json::Value& manifest, std::string_view capability,
                                               std::string_view artifact, std::string_view version,
                                               const std::vector<std::string>& build_ids);

// Where the archive for `dest` is downloaded: a hidden file beside the destination named
// "." and the object's file name ("artifact" when the path has no usable one).
std::filesystem::path download_file_for(const std::filesystem::path& dest, std::string_view object_path);

// The marker's digest, trimmed; none when it is missing or unreadable.
std::optional<std::string> read_marker(const std::filesystem::path& dest);

// Blocking: runs the installer; on success removes the archive and writes the marker (and
// the source record `source`, "capability/artifact/version/build").
Status install_and_mark(const std::filesystem::path& archive, const std::filesystem::path& dest,
                        std::string_view sha256, std::string_view source, archive::Installer install);

struct ArtifactRequest {
    std::string capability;
    std::string artifact;
    std::optional<std::string> version;  // none: the index's default
    std::filesystem::path dest;
    archive::Installer install = archive::install_flat;
    // The build ids to try in order (engines::preferred_engine_builds()); the CPU build when unset.
    std::optional<std::vector<std::string>> build_ids;
};

// Makes `dest` hold the chosen build: reads the index (at most 8 MiB), picks the build,
// returns at once when the marker already names its digest, else downloads the archive
// verified by its digest, unpacks it on `pool` and marks the destination. When the index
// cannot be fetched at all (transport failure or error status) but `dest` holds a marked
// build of the same artifact (and version, when one was asked for), that build is used and
// one warning is logged.
boost::asio::awaitable<Status> fetch_artifact(transport::http::Client client, boost::asio::any_io_executor pool,
                                              ArtifactRequest request);

// fetch_artifact for the capability "engines" with the flat installer, trying `build_ids` in
// their order (the GPU probe's, engines::preferred_engine_builds()).
boost::asio::awaitable<Status> fetch_engine(transport::http::Client client, boost::asio::any_io_executor pool,
                                            std::string artifact, std::filesystem::path dest,
                                            std::optional<std::string> version, std::vector<std::string> build_ids);

}  // namespace qelt_core::artifacts
