#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex_shared {

// Reads a program's resources straight from its file, without loading it:
// the resource directory of its PE headers, walked with bounded reads at file
// offsets. Whatever the file holds, no read leaves the bytes actually read.

// Reads exactly `size` bytes at `offset` of the file into `into`; false when
// that is not possible (past the end, an I/O error, a file held by another program).
typedef bool (*ReadAt)(void* context, std::uint64_t offset, void* into, std::size_t size);

struct FileBytes {
    ReadAt read;
    void* context;
    std::uint64_t size;         // the file's size
    const unsigned char* head;  // its first bytes, already read: the PE headers
    std::size_t head_size;
};

enum class ResourceResult {
    Found,
    Missing,     // no such resource, or malformed resources: the program carries none that can be used
    Unreadable,  // a read of the file failed: nothing can be said now
};

// The file version of the program's version resource (RT_VERSION, the first
// one of any name and language): VS_FIXEDFILEINFO's dwFileVersionMS in the
// high 32 bits, dwFileVersionLS in the low.
ResourceResult read_file_version(const FileBytes& file, std::uint64_t& version);

// The data of the RCDATA resource named `name` (ASCII upper case, at most 32
// characters; the resource's own name may be in either case; any language), at most `capacity` bytes of it into
// `into`, their number in `size`.
ResourceResult read_rcdata(const FileBytes& file, const char* name, unsigned char* into, std::size_t capacity,
                           std::size_t& size);

// read_rcdata of "TARVEX_UPDATE_KEYS", the installation's list of release keys.
ResourceResult read_update_keys(const FileBytes& file, unsigned char* into, std::size_t capacity, std::size_t& size);

// The bytes of the certificate table (the certificate data directory's
// entries): Found with `size` set; Missing when the program has none;
// Unreadable when it holds more than `capacity` bytes or cannot be read: a
// signature that cannot be read cannot be told from none, so callers refuse.
ResourceResult read_certificate_table(const FileBytes& file, unsigned char* into, std::size_t capacity,
                                      std::size_t& size);

}  // namespace tarvex_shared
