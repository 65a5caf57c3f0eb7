#include "pe_resources.h"

#include "pe_headers.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// The resource tree: type, name and language directories.
constexpr std::uint32_t kRtRcdata = 10;
constexpr std::uint32_t kRtVersion = 16;
constexpr std::uint32_t kHighBit = 0x80000000u;
// IMAGE_RESOURCE_DIRECTORY: 12 bytes, then NumberOfNamedEntries and NumberOfIdEntries; then its
// entries { Name, OffsetToData }. IMAGE_RESOURCE_DATA_ENTRY { OffsetToData (an RVA), Size, ... }.
constexpr std::uint32_t kDirectorySize = 16;
constexpr std::size_t kNamedCountAt = 12;
constexpr std::size_t kIdCountAt = 14;
constexpr std::uint32_t kEntrySize = 8;
constexpr std::size_t kEntryTargetAt = 4;  // OffsetToData, in a directory entry
constexpr std::size_t kDataSizeAt = 4;     // Size, in a data entry
// No program of ours has nearly this many resources of a kind: past it the
// rest is not looked at, so a damaged count costs a bounded number of reads.
constexpr unsigned kMaxEntries = 1024;
// The longest RCDATA name looked for (TARVEX_UPDATE_PROBATION is 23).
constexpr unsigned kMaxNameLength = 32;

// VS_VERSIONINFO: wLength, wValueLength, wType, L"VS_VERSION_INFO" and its
// NUL, padding to 32 bits, then VS_FIXEDFILEINFO (52 bytes).
const char kVersionKey[] = "VS_VERSION_INFO";
constexpr std::size_t kValueLengthAt = 2;
constexpr std::size_t kVersionKeyAt = 6;
constexpr std::size_t kFixedInfoAt = 40;
constexpr std::size_t kFixedInfoSize = 52;
constexpr std::uint32_t kFixedInfoSignature = 0xfeef04bd;
constexpr std::size_t kFileVersionMsAt = 8;  // in VS_FIXEDFILEINFO, after dwSignature and dwStrucVersion
constexpr std::size_t kFileVersionLsAt = 12;

// The program: its headers and the means to read the rest of it.
struct Image {
    const FileBytes* file;
    PeHeaders headers;
};

bool read_headers(const FileBytes& file, Image& image) {
    image.file = &file;
    return read_pe_headers(file.head, file.head_size, image.headers);
}

// The file offset of `length` bytes at `rva`, all in one section's data in the file.
bool file_offset(const Image& image, std::uint64_t rva, std::uint32_t length, std::uint64_t& offset) {
    for (unsigned i = 0; i < image.headers.section_count; ++i) {
        const Section s = section(image.headers, i);
        // Past its virtual size a section's file data is not part of the image.
        const std::uint32_t span = s.virtual_size != 0 && s.virtual_size < s.raw_size ? s.virtual_size : s.raw_size;
        if (rva < s.rva || !within(span, rva - s.rva, length)) continue;
        offset = static_cast<std::uint64_t>(s.raw_offset) + (rva - s.rva);
        return within(image.file->size, offset, length);
    }
    return false;
}

// Reads `size` bytes at `rva`: Missing where no section holds them in the file.
ResourceResult read_rva(const Image& image, std::uint64_t rva, void* into, std::uint32_t size) {
    std::uint64_t offset = 0;
    if (!file_offset(image, rva, size, offset)) return ResourceResult::Missing;
    return image.file->read(image.file->context, offset, into, size) ? ResourceResult::Found
                                                                       : ResourceResult::Unreadable;
}

// Whether the UTF-16 characters at `wide` are the `count` characters of
// `ascii`, letters in either case: resource compilers upper-case names.
bool same_text(const unsigned char* wide, const char* ascii, unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
        std::uint32_t c = le16(wide + 2 * i);
        if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
        if (c != static_cast<unsigned char>(ascii[i])) return false;
    }
    return true;
}

// A resource directory entry is looked for by its ID, by a name, or is the first one.
enum class Want { Id, Named, First };

// An entry wanted: how, and the ID or the name (ASCII, at most kMaxNameLength).
struct Wanted {
    Want want;
    std::uint32_t id;
    const char* name;
};

unsigned name_length(const char* name) {
    unsigned n = 0;
    while (name[n] != 0 && n <= kMaxNameLength) ++n;
    return n;
}

// The offset field of the wanted entry of the directory at `directory` in
// the tree whose root is at `root`. Named entries come before IDs; a name is
// a counted UTF-16 string at an offset in the tree.
ResourceResult find_entry(const Image& image, std::uint64_t root, std::uint32_t directory, const Wanted& wanted,
                          std::uint32_t& target) {
    const Want want = wanted.want;
    unsigned char header[kDirectorySize];
    ResourceResult result = read_rva(image, root + directory, header, sizeof header);
    if (result != ResourceResult::Found) return result;
    const unsigned named = le16(header + kNamedCountAt), ids = le16(header + kIdCountAt);
    unsigned first = 0, end = named + ids;
    if (want == Want::Id) first = named;
    if (want == Want::Named) end = named;
    if (end - first > kMaxEntries) end = first + kMaxEntries;
    for (unsigned i = first; i < end; ++i) {
        unsigned char entry[kEntrySize];
        result = read_rva(image, root + directory + kDirectorySize + i * kEntrySize, entry, sizeof entry);
        if (result != ResourceResult::Found) return result;
        const std::uint32_t name = le32(entry);
        target = le32(entry + kEntryTargetAt);
        if (want == Want::First || (want == Want::Id && name == wanted.id)) return result;
        if (want == Want::Named && (name & kHighBit)) {
            const unsigned length = name_length(wanted.name);
            unsigned char text[2 + 2 * kMaxNameLength];
            if (length > kMaxNameLength) return ResourceResult::Missing;
            result = read_rva(image, root + (name & ~kHighBit), text, 2 + 2 * length);
            if (result == ResourceResult::Unreadable) return result;
            // A name too near the end of its section to be as long as the wanted one is another name.
            if (result == ResourceResult::Found && le16(text) == length && same_text(text + 2, wanted.name, length)) {
                return result;
            }
        }
    }
    return ResourceResult::Missing;
}

