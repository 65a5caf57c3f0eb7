#include "whole_image.h"

#include "pe_headers.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

constexpr unsigned kCertificateDirectory = 4;

// Offsets are at most 32 bits wide, so these sums cannot overflow 64 bits.
bool inside_file(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
    return offset <= file_size && length <= file_size - offset;
}

}  // namespace

bool is_whole_image(const unsigned char* head, std::size_t head_size, std::uint64_t file_size) {
    PeHeaders headers;
    if (head_size > file_size || !read_pe_headers(head, head_size, headers)) return false;
    if (le32(headers.optional + 60) > file_size) return false;  // SizeOfHeaders

    // The certificate table's address is a file offset.
    std::uint32_t offset = 0, length = 0;
    if (data_directory(headers, kCertificateDirectory, offset, length) && !inside_file(offset, length, file_size)) {
        return false;
    }

    for (unsigned i = 0; i < headers.section_count; ++i) {
        const unsigned char* section = headers.sections + i * 40;
        const std::uint32_t raw_size = le32(section + 16), raw_offset = le32(section + 20);
        if (raw_size != 0 && !inside_file(raw_offset, raw_size, file_size)) return false;
    }
    return true;
}

}  // namespace tarvex_shared
