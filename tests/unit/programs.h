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

// Signatures, as the fake verifier reads them: a certificate table at the end
// of the file naming the signer's key and subject, with a digest of the
// section data, so that any byte changed after signing shows.
constexpr std::size_t kSignatureSize = 128;

inline std::uint32_t digest(const std::string& data) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

// `chain` is what the certificates above the signer say: "ok", "untrusted-root",
// "revocation-unknown" or "revoked". An empty `key` makes a certificate table
// that holds no Authenticode signature at all.
inline std::string make_signed(char tag, const std::string& key, std::size_t size = 4096,
                               const std::string& subject = "CN=Tarvex Publisher", const std::string& chain = "ok") {
    std::string s = make(tag, size);
    const std::size_t table = size - kSignatureSize;
    put32(s, kSections + 16, static_cast<std::uint32_t>(table - kHeadersSize));  // the section ends where it starts
    put32(s, kCertificateEntry, static_cast<std::uint32_t>(table));
    put32(s, kCertificateEntry + 4, kSignatureSize);
    std::string blob = key.empty() ? std::string("not a signature") : "AUTH key=" + key + ";subject=" + subject + ";chain=" + chain +
                       ";digest=" + std::to_string(digest(s.substr(kHeadersSize, table - kHeadersSize))) + ";";
    blob.resize(kSignatureSize, ' ');
    s.replace(table, kSignatureSize, blob);
    return s;
}

}  // namespace programs
