#include "pe_headers.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// Offsets in the headers, as the PE format lays them out.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNewHeaderOffset = 0x3c;  // e_lfanew
constexpr std::size_t kSignatureSize = 4;       // "PE\0\0"
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionCountAt = 2;      // in the file header
constexpr std::size_t kOptionalSizeAt = 16;
constexpr std::size_t kCharacteristicsAt = 18;
constexpr std::size_t kMagicSize = 2;           // the optional header's first field
constexpr std::size_t kHeadersSizeAt = 60;      // SizeOfHeaders, in the optional header
constexpr std::size_t kSectionHeaderSize = 40;
constexpr std::size_t kDirectorySize = 8;      // IMAGE_DATA_DIRECTORY { VirtualAddress, Size }
constexpr std::size_t kDirectorySizeAt = 4;
constexpr unsigned kMaxSections = 96;  // the most the Windows loader accepts
constexpr unsigned kExecutableImage = 0x0002;
constexpr unsigned kPe32Magic = 0x10b;
constexpr unsigned kPe32PlusMagic = 0x20b;
// NumberOfRvaAndSizes; the directories follow it. PE32+ has 16 bytes more before it.
constexpr std::size_t kPe32DirectoryCountAt = 92;
constexpr std::size_t kPe32PlusDirectoryCountAt = 108;

}  // namespace

bool read_pe_headers(const unsigned char* head, std::size_t head_size, PeHeaders& headers) {
    if (!within(head_size, 0, kDosHeaderSize) || head[0] != 'M' || head[1] != 'Z') return false;
    const std::size_t pe = le32(head + kNewHeaderOffset);
    if (!within(head_size, pe, kSignatureSize + kFileHeaderSize + kMagicSize)) return false;
    if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return false;

    const unsigned char* file_header = head + pe + kSignatureSize;
    const unsigned sections = le16(file_header + kSectionCountAt);
    const std::size_t optional = pe + kSignatureSize + kFileHeaderSize;
    const std::size_t optional_size = le16(file_header + kOptionalSizeAt);
    if (sections == 0 || sections > kMaxSections || !(le16(file_header + kCharacteristicsAt) & kExecutableImage)) {
        return false;
    }
    const unsigned magic = le16(head + optional);
    const std::size_t count_at = magic == kPe32Magic       ? kPe32DirectoryCountAt
                                 : magic == kPe32PlusMagic ? kPe32PlusDirectoryCountAt
                                                           : 0;
    if (count_at == 0 || optional_size < count_at + 4 || !within(head_size, optional, optional_size) ||
        !within(head_size, optional + optional_size, sections * kSectionHeaderSize)) {
        return false;
    }
    // Only the directories inside the optional header count.
    const std::uint32_t room = static_cast<std::uint32_t>((optional_size - count_at - 4) / kDirectorySize);
    const std::uint32_t count = le32(head + optional + count_at);
    headers = PeHeaders{head + optional,
                        optional_size,
                        head + optional + count_at + 4,
                        count < room ? count : room,
                        head + optional + optional_size,
                        sections,
                        le32(head + optional + kHeadersSizeAt)};
    return true;
}

bool data_directory(const PeHeaders& headers, unsigned index, std::uint32_t& address, std::uint32_t& size) {
    if (index >= headers.directory_count) return false;
    address = le32(headers.directories + index * kDirectorySize);
    size = le32(headers.directories + index * kDirectorySize + kDirectorySizeAt);
    return size != 0;
}

// IMAGE_SECTION_HEADER: Name[8], VirtualSize, VirtualAddress, SizeOfRawData, PointerToRawData, ...
Section section(const PeHeaders& headers, unsigned index) {
    constexpr std::size_t kVirtualSizeAt = 8, kRvaAt = 12, kRawSizeAt = 16, kRawOffsetAt = 20;
    const unsigned char* entry = headers.sections + index * kSectionHeaderSize;
    return Section{le32(entry + kVirtualSizeAt), le32(entry + kRvaAt), le32(entry + kRawSizeAt),
                   le32(entry + kRawOffsetAt)};
}

}  // namespace tarvex_shared
