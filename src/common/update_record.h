// What became of the last update that was installed on probation: written by
// the updater as it installs such a release and when it rolls one back, by the
// new program when it confirms or rejects itself, and read by the program at
// its start (last_update()). It lives beside the installed program
// (layout::kUpdateRecordWide). The format is ours alone; the readers are pure
// functions over the bytes, and anything but a whole record of a format we
// know is no record: it never triggers a roll-back and never refuses a release.
#pragma once

#include <cstddef>
#include <cstdint>

#include "win32.h"

namespace tarvex_shared {

// A file as Windows knows it, whatever its name: the same for every hard link
// and across renames in its folder (GetFileInformationByHandle).
struct FileIdentity {
    std::uint32_t volume;  // dwVolumeSerialNumber
    std::uint64_t index;   // nFileIndexHigh:nFileIndexLow
};

inline bool same_file(const FileIdentity& a, const FileIdentity& b) {
    return a.volume == b.volume && a.index == b.index;
}

enum class RecordState : unsigned char {
    Updated = 1,     // `to_version` replaced `from_version` on probation; the previous program is kept
    RolledBack = 2,  // `to_version` failed its first start; `from_version` is installed again
};

// How a probation ended before it was confirmed.
enum class Ending : unsigned char {
    None = 0,        // not yet (or confirmed)
    Rejected = 1,    // the new program called reject_update()
    ExitStatus = 2,  // it ended with `exit_status`, a failed start
};

struct UpdateRecord {
    RecordState state;
    bool confirmed;        // Updated: the new program said it is healthy
    Ending ending;         // Updated: a roll-back is due (written before it starts); RolledBack: why it was
    std::uint32_t exit_status;  // with Ending::ExitStatus
    std::uint64_t from_version;  // file versions, as VS_FIXEDFILEINFO: MS in the high 32 bits
    std::uint64_t to_version;
    FileIdentity installed;  // the tarvex.exe the record speaks of; another file there makes it stale
    FileIdentity kept;       // Updated: the previous program (layout::kPreviousWide); zero otherwise
};

// The record on disk: "TVXR", format 1, then the fields, little-endian.
constexpr std::size_t kRecordSize = 56;
constexpr unsigned char kRecordFormat = 1;

void encode_record(const UpdateRecord& record, unsigned char (&bytes)[kRecordSize]);

// Whether `size` bytes at `bytes` are a whole record of format 1, every field
// in range, and consistent (a RolledBack record keeps no program and has an
// ending, a confirmed one has none).
bool decode_record(const unsigned char* bytes, std::size_t size, UpdateRecord& record);

// Whether a program that ended with `exit_status` before it confirmed failed
// to start: a status with its top bit set (an access violation, a DLL that
// would not load, an unhandled exception, a fail-fast), or 3, the C
// runtime's abort() (also how an uncaught C++ exception ends a MinGW or MSVC
// program), or 0x40000015, STATUS_FATAL_APP_EXIT, abort()'s under older C
// runtimes. A program's own exit(-1) has the top bit too, and counts as a
// failed start. Not STATUS_CONTROL_C_EXIT (0xC000013A): the user pressed Ctrl+C
// or closed the program's console window, which says nothing of its health.
bool failed_start(std::uint32_t exit_status);

// The seconds a TARVEX_UPDATE_PROBATION resource asks for: ASCII decimal
// digits alone, 1 to 600, without a sign or leading zeros; one NUL after them
// is allowed (resource compilers may end a string with one). 0 for anything else: no probation.
unsigned probation_seconds(const unsigned char* bytes, std::size_t size);

constexpr unsigned kMaxProbationSeconds = 600;

// The event a watching updater waits on for the new program's word
// (confirm_update(), reject_update()): named after the kept previous
// program, so each installation has its own. "Local\\TarvexProbation." and
// the identity in hex, volume then index, NUL-terminated.
constexpr std::size_t kProbationEventNameSize = 22 + 8 + 1 + 16 + 1;
void probation_event_name(const FileIdentity& kept, char (&name)[kProbationEventNameSize]);

// --- On disk (update_record_file.cpp) ---

enum class RecordRead : unsigned char {
    Found,
    Missing,     // no record: no update on probation since
    Malformed,   // a file that is no record we know: treated as none
    Unreadable,  // held, an I/O error: nothing can be said now (`error`)
};

// Reads the record at `path` (shared every way; at most kRecordSize + 1 bytes).
RecordRead load_record(const wchar_t* path, UpdateRecord& record, DWORD& error);

// Writes `record` to `temp`, flushes it, and renames it over `path` in one
// write-through rename: a reader sees the old record or the new one, whole,
// even after a power cut. 0, or the Windows error (the temporary file is then removed).
DWORD store_record(const wchar_t* path, const wchar_t* temp, const UpdateRecord& record);

// The identity of the file open in `file`; false (Windows' error set) when it cannot be read.
bool identity_of(HANDLE file, FileIdentity& identity);

}  // namespace tarvex_shared
