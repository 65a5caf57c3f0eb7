#pragma once

#include <cstddef>

namespace tarvex_shared {

// SHA-256 (FIPS 180-4) of `size` bytes at `data`, into `digest`. Our own, so
// that comparing keys needs no cryptographic provider on any Windows version.
constexpr std::size_t kSha256Size = 32;
void sha256(const unsigned char* data, std::size_t size, unsigned char (&digest)[kSha256Size]);

}  // namespace tarvex_shared
