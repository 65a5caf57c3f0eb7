#pragma once

#include <cstddef>
#include <cstdint>

#include "bounds.h"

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
    std::uint32_t headers_size;     // SizeOfHeaders: the file bytes the headers take
};

// False when the `head_size` bytes at `head` hold no headers of a Windows
// program: no MZ or PE signature, no section or too many, no executable
// image, an optional header neither PE32 nor PE32+, or any of it past `head_size`.
bool read_pe_headers(const unsigned char* head, std::size_t head_size, PeHeaders& headers);

// The data directories read here: resources (an RVA) and certificates (a file offset).
constexpr unsigned kResourceDirectory = 2;
constexpr unsigned kCertificateDirectory = 4;

// Data directory `index`, when the headers hold it and its size is not 0.
bool data_directory(const PeHeaders& headers, unsigned index, std::uint32_t& address, std::uint32_t& size);

// One entry of the section table: where the section lies in the image and in the file.
struct Section {
    std::uint32_t virtual_size, rva;
    std::uint32_t raw_size, raw_offset;
};

// Section `index`, which must be below `headers.section_count`.
Section section(const PeHeaders& headers, unsigned index);

}  // namespace tarvex_shared
