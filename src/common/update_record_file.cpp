#include "update_record.h"

namespace tarvex_shared {

RecordRead load_record(const wchar_t* path, UpdateRecord& record, DWORD& error) {
    error = 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? RecordRead::Missing
                                                                                : RecordRead::Unreadable;
    }
    // One byte more than a record: a longer file is no record of ours.
    unsigned char bytes[kRecordSize + 1];
    DWORD size = 0, read = 0;
    bool ok = true;
    while (ok && size < sizeof bytes) {
        ok = ReadFile(file, bytes + size, static_cast<DWORD>(sizeof bytes - size), &read, NULL) != 0;
        if (!ok) error = GetLastError();
        if (ok && read == 0) break;
        if (ok) size += read;
    }
    CloseHandle(file);
    if (!ok) return RecordRead::Unreadable;
    return decode_record(bytes, size, record) ? RecordRead::Found : RecordRead::Malformed;
}

namespace {
constexpr int kReplaceTries = 20;
constexpr DWORD kReplacePause = 50;
}  // namespace

DWORD store_record(const wchar_t* path, const wchar_t* temp, const UpdateRecord& record) {
    unsigned char bytes[kRecordSize];
    encode_record(record, bytes);
    HANDLE file = CreateFileW(temp, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD written = 0;
    bool ok = WriteFile(file, bytes, sizeof bytes, &written, NULL) && written == sizeof bytes &&
              FlushFileBuffers(file);
    DWORD error = ok ? 0 : GetLastError();
    if (!ok && error == 0) error = ERROR_DISK_FULL;  // a short write without an error
    CloseHandle(file);
    // A reader (last_update() in another copy, a scanner) holding the record
    // for a moment makes the replace fail: it is tried again a few times.
    for (int tries = 1; ok && !MoveFileExW(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH); ++tries) {
        error = GetLastError();
        if (tries == kReplaceTries || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) ok = false;
        if (ok) Sleep(kReplacePause);
    }
    if (!ok) DeleteFileW(temp);
    return ok ? 0 : error;  // a rename refused, then taken, leaves its error behind
}

bool identity_of(HANDLE file, FileIdentity& identity) {
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information)) return false;
    identity.volume = information.dwVolumeSerialNumber;
    identity.index = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 | information.nFileIndexLow;
    return true;
}

}  // namespace tarvex_shared
