#include "update_installer.h"

#include <cstdint>
#include <cstring>

#include "error_box.h"
#include "flushed_copy.h"
#include "layout.h"
#include "update_rules.h"
#include "win32.h"

#ifdef _WIN32
static_assert(sizeof(void*) != 4 || sizeof(STARTUPINFOA) == 68, "STARTUPINFOA must be 68 bytes on 32-bit Windows");
#endif

namespace {

using namespace tarvex_shared;

using layout::kBackup;
using layout::kIncoming;
using layout::kIncomingWide;
using layout::kInstalled;
using layout::kInstalledWide;
using layout::kStagingSuffix;
// Two updaters started together take turns; the second then finds nothing staged.
const char kSwapMutex[] = "Local\\TarvexUpdater";

// The copy buffer's size; its first chunk also holds the headers the image check reads.
constexpr DWORD kBufferSize = kRulesBufferSize;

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

// Whether the file `name` holds a whole program. A file that cannot be read
// now (locked, an I/O error) cannot tell: only bytes actually read decide
// that a program is not whole.
Verdict condition_of(LPCSTR name, unsigned char (&buffer)[kBufferSize]) {
    HANDLE file = open_for_reading(name);
    if (file == INVALID_HANDLE_VALUE) return Verdict::CannotTell;
    std::uint64_t size;
    DWORD head_size;
    const Verdict condition = check_whole(file, buffer, size, head_size);
    CloseHandle(file);
    return condition;
}

// An earlier run that was killed, or lost its power, may have left the folder
// mid-swap. The backup is the old program, whole: it goes back where there is
// no whole program, and is dropped where there is one. No box: nothing failed now.
void recover_interrupted_run(unsigned char (&buffer)[kBufferSize]) {
    if (GetFileAttributesA(kBackup) != INVALID_FILE_ATTRIBUTES) {
        if (GetFileAttributesA(kInstalled) == INVALID_FILE_ATTRIBUTES) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) MoveFileA(kBackup, kInstalled);
        } else {
            const Verdict installed = condition_of(kInstalled, buffer);
            if (installed == Verdict::Take) {
                DeleteFileA(kBackup);
            } else if (installed == Verdict::NotWhole && condition_of(kBackup, buffer) == Verdict::Take) {
                // A program cut short by an updater that moved files across volumes:
                // one rename puts the backup over it, or leaves both as they are.
                MoveFileExA(kBackup, kInstalled, MOVEFILE_REPLACE_EXISTING);
            }
        }
    }
    DeleteFileA(kIncoming);  // a copy that never got renamed into place
}

// Fills `path` with the staging path and returns its length, or returns 0
// when the platform gives no temporary directory or one too long to fit.
DWORD build_staging_path(wchar_t (&path)[MAX_PATH]) {
    const DWORD length = GetTempPathW(MAX_PATH, path);
    if (length == 0 || length > layout::kMaxTempPathLength) return 0;
    std::memcpy(path + length, kStagingSuffix, sizeof kStagingSuffix);
    return length + static_cast<DWORD>(layout::length_of(kStagingSuffix));
}

enum Installed { kNoProgram, kReplaceable, kInUse };

// Whether the installed program may be replaced now, asked before anything is
// written beside it: one that is read-only, running, held open by another
// program or not ours to delete would fail the delete and the move alike. A
// link to a program elsewhere is not this folder's to replace either.
Installed installed_program() {
    const DWORD attributes = GetFileAttributesA(kInstalled);
    if (attributes == INVALID_FILE_ATTRIBUTES) return GetLastError() == ERROR_FILE_NOT_FOUND ? kNoProgram : kInUse;
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) return kInUse;
    HANDLE probe = CreateFileA(kInstalled, DELETE | FILE_WRITE_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (probe == INVALID_HANDLE_VALUE) return kInUse;
    CloseHandle(probe);
    return kReplaceable;
}

