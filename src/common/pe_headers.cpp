#include "pe_headers.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// Offsets in the headers, as the PE format lays them out.
constexpr std::size_t kDosHeaderSize = 64;
constexpr std::size_t kNewHeaderOffset = 0x3c;
constexpr std::size_t kFileHeaderSize = 20;
constexpr std::size_t kSectionHeaderSize = 40;
constexpr unsigned kMaxSections = 96;  // the most the Windows loader accepts
constexpr unsigned kExecutableImage = 0x0002;
constexpr unsigned kPe32Magic = 0x10b;
constexpr unsigned kPe32PlusMagic = 0x20b;

bool has(std::size_t size, std::size_t offset, std::size_t length) {
    return offset <= size && length <= size - offset;
}

}  // namespace

bool read_pe_headers(const unsigned char* head, std::size_t head_size, PeHeaders& headers) {
    if (!has(head_size, 0, kDosHeaderSize) || head[0] != 'M' || head[1] != 'Z') return false;
    const std::size_t pe = le32(head + kNewHeaderOffset);
    if (!has(head_size, pe, 4 + kFileHeaderSize + 2)) return false;
    if (head[pe] != 'P' || head[pe + 1] != 'E' || head[pe + 2] != 0 || head[pe + 3] != 0) return false;

    const unsigned char* file_header = head + pe + 4;
    const unsigned sections = le16(file_header + 2);
    const std::size_t optional = pe + 4 + kFileHeaderSize, optional_size = le16(file_header + 16);
    if (sections == 0 || sections > kMaxSections || !(le16(file_header + 18) & kExecutableImage)) {
        return false;
    }
    // The directory count, then the directories, lie 16 bytes further on in PE32+.
    const unsigned magic = le16(head + optional);
    const std::size_t count_at = magic == kPe32Magic ? 92 : magic == kPe32PlusMagic ? 108 : 0;
    if (count_at == 0 || optional_size < count_at + 4 || !has(head_size, optional, optional_size) ||
        !has(head_size, optional + optional_size, sections * kSectionHeaderSize)) {
        return false;
    }
    // Only the directories inside the optional header count.
    const std::uint32_t room = static_cast<std::uint32_t>((optional_size - count_at - 4) / 8);
    const std::uint32_t count = le32(head + optional + count_at);
    headers = PeHeaders{head + optional, optional_size, head + optional + count_at + 4, count < room ? count : room,
                        head + optional + optional_size, sections};
    return true;
}

bool data_directory(const PeHeaders& headers, unsigned index, std::uint32_t& address, std::uint32_t& size) {
    if (index >= headers.directory_count) return false;
    address = le32(headers.directories + index * 8);
    size = le32(headers.directories + index * 8 + 4);
    return size != 0;
}

}  // namespace tarvex_shared
