#include "update_installer.h"

#include <cstdint>
#include <cstring>

#include "error_box.h"
#include "flushed_copy.h"
#include "signer_pin.h"
#include "whole_image.h"
#include "win32.h"

#ifdef _WIN32
static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOA) == 68, "STARTUPINFOA must be 68 bytes on 32-bit Windows");
#endif

namespace {

const char kInstalled[] = "tarvex.exe";
// The staged program is copied in beside the installed one first, so a copy
// that breaks off harms nothing and the new file takes the folder's own
// permissions; the swap is then a delete and a rename within the folder.
const char kIncoming[] = "tarvex.exe.new";
const wchar_t kInstalledWide[] = L"tarvex.exe";
const wchar_t kIncomingWide[] = L"tarvex.exe.new";
// The old program while it is replaced: what a failed or interrupted swap puts back.
const char kBackup[] = "tarvex.exe.bak";
const wchar_t kStagingSuffix[] = L"Tarvex\\tarvex.exe";
// Two updaters started together take turns; the second then finds nothing staged.
const char kSwapMutex[] = "Local\\TarvexUpdater";

// The longest temporary directory path that leaves room for the suffix and its NUL.
constexpr DWORD kMaxTempPathLength = MAX_PATH - sizeof kStagingSuffix / sizeof kStagingSuffix[0];

// The copy buffer's size; its first chunk also holds the headers the image check reads.
constexpr DWORD kBufferSize = 64 * 1024;

// The error box can make Windows load further DLLs (user32 itself, themes),
// and by default it looks for them first in this program's folder, where
// anyone may have put a file of that name. Windows without the call keeps its default.
void restrict_dll_search_to_system() {
    typedef BOOL(WINAPI * SetDefaultDllDirectoriesFn)(DWORD);
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    if (!kernel32) return;
    const FARPROC found = GetProcAddress(kernel32, "SetDefaultDllDirectories");
    if (!found) return;
    reinterpret_cast<SetDefaultDllDirectoriesFn>(reinterpret_cast<void*>(found))(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

HANDLE open_for_reading(LPCSTR name) {
    return CreateFileA(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
}

// Reads the first chunk of `file` into the buffer; true when it is a whole program.
bool read_whole_image(HANDLE file, unsigned char* buffer, std::uint64_t& size, DWORD& head_size,
                      bool* signed_image = nullptr) {
    LARGE_INTEGER length;
    if (!GetFileSizeEx(file, &length) || length.QuadPart < 0) return false;
    size = static_cast<std::uint64_t>(length.QuadPart);
    head_size = 0;
    const DWORD wanted = size < kBufferSize ? static_cast<DWORD>(size) : kBufferSize;
    if (!ReadFile(file, buffer, wanted, &head_size, NULL) || head_size != wanted) return false;
    return is_whole_image(buffer, head_size, size, signed_image);
}

enum Condition { kUnreadable, kBroken, kWhole };

Condition condition_of(LPCSTR name, unsigned char* buffer, bool* signed_image = nullptr) {
    HANDLE file = open_for_reading(name);
    if (file == INVALID_HANDLE_VALUE) return kUnreadable;
    std::uint64_t size;
    DWORD head_size;
    const bool whole = read_whole_image(file, buffer, size, head_size, signed_image);
    CloseHandle(file);
    return whole ? kWhole : kBroken;
}

// An earlier run that was killed, or lost its power, may have left the folder
// mid-swap. The backup is the old program, whole: it goes back where there is
// no whole program, and is dropped where there is one. No box: nothing failed now.
void recover_interrupted_run(unsigned char* buffer) {
    if (GetFileAttributesA(kBackup) != INVALID_FILE_ATTRIBUTES) {
        if (GetFileAttributesA(kInstalled) == INVALID_FILE_ATTRIBUTES) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) MoveFileA(kBackup, kInstalled);
        } else {
            const Condition installed = condition_of(kInstalled, buffer);
            if (installed == kWhole) {
                DeleteFileA(kBackup);
            } else if (installed == kBroken && condition_of(kBackup, buffer) == kWhole && DeleteFileA(kInstalled)) {
                // A program cut short by an updater that moved files across volumes.
                MoveFileA(kBackup, kInstalled);
            }
        }
    }
    DeleteFileA(kIncoming);  // a copy that never got renamed into place
}

// Fills `path` with the staging path and returns its length, or returns 0
// when the platform gives no temporary directory or one too long to fit.
DWORD build_staging_path(wchar_t (&path)[MAX_PATH]) {
    const DWORD length = GetTempPathW(MAX_PATH, path);
    if (length == 0 || length > kMaxTempPathLength) return 0;
    std::memcpy(path + length, kStagingSuffix, sizeof kStagingSuffix);
    return length + sizeof kStagingSuffix / sizeof kStagingSuffix[0] - 1;
}

enum Backup { kNoBackupNeeded, kBackupMade, kNoBackup };

// A hard link costs no copy, but shares everything with the program: a
// program that cannot be written or deleted now (read-only, running, held
// open) would leave a link that cannot be deleted either, and clearing a
// link's read-only attribute would clear the program's. Those get a copy.
bool can_link(DWORD attributes) {
    if (attributes & FILE_ATTRIBUTE_READONLY) return false;
    HANDLE probe = CreateFileA(kInstalled, DELETE | FILE_WRITE_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (probe == INVALID_HANDLE_VALUE) return false;
    CloseHandle(probe);
    return true;
}

Backup make_backup(unsigned char* buffer) {
    const DWORD attributes = GetFileAttributesA(kInstalled);
    if (attributes == INVALID_FILE_ATTRIBUTES && GetLastError() == ERROR_FILE_NOT_FOUND) return kNoBackupNeeded;
    if (attributes != INVALID_FILE_ATTRIBUTES && can_link(attributes) && CreateHardLinkA(kBackup, kInstalled, NULL)) {
        return kBackupMade;
    }
    HANDLE installed = open_for_reading(kInstalled);
    if (installed == INVALID_HANDLE_VALUE) return kNoBackup;
    LARGE_INTEGER size;
    const bool copied = GetFileSizeEx(installed, &size) &&
                        write_flushed_copy(installed, static_cast<std::uint64_t>(size.QuadPart), kBackup, CREATE_NEW,
                                           buffer, kBufferSize, 0) == kCopied;
    CloseHandle(installed);
    return copied ? kBackupMade : kNoBackup;
}

// Swaps the staged program, open in `staged`, for the installed one.
void install(HANDLE staged, unsigned char* buffer) {
    std::uint64_t size;
    DWORD head_size;
    if (!read_whole_image(staged, buffer, size, head_size)) {
        // Half written or no program at all: installing it would leave nothing that starts.
        show_error_box();
        return;
    }
    switch (write_flushed_copy(staged, size, kIncoming, CREATE_ALWAYS, buffer, kBufferSize, head_size)) {
    case kCopied:
        break;
    case kNotCreated:
        // Nothing can be written here, so neither the delete nor the move could be done.
        show_error_box();
        show_error_box();
        return;
    case kBrokeOff:
        show_error_box();
        return;
    }
    // A signed installation takes only a program from the same signer. What is
    // checked is the flushed copy that will be renamed into place, which no
    // other process can swap under the check as it could the staged file.
    bool signed_installation = false;
    if (condition_of(kInstalled, buffer, &signed_installation) == kWhole && signed_installation &&
        !signer_pin_allows(kInstalledWide, kIncomingWide)) {
        DeleteFileA(kIncoming);
        show_error_box();
        return;
    }

    const Backup backup = make_backup(buffer);
    bool deleted = false;
    if (backup == kNoBackup) {
        // Without a copy of the old program it is not deleted; the rename below then fails as well.
        show_error_box();
    } else {
        deleted = DeleteFileA(kInstalled) != 0;
        // No installed program to delete is no failure: the rename below installs one.
        if (!deleted && GetLastError() != ERROR_FILE_NOT_FOUND) show_error_box();
    }

    bool discard_backup = backup == kBackupMade;
    if (MoveFileA(kIncoming, kInstalled)) {
        FILE_DISPOSITION_INFO remove = {TRUE};
        SetFileInformationByHandle(staged, FileDispositionInfo, &remove, sizeof remove);
    } else {
        // The old program goes back before the box, so it is there while the box waits.
        // Should that fail too, the backup stays: it is all the user has left.
        if (deleted) {
            MoveFileA(kBackup, kInstalled);
            discard_backup = false;
        }
        DeleteFileA(kIncoming);
        show_error_box();
    }
    if (discard_backup) DeleteFileA(kBackup);
}

}  // namespace

int install_update() {
    restrict_dll_search_to_system();

    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};

    // The main program needs this second to exit and release its executable.
    Sleep(1000);

    HANDLE turn = CreateMutexA(NULL, FALSE, kSwapMutex);
    if (turn) WaitForSingleObject(turn, INFINITE);  // abandoned by a killed updater is ours as well

    unsigned char buffer[kBufferSize];
    recover_interrupted_run(buffer);

    wchar_t staging[MAX_PATH];
    if (build_staging_path(staging) != 0) {
        // Held open without write or delete sharing, nobody can change or remove it under the swap.
        HANDLE staged = CreateFileW(staging, GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (staged != INVALID_HANDLE_VALUE) {
            install(staged, buffer);
            CloseHandle(staged);
        } else if (GetLastError() != ERROR_FILE_NOT_FOUND && GetLastError() != ERROR_PATH_NOT_FOUND) {
            // Staged but in use or out of reach: it cannot be moved.
            show_error_box();
        }
    }

    if (turn) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
    // The handles are left for the system to close when this process ends.
    CreateProcessA(kInstalled, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
    return 0;
}
