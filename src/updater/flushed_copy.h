#pragma once

#include <cstdint>

#include "win32.h"

enum CopyResult { kCopied, kNotCreated, kBrokeOff };

// What a copy came to, and Windows' error where a call failed (else 0).
struct CopyOutcome {
    CopyResult result;
    DWORD error;
};

// Opens the file `name` in the current directory for reading, sharing it every way.
HANDLE open_for_reading(LPCSTR name);

// Copies the open file `from`, `size` bytes long, into the file open in `to`
// for writing, and flushes it to disk. The first `already_read` bytes of
// `from` are those in `buffer`, read before the call; the rest is read through
// `buffer` (`capacity` bytes). kCopied or kBrokeOff (a full disk, a short file).
CopyOutcome copy_flushed(HANDLE from, std::uint64_t size, HANDLE to, unsigned char* buffer, DWORD capacity,
                         DWORD already_read);

// Copies the open file `from`, `size` bytes long, to a new file `to` in the
// current directory and flushes it to disk, so that it is whole even after a
// power cut, as copy_flushed does. A copy that breaks off (a full disk, a short file) is removed again.
CopyOutcome write_flushed_copy(HANDLE from, std::uint64_t size, LPCSTR to, DWORD disposition, unsigned char* buffer,
                               DWORD capacity, DWORD already_read);
