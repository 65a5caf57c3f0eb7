/*
 * Copies an open file by first writing the bytes the caller already read into the buffer, then
 * reading the rest through that same buffer, and flushes the result. A copy counts as made only
 * when exactly the expected size was read and the flush succeeded. write_flushed_copy deletes a
 * file it created when the copy fell short.
 */
#include "flushed_copy.h"

namespace {

// A write that reports zero bytes counts as failure; otherwise this loop would spin forever.
bool write_all(HANDLE file, const unsigned char* bytes, DWORD length) {
    while (length > 0) {
        DWORD written = 0;
        if (!WriteFile(file, bytes, length, &written, NULL) || written == 0) return false;
        bytes += written;
        length -= written;
    }
    return true;
}

bool copy_data(HANDLE from, HANDLE to, std::uint64_t size, unsigned char* buffer, DWORD capacity,
               DWORD already_read) {
    std::uint64_t copied = already_read;
    if (!write_all(to, buffer, already_read)) return false;
    // Example: size 100, already_read 64, capacity 64: one read of 36 ends the loop at 100. A file
    // that grew instead reads 64, leaving copied at 128, which fails the size check below.
    while (copied < size) {
        DWORD got = 0;
        if (!ReadFile(from, buffer, capacity, &got, NULL) || got == 0) return false;
        if (!write_all(to, buffer, got)) return false;
        copied += got;
    }
    // A file that grew while it was copied is not the one that was checked.
    return copied == size && FlushFileBuffers(to);
}

}  // namespace

HANDLE open_for_reading(LPCSTR name) {
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
}

CopyOutcome copy_flushed(HANDLE from, std::uint64_t size, HANDLE to, unsigned char* buffer, DWORD capacity,
                         DWORD already_read) {
    if (copy_data(from, to, size, buffer, capacity, already_read)) return {kCopied, 0};
    // A copy that grew too long failed no call: it is still no copy.
    return {kBrokeOff, GetLastError()};
}

CopyOutcome write_flushed_copy(HANDLE from, std::uint64_t size, LPCSTR to, DWORD disposition, unsigned char* buffer,
                               DWORD capacity, DWORD already_read) {
    HANDLE copy = CreateFileA(to, GENERIC_WRITE, 0, NULL, disposition, FILE_ATTRIBUTE_NORMAL, NULL);
    if (copy == INVALID_HANDLE_VALUE) return {kNotCreated, GetLastError()};
    const CopyOutcome copied = copy_flushed(from, size, copy, buffer, capacity, already_read);
    CloseHandle(copy);
    if (copied.result != kCopied) DeleteFileA(to);
    return copied;
}
