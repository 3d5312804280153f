/*
 * Checks the crypto helpers through their hexadecimal output: SHA-256 against known digests, both
 * in one call and streamed, the hex encoder on edge bytes, and the random source for filled,
 * differing buffers.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "crypto/hex.hpp"
#include "crypto/random.hpp"
#include "crypto/sha256.hpp"

namespace crypto = qelt_core::crypto;

TEST(Sha256, StreamedPiecesGiveTheDigestOfTheWhole) {
    struct Case {
        std::string input;
        std::string digest;
    };
    const std::vector<Case> cases = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::sha256_hex(c.input), c.digest) << c.input;
        // The pieces need not divide the input: 56 bytes in steps of 3 end with a piece of 2,
        // which substr shortens by itself. For the empty input the loop makes no update call, so
        // finish_hex is checked on a fresh object.
        for (std::size_t step : {1u, 3u, 7u}) {
            crypto::Sha256 sha;
            for (std::size_t i = 0; i < c.input.size(); i += step) {
                const std::string piece = c.input.substr(i, step);
                sha.update(piece.data(), piece.size());
            }
            EXPECT_EQ(sha.finish_hex(), c.digest) << c.input << " in pieces of " << step;
        }
    }
}

TEST(Hex, EveryByteBecomesTwoLowerCaseDigits) {
    EXPECT_EQ(crypto::hex_lower(std::string_view("")), "");
    // The explicit length of 5 is needed because the text starts with a zero byte, which would
    // otherwise end it at once.
    EXPECT_EQ(crypto::hex_lower(std::string_view("\x00\x0f\x10\xab\xff", 5)), "000f10abff");
    const std::vector<std::uint8_t> bytes = {0xde, 0xad, 0xbe, 0xef};
    EXPECT_EQ(crypto::hex_lower(bytes), "deadbeef");
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytesEachCall) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        std::vector<std::uint8_t> bytes(32, 0);
        ASSERT_TRUE(crypto::random_bytes(bytes));
        seen.insert(crypto::hex_lower(bytes));
    }
    // Four draws of 256 bits never repeat unless the generator is broken.
    EXPECT_EQ(seen.size(), 4u);
    // Sixty-four zeros are the hex of an untouched 32-byte buffer, so this catches a call that
    // reports success without writing.
    EXPECT_EQ(seen.count(std::string(64, '0')), 0u);
}
