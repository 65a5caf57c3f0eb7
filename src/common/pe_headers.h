#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tarvex_shared {

// The parts of a program's PE headers that the image check and the resource
// readers use, found in its first bytes. Everything they point at lies inside those bytes.
struct PeHeaders {
    const unsigned char* optional;  // the optional header, optional_size bytes
    std::size_t optional_size;
    const unsigned char* directories;  // the data directories the optional header holds
    std::uint32_t directory_count;
    const unsigned char* sections;  // the section table, 40 bytes a section
    unsigned section_count;         // at least one, at most what the Windows loader takes
};

// False when the `head_size` bytes at `head` hold no headers of a Windows
// program: no MZ or PE signature, no section or too many, no executable
// image, an optional header neither PE32 nor PE32+, or any of it past `head_size`.
bool read_pe_headers(const unsigned char* head, std::size_t head_size, PeHeaders& headers);

// Data directory `index` (4: certificates, whose address is a file offset;
// 2: resources), when the headers hold it and its size is not 0.
bool data_directory(const PeHeaders& headers, unsigned index, std::uint32_t& address, std::uint32_t& size);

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
