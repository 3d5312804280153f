// Feeds arbitrary bytes to the Zenoh batch and message decoders, as a router (or anything
// posing as one) could send them. The decoder needs only wire.cpp, error.cpp and
// json/json_error.cpp, so it can also be built on its own when the whole library does not
// compile with the clang at hand:
//   clang++-16 -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -I qelt-core/src \
//     -Wno-builtin-macro-redefined -D__cpp_concepts=202002L fuzz/zenoh_decoder_fuzz.cpp \
//     qelt-core/src/transport/zenoh/wire.cpp qelt-core/src/error.cpp \
//     qelt-core/src/json/json_error.cpp -lcrypto -lfmt -o zenoh_decoder_fuzz
// (libstdc++ 12 offers std::expected only to compilers announcing C++20 concepts in full.)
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
