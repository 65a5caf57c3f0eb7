#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex_shared {

// SHA-256 (FIPS 180-4) of `size` bytes at `data`, into `digest`. Our own, so
// that comparing keys needs no cryptographic provider on any Windows version.
constexpr std::size_t kSha256Size = 32;
void sha256(const unsigned char* data, std::size_t size, unsigned char (&digest)[kSha256Size]);

// The same digest over data that arrives in pieces (a download, a file read
// block by block): update() each piece in order, then finish() once.
class Sha256 {
public:
    Sha256();
    void update(const unsigned char* data, std::size_t size);
    void finish(unsigned char (&digest)[kSha256Size]);

private:
    std::uint32_t state_[8];
    unsigned char block_[64];
    std::size_t used_;     // bytes waiting in block_
    std::uint64_t total_;  // bytes given so far
};

}  // namespace tarvex_shared
