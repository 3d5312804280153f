// Feeds arbitrary bytes to the Zenoh batch and message decoders, as a router (or anything
// posing as one) could send them. Built here with clang 16 (Debian packages clang-16 and
// libclang-rt-16-dev), whose libstdc++ 12 offers std::expected only when C++20 concepts are
// announced in full:
//   CXX=clang++-16 CXXFLAGS="-Wno-builtin-macro-redefined -D__cpp_concepts=202002L" \
//     cmake -S . -B build/fuzz -G Ninja -DQELT_BUILD_FUZZ=ON -DQELT_BUILD_TESTS=OFF
//   cmake --build build/fuzz --target zenoh_decoder_fuzz
//   build/fuzz/fuzz/zenoh_decoder_fuzz -max_total_time=60 -max_len=4096
#include <cstddef>
#include <cstdint>
#include <span>

#include "transport/zenoh/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qelt_core::transport::zenoh::wire;
    const ByteView bytes(data, size);

    // A whole batch, as read from a link.
    auto batch = decode_batch(bytes);
    if (batch) {
        for (auto& message : *batch) {
            if (auto* frame = std::get_if<Frame>(&message)) {
                for (auto& net : frame->messages) {
                    if (auto* push = std::get_if<Push>(&net)) (void)push->payload.size();
                }
            }
        }
    }

    // The same bytes as a reassembled fragment chain: a run of network messages.
    Reader reader(bytes);
    while (!reader.empty()) {
        auto net = decode_network_message(reader);
        if (!net) break;
    }

    // Extension chains on their own (the authentication extension's inside is one).
    Reader ext_reader(bytes);
    bool more = !ext_reader.empty();
    while (more) {
        auto e = read_extension(ext_reader, more);
        if (!e) break;
    }
    return 0;
}