// The old program kept as the backup: a hard link costs no copy; where the
// file system has none, a copy flushed to disk.
bool make_backup(unsigned char (&buffer)[kBufferSize]) {
    if (CreateHardLinkA(kBackup, kInstalled, NULL)) return true;
    HANDLE installed = open_for_reading(kInstalled);
    if (installed == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    const bool copied = GetFileSizeEx(installed, &size) &&
                        write_flushed_copy(installed, static_cast<std::uint64_t>(size.QuadPart), kBackup, CREATE_NEW,
                                           buffer, kBufferSize, 0) == kCopied;
    CloseHandle(installed);
    return copied;
}

// Flushing the renamed program commits the file system's log, rename
// included, so a power cut cannot undo the rename after the staged file,
// perhaps on another volume, is gone.
bool make_rename_durable() {
    HANDLE file = CreateFileA(kInstalled, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool flushed = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return flushed;
}

// Nothing could be done: the boxes of a failed delete and a failed move.
void report_nothing_done() {
    show_error_box();
    show_error_box();
}

// Swaps the staged program, open in `staged`, for the installed one.
void install(HANDLE staged, unsigned char (&buffer)[kBufferSize]) {
    const Installed installed = installed_program();
    if (installed == kInUse) return report_nothing_done();
    // A signed installation takes only a program signed with a key it accepts,
    // of its version or newer. What it accepts is read from its signature and
    // resources; one that cannot be read now cannot tell, so it takes nothing.
    Installation installation;
    installation.pinned = false;
    if (installed == kReplaceable && read_installation(kInstalledWide, installation, buffer) == Verdict::CannotTell) {
        return show_error_box();
    }
    // A backup an earlier run could neither put back nor remove is all the user may
    // have: nothing is built on top of it.
    if (GetFileAttributesA(kBackup) != INVALID_FILE_ATTRIBUTES) return report_nothing_done();
    // The staged program's first chunk stays in the buffer: the copy begins with it.
    std::uint64_t size;
    DWORD head_size;
    if (check_whole(staged, buffer, size, head_size) != Verdict::Take) {
        // Half written or no program at all: installing it would leave nothing that starts.
        return show_error_box();
    }

    switch (write_flushed_copy(staged, size, kIncoming, CREATE_NEW, buffer, kBufferSize, head_size)) {
    case kCopied:
        break;
    case kNotCreated:
        // Nothing can be written here (or a copy left behind cannot be removed).
        return report_nothing_done();
    case kBrokeOff:
        return show_error_box();
    }
    // What is checked is the copy that will be renamed into place, made anew
    // by this run in the installation folder, never the staged file, which
    // another process could change after the check.
    if (judge_successor(installation, kIncomingWide, buffer) != Verdict::Take) {
        DeleteFileA(kIncoming);
        return show_error_box();
    }
    const bool backed_up = installed == kReplaceable && make_backup(buffer);
    if (installed == kReplaceable && !backed_up) {
        // Without a copy of the old program it is not replaced.
        DeleteFileA(kIncoming);
        return report_nothing_done();
    }

    // The delete and the move are one rename over the old program: it is
    // replaced whole or stays as it is, never merely marked for deletion
    // while another program holds it, to vanish later. Where there was no
    // program, a plain rename, which takes nothing that appeared meanwhile.
    const BOOL renamed = installed == kReplaceable ? MoveFileExA(kIncoming, kInstalled, MOVEFILE_REPLACE_EXISTING)
                                                   : MoveFileA(kIncoming, kInstalled);
    bool discard_backup = backed_up;
    if (renamed) {
        // Until the rename is on disk, the staged file is the update and the
        // backup the old program: both stay, and the next run tidies up.
        FILE_DISPOSITION_INFO remove = {TRUE};
        if (make_rename_durable()) {
            SetFileInformationByHandle(staged, FileDispositionInfo, &remove, sizeof remove);
        } else {
            discard_backup = false;
        }
    } else {
        // A file system that replaces in two steps may have taken the old program
        // away, or left it only marked for deletion: then the backup is all there
        // is and stays. Where the name is free it goes back before the box, so the
        // program is there while the box waits.
        const bool old_missing = backed_up && GetFileAttributesA(kInstalled) == INVALID_FILE_ATTRIBUTES;
        if (old_missing) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND) MoveFileA(kBackup, kInstalled);
            discard_backup = false;
        }
        DeleteFileA(kIncoming);
        // The boxes of the steps that failed: the delete of the old program, where it is still there, and the move.
        if (installed == kReplaceable && !old_missing) show_error_box();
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
            // Staged but in use or out of reach: it cannot be moved. A folder of that name is no program.
            const DWORD attributes = GetFileAttributesW(staging);
            if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) show_error_box();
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
