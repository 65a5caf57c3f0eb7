// Small but real Windows programs for the tests: a PE32 image with one
// section whose data fills the file, so that any cut shows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace programs {

inline void put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8 & 0xff);
}

inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

constexpr std::size_t kPe = 0x40;                    // e_lfanew
constexpr std::size_t kOptional = kPe + 24;          // optional header
constexpr std::size_t kOptionalSize = 96 + 16 * 8;   // PE32 with 16 data directories
constexpr std::size_t kSections = kOptional + kOptionalSize;
constexpr std::size_t kHeadersSize = 0x200;
constexpr std::size_t kCertificateEntry = kOptional + 96 + 4 * 8;

// A program of `size` bytes (at least kHeadersSize + 1) whose section data is `tag` repeated.
inline std::string make(char tag, std::size_t size = 4096) {
    std::string s(size, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    put32(s, 0x3c, kPe);
    s.replace(kPe, 4, std::string("PE\0\0", 4));
    put16(s, kPe + 4, 0x14c);          // i386
    put16(s, kPe + 6, 1);              // one section
    put16(s, kPe + 20, kOptionalSize);
    put16(s, kPe + 22, 0x0102);        // executable, 32-bit
    put16(s, kOptional, 0x10b);        // PE32
    put32(s, kOptional + 60, kHeadersSize);
    put32(s, kOptional + 92, 16);      // data directories
    s.replace(kSections, 5, ".text");
    put32(s, kSections + 16, static_cast<std::uint32_t>(size - kHeadersSize));  // raw size
    put32(s, kSections + 20, kHeadersSize);                                     // raw offset
    for (std::size_t i = kHeadersSize; i < size; ++i) s[i] = tag;
    return s;
}

}  // namespace programs
