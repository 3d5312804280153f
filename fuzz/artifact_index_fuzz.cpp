// Arbitrary bytes as the artifact store's index: reading it and looking builds up in it answer
// an entry or an error, never crash, and an entry's path is never one that leaves the store.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/safe_path.hpp"
#include "artifacts/store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::artifacts;
    auto manifest = parse_artifact_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!manifest) return 0;
    const std::vector<std::string> builds = engine_builds_for({"cuda", "vulkan"});
    for (const auto& [capability, artifact] : {std::pair{"llm", "llama"}, std::pair{"stt", "whisper"}, std::pair{"a", "b"}}) {
        auto version = manifest_default_version(*manifest, capability, artifact);
        if (!version) continue;
        auto entry = artifact_manifest_lookup(*manifest, capability, artifact, *version, builds);
        if (!entry) continue;
        // The lookup refuses a path that climbs or starts at the root.
        if (!is_safe_store_path(entry->path)) std::abort();
        if (entry->path.starts_with('/') || entry->path == ".." || entry->path.starts_with("../") ||
            entry->path.find("/../") != std::string::npos || entry->path.ends_with("/.."))
            std::abort();
        (void)download_file_for("/nonexistent/dest", entry->path);
    }
    return 0;
}