// The data of a resource: the entry of type `type` in the root, then the
// named or first one below it, then the first language. The tree has three
// levels: a directory where data should be, or a directory met twice on the
// way (a loop), is malformed.
ResourceResult find_resource(const Image& image, std::uint32_t type, Want want, const char* name,
                             std::uint32_t& rva, std::uint32_t& size) {
    std::uint32_t root = 0, tree_size = 0;
    if (!data_directory(image.headers, kResourceDirectory, root, tree_size)) return ResourceResult::Missing;
    const Wanted wanted[3] = {{Want::Id, type, nullptr}, {want, 0, name}, {Want::First, 0, nullptr}};
    std::uint32_t visited[3] = {0, 0, 0};  // the root is at offset 0
    std::uint32_t target = 0;
    for (unsigned level = 0; level < 3; ++level) {
        ResourceResult result = find_entry(image, root, visited[level], wanted[level], target);
        if (result != ResourceResult::Found) return result;
        const bool directory = (target & kHighBit) != 0;
        if (directory != (level < 2)) return ResourceResult::Missing;
        if (level < 2) {
            visited[level + 1] = target & ~kHighBit;
            for (unsigned i = 0; i <= level; ++i) {
                if (visited[i] == visited[level + 1]) return ResourceResult::Missing;
            }
        }
    }
    // IMAGE_RESOURCE_DATA_ENTRY { OffsetToData (an RVA), Size, CodePage, Reserved }
    unsigned char entry[8];
    const ResourceResult result = read_rva(image, static_cast<std::uint64_t>(root) + target, entry, sizeof entry);
    if (result != ResourceResult::Found) return result;
    rva = le32(entry);
    size = le32(entry + kDataSizeAt);
    std::uint64_t offset = 0;
    return file_offset(image, rva, size, offset) ? result : ResourceResult::Missing;
}

}  // namespace

ResourceResult read_file_version(const FileBytes& file, std::uint64_t& version) {
    Image image;
    std::uint32_t rva = 0, size = 0;
    if (!read_headers(file, image)) return ResourceResult::Missing;
    ResourceResult result = find_resource(image, kRtVersion, Want::First, nullptr, rva, size);
    if (result != ResourceResult::Found) return result;
    unsigned char info[kFixedInfoAt + kFixedInfoSize];
    if (size < sizeof info) return ResourceResult::Missing;
    result = read_rva(image, rva, info, sizeof info);
    if (result != ResourceResult::Found) return result;
    const unsigned char* fixed = info + kFixedInfoAt;
    if (le16(info + kValueLengthAt) < kFixedInfoSize || !same_text(info + kVersionKeyAt, kVersionKey, sizeof kVersionKey) ||
        le32(fixed) != kFixedInfoSignature) {
        return ResourceResult::Missing;
    }
    version = static_cast<std::uint64_t>(le32(fixed + kFileVersionMsAt)) << 32 | le32(fixed + kFileVersionLsAt);
    return result;
}

ResourceResult read_rcdata(const FileBytes& file, const char* name, unsigned char* into, std::size_t capacity,
                           std::size_t& size) {
    Image image;
    std::uint32_t rva = 0, data_size = 0;
    if (!read_headers(file, image)) return ResourceResult::Missing;
    ResourceResult result = find_resource(image, kRtRcdata, Want::Named, name, rva, data_size);
    if (result != ResourceResult::Found) return result;
    const std::size_t count = data_size < capacity ? data_size : capacity;
    if (count != 0) {
        result = read_rva(image, rva, into, static_cast<std::uint32_t>(count));  // at most data_size
        if (result != ResourceResult::Found) return result;
    }
    size = count;
    return ResourceResult::Found;
}

ResourceResult read_update_keys(const FileBytes& file, unsigned char* into, std::size_t capacity, std::size_t& size) {
    return read_rcdata(file, "TARVEX_UPDATE_KEYS", into, capacity, size);
}

// The certificate directory holds a file offset, not an RVA: the table is not
// mapped with the image. One that lies outside the file cannot be read, so
// it is Unreadable, never taken for no signature.
ResourceResult read_certificate_table(const FileBytes& file, unsigned char* into, std::size_t capacity,
                                      std::size_t& size) {
    Image image;
    std::uint32_t offset = 0, table_size = 0;
    if (!read_headers(file, image) || !data_directory(image.headers, kCertificateDirectory, offset, table_size)) {
        return ResourceResult::Missing;
    }
    if (table_size > capacity || !within(file.size, offset, table_size) ||
        !file.read(file.context, offset, into, table_size)) {
        return ResourceResult::Unreadable;
    }
    size = table_size;
    return ResourceResult::Found;
}

}  // namespace tarvex_shared
