#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace qelt_core::crypto {

// The SHA-256 of a byte stream fed piece by piece.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, std::size_t size);
    // The digest as 64 lowercase hexadecimal characters; ends the stream.
    std::string finish_hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// Lower-case hexadecimal SHA-256 of the bytes.
std::string sha256_hex(std::string_view bytes);

}  // namespace qelt_core::crypto
