/*
 * Decompresses one complete brotli stream from memory, and returns none if the stream is damaged,
 * cut short or followed by further bytes.
 */
#include "app_context/brotli_decode.hpp"

#include <algorithm>
#include <memory>

#include <brotli/decode.h>

namespace quorvane::app_context {

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
    if (!state) return std::nullopt;

    // The plain size is not stored: the buffer grows as output arrives.
    std::vector<std::uint8_t> out(std::max<std::size_t>(stream.size() * 4, 1024));
    const std::uint8_t* next_in = stream.data();
    std::size_t avail_in = stream.size();
    std::size_t written = 0;
    for (;;) {
        // Worked out afresh on each pass, because growing the vector may move its storage.
        std::uint8_t* next_out = out.data() + written;
        std::size_t avail_out = out.size() - written;
        auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
        written = static_cast<std::size_t>(next_out - out.data());
        if (result == BROTLI_DECODER_RESULT_SUCCESS) {
            // Bytes left after the end of the stream make the whole input invalid.
            if (avail_in != 0) return std::nullopt;
            out.resize(written);
            return out;
        }
        if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
            // Doubling keeps the number of passes small: a 1000-byte stream starts with 4000 bytes
            // of room, then 8000. The decoder state and input position carry over, so decoding
            // resumes where it stopped.
            out.resize(out.size() * 2);
            continue;
        }
        return std::nullopt;  // an error, or input that ends before the stream does
    }
}

}  // namespace quorvane::app_context
