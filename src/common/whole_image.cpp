#include "whole_image.h"

namespace {

// Offsets in the headers, as the PE format lays them out.
constexpr std::uint64_t kDosHeaderSize = 64;
constexpr std::uint64_t kNewHeaderOffset = 0x3c;
constexpr std::uint64_t kFileHeaderSize = 20;
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kMaxSections = 96;  // the most the Windows loader accepts
constexpr unsigned kExecutableImage = 0x0002;
constexpr unsigned kPe32Magic = 0x10b;
constexpr unsigned kPe32PlusMagic = 0x20b;
constexpr std::uint64_t kCertificateDirectory = 4;

// Little-endian reads that fail instead of reading past the buffer.
bool has(std::size_t size, std::uint64_t offset, std::uint64_t length) {
    return offset <= size && length <= size - offset;
}

bool read_u16(const unsigned char* bytes, std::size_t size, std::uint64_t offset, unsigned& value) {
    if (!has(size, offset, 2)) return false;
    value = bytes[offset] | bytes[offset + 1] << 8;
    return true;
}

bool read_u32(const unsigned char* bytes, std::size_t size, std::uint64_t offset, std::uint64_t& value) {
    if (!has(size, offset, 4)) return false;
    value = static_cast<std::uint64_t>(bytes[offset]) | static_cast<std::uint64_t>(bytes[offset + 1]) << 8 |
            static_cast<std::uint64_t>(bytes[offset + 2]) << 16 | static_cast<std::uint64_t>(bytes[offset + 3]) << 24;
    return true;
}

// Offsets are at most 32 bits wide, so these sums cannot overflow 64 bits.
bool inside_file(std::uint64_t offset, std::uint64_t length, std::uint64_t file_size) {
    return offset <= file_size && length <= file_size - offset;
}

}  // namespace

bool is_whole_image(const unsigned char* head, std::size_t head_size, std::uint64_t file_size, bool* signed_image) {
    if (head_size > file_size) return false;
    bool has_certificates = false;
    if (!has(head_size, 0, kDosHeaderSize) || head[0] != 'M' || head[1] != 'Z') return false;

    std::uint64_t pe = 0;
    if (!read_u32(head, head_size, kNewHeaderOffset, pe) || !has(head_size, pe, 4 + kFileHeaderSize)) return false;
    if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return false;

    const std::uint64_t file_header = pe + 4;
    unsigned sections = 0, optional_size = 0, characteristics = 0;
    read_u16(head, head_size, file_header + 2, sections);
    read_u16(head, head_size, file_header + 16, optional_size);
    read_u16(head, head_size, file_header + 18, characteristics);
    if (sections == 0 || sections > kMaxSections || !(characteristics & kExecutableImage)) return false;

    const std::uint64_t optional = file_header + kFileHeaderSize;
    unsigned magic = 0;
    if (optional_size < 2 || !read_u16(head, head_size, optional, magic)) return false;
    std::uint64_t directory_count_at = 0;
    if (magic == kPe32Magic) {
        directory_count_at = 92;
    } else if (magic == kPe32PlusMagic) {
        directory_count_at = 108;
    } else {
        return false;
    }
    // Everything read below must lie inside the optional header the file declares.
    if (optional_size < directory_count_at + 4 || !has(head_size, optional, optional_size)) return false;
    std::uint64_t headers_size = 0, directories = 0;
    read_u32(head, head_size, optional + 60, headers_size);
    read_u32(head, head_size, optional + directory_count_at, directories);
    if (headers_size > file_size) return false;

    const std::uint64_t certificate_entry = directory_count_at + 4 + kCertificateDirectory * 8;
    if (directories > kCertificateDirectory && optional_size >= certificate_entry + 8) {
        std::uint64_t offset = 0, length = 0;
        read_u32(head, head_size, optional + certificate_entry, offset);
        read_u32(head, head_size, optional + certificate_entry + 4, length);
        if (length != 0 && !inside_file(offset, length, file_size)) return false;
        has_certificates = length != 0;
    }

    const std::uint64_t table = optional + optional_size;
    if (!has(head_size, table, sections * kSectionHeaderSize)) return false;
    for (std::uint64_t i = 0; i < sections; ++i) {
        const std::uint64_t section = table + i * kSectionHeaderSize;
        std::uint64_t raw_size = 0, raw_offset = 0;
        read_u32(head, head_size, section + 16, raw_size);
        read_u32(head, head_size, section + 20, raw_offset);
        if (raw_size != 0 && !inside_file(raw_offset, raw_size, file_size)) return false;
    }
    if (signed_image) *signed_image = has_certificates;
    return true;
}
