/*
 * Fills a fake store with installable engine archives that all contain the same fake program. The
 * program is read once, packed under each engine's executable name and added to an index, which is
 * published last, after every build is in it.
 */
#include "support/fake_engine_builds.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "support/archive_builder.hpp"
#include "support/fake_engine_program.hpp"
#include "support/file_text.hpp"

namespace qelt_test {

void publish_fake_engine_builds(FakeStore& store, bool with_vulkan) {
    const std::string program = read_file(fake_engine::program());
    StoreIndex index;
    const std::pair<const char*, const char*> builds[] = {
        {"llama-cpp", "llama-server"}, {"llama-swap", "llama-swap"}, {"whisper-cpp", "whisper-server"}};
    for (const auto& [build, executable] : builds) {
        index.set_default("engines", build, "1.0.0");
        // Mode 0755 marks the packed file as executable.
        const std::string archive = make_tar_gz({ArchiveEntry::file(executable, program, 0755)});
        index.add_build(store, "engines", build, "1.0.0", "linux-x64", std::string("engines/") + build + ".tar.gz",
                        archive);
        // The string_view makes this compare text; two plain char pointers would compare
        // addresses.
        if (with_vulkan && std::string_view(build) != "llama-swap") {
            index.add_build(store, "engines", build, "1.0.0", "linux-x64-vulkan",
                            std::string("engines/") + build + "-vulkan.tar.gz", archive);
        }
    }
    index.publish(store);
}

}  // namespace qelt_test
