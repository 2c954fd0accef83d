#pragma once
// SHA-256 (FIPS 180-4), for pinning rendered frames as one digest.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace testsupport {

class Sha256 {
public:
    Sha256();
    void Add(const void* data, size_t bytes);
    // The digest in lower-case hex; the object is spent afterwards.
    std::string HexDigest();

private:
    void Block(const uint8_t* block);

    std::array<uint32_t, 8> state_;
    std::array<uint8_t, 64> buffer_{};
    size_t buffered_ = 0;
    uint64_t totalBytes_ = 0;
};

}  // namespace testsupport
