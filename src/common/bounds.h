#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvex_shared {

// The one range check every reader of untrusted bytes makes: whether `length`
// bytes at `offset` lie inside `size` bytes. Written so that no sum can wrap.
inline bool within(std::uint64_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

// Bytes a reader may look at, and no others.
struct Bytes {
    const unsigned char* at;
    std::size_t size;

    // The `length` bytes at `offset`, when they lie inside these.
    bool part(std::size_t offset, std::size_t length, Bytes& out) const {
        if (!within(size, offset, length)) return false;
        out = Bytes{at + offset, length};
        return true;
    }
};

// The 16- and 32-bit values at `bytes`, least significant byte first, as
// the PE format and Authenticode store them. Windows runs little-endian only
// (and so do the hosts of our tests): a copy is the value, one instruction.
inline std::uint16_t le16(const unsigned char* bytes) {
    std::uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline std::uint32_t le32(const unsigned char* bytes) {
    std::uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

}  // namespace tarvex_shared
