// Will it go through (can_update), did it (pending_update), and clearing a
// refused staged program away (discard_staged).
#include "layout.h"
#include "own_record.h"
#include "paths.h"
#include "pe_resources.h"
#include "platform.h"
#include "tarvex_update.h"
#include "update_rules.h"

namespace tarvex_update {

namespace {

using namespace tarvex_shared;

using paths::append;

const wchar_t* const kUpdaterName = layout::kUpdaterWide;
// The program the updater replaces, in its current directory: this program's folder.
const wchar_t* const kInstalledName = layout::kInstalledWide;
// A folder where the updater's own files do not fit cannot be updated.
using layout::kLongestName;
// The probe: "~" + eight hex digits + ".tvp", named after this process, so
// that no real file and no other process's probe has its name.
constexpr std::size_t kProbeNameLength = 13;
constexpr unsigned kProbeAttempts = 4;
static_assert(kProbeNameLength <= kLongestName, "the probe must fit wherever the updater's files fit");

bool nothing_there(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

Readiness blocked(Blocker blocker, DWORD error) {
    Readiness readiness;
    readiness.blocker = blocker;
    readiness.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return readiness;
}

PendingUpdate unreadable(DWORD error) {
    PendingUpdate pending;
    pending.state = Pending::Unreadable;
    pending.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return pending;
}

// Blocked by what can_update() finds in the installation's way.
PendingUpdate blocked_by(const Readiness& readiness) {
    PendingUpdate pending;
    pending.state = Pending::Blocked;
    pending.blocker = readiness.blocker;
    pending.error = readiness.error != 0 ? readiness.error : ERROR_GEN_FAILURE;
    return pending;
}

void format_probe_name(wchar_t* at, DWORD number) {
    const wchar_t digits[] = L"0123456789abcdef";
    at[0] = L'~';
    for (int i = 0; i < 8; ++i) at[1 + i] = digits[(number >> (28 - 4 * i)) & 0xF];
    append(at, 9, L".tvp");
}

// Whether this user can create and remove a file in `folder` (its path,
// `length` characters with the closing backslash): 0, or why not. The probe
// is deleted on close, and so when this process dies with it open: it never
// stays behind. The updater must delete in the folder too, which the creator
// of a new file may do whatever the folder allows: that is asked again, by
// name, as the updater's own opens are.
DWORD probe_folder(wchar_t* folder, std::size_t length) {
    const DWORD id = GetCurrentProcessId();
    for (unsigned attempt = 0; attempt < kProbeAttempts; ++attempt) {
        // Another machine's probe on a shared folder, or one a power cut kept, moves to another name.
        format_probe_name(folder + length, attempt == 0 ? id : id ^ (GetTickCount() * 2654435761u + attempt));
        HANDLE probe = CreateFileW(folder, DELETE, FILE_SHARE_DELETE, NULL, CREATE_NEW,
                                   FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, NULL);
        if (probe == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            if (error == ERROR_FILE_EXISTS) continue;
            return error != 0 ? error : ERROR_GEN_FAILURE;
        }
        HANDLE again = CreateFileW(folder, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                   OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        const DWORD error = again == INVALID_HANDLE_VALUE ? GetLastError() : 0;
        if (again != INVALID_HANDLE_VALUE) CloseHandle(again);
        CloseHandle(probe);
        return again == INVALID_HANDLE_VALUE && error == 0 ? ERROR_GEN_FAILURE : error;
    }
    return ERROR_FILE_EXISTS;
}

// Whether the updater may replace tarvex.exe at `path`: 0, or why not. As
// the updater asks it, except for writing: the program runs while this is
// asked, and Windows lets a running program be renamed or deleted over, not written.
DWORD installed_problem(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return nothing_there(error) ? 0 : (error != 0 ? error : ERROR_GEN_FAILURE);  // none: it is installed anew
    }
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) {
        return ERROR_ACCESS_DENIED;
    }
    HANDLE probe = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (probe == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    CloseHandle(probe);
    return 0;
}

// Whether the temporary directory is one the updater would look in: 0, or why not.
DWORD temp_folder_problem() {
    wchar_t temp[MAX_PATH + 1];
    DWORD error = 0;
    const std::size_t length = paths::temp_directory(temp, error);
    if (length == 0) return error;
    // Asked without its closing backslash, but for a drive's root ("C:\").
    if (length > 3) temp[length - 1] = 0;
    const DWORD attributes = GetFileAttributesW(temp);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD failure = GetLastError();
        return failure != 0 ? failure : ERROR_GEN_FAILURE;
    }
    return attributes & FILE_ATTRIBUTE_DIRECTORY ? 0 : ERROR_DIRECTORY;
}

// Whether a folder, not a file, stands at `path`: then nothing is staged.
bool is_folder(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// The error a rule's last failing call left, or ERROR_GEN_FAILURE where it
// failed without one (a signature too large to read, say).
DWORD rule_error() {
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

// Whether the staged program open in `file` is the version rolled back here,
// which the updater refuses once its other rules would take it: its file
// version (0 where it has none, as the updater reads it) against the record's.
// CannotTell where the program cannot be read now.
Verdict rolled_back_check(HANDLE file, unsigned char (&buffer)[kRulesBufferSize], bool& rolled_back) {
    rolled_back = false;
    std::uint64_t failed = 0;
    if (!probation::rolled_back_version(failed)) return Verdict::Take;
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file, start, NULL, FILE_BEGIN)) return Verdict::CannotTell;
    std::uint64_t size = 0;
    DWORD head_size = 0;
    SetLastError(0);
    const Verdict whole = check_whole(file, buffer, size, head_size);
    if (whole != Verdict::Take) return whole == Verdict::NotWhole ? Verdict::CannotTell : whole;
    std::uint64_t version = 0;
    const FileBytes bytes = {read_handle_at, &file, size, buffer, head_size};
    if (read_file_version(bytes, version) == ResourceResult::Unreadable) return Verdict::CannotTell;
    rolled_back = version == failed;
    return Verdict::Take;
}

}  // namespace

Readiness can_update() {
    wchar_t path[MAX_PATH];
    DWORD error = 0;
    bool installed_name = false;
    const std::size_t folder = paths::own_folder(path, kLongestName, error, &installed_name);
    if (folder == 0) return blocked(Blocker::ModulePath, error);
    // The updater replaces tarvex.exe only: under another name this program would stay as it is.
    if (!installed_name) return blocked(Blocker::NotInstalledProgram, ERROR_NOT_SUPPORTED);

    append(path, folder, kUpdaterName);
    const DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return blocked(Blocker::NoUpdater, GetLastError());
    // A folder of that name cannot be started: CreateProcessW says ERROR_ACCESS_DENIED.
    if (attributes & FILE_ATTRIBUTE_DIRECTORY) return blocked(Blocker::NoUpdater, ERROR_ACCESS_DENIED);

    if (const DWORD refused = probe_folder(path, folder)) return blocked(Blocker::FolderNotWritable, refused);
    if (const DWORD problem = temp_folder_problem()) return blocked(Blocker::NoTempFolder, problem);
    append(path, folder, kInstalledName);
    if (const DWORD held = installed_problem(path)) return blocked(Blocker::ProgramNotReplaceable, held);
    return Readiness{};
}

PendingUpdate pending_update() {
    wchar_t staged[MAX_PATH];
    DWORD error = 0;
    // Where the temporary directory is unusable nothing can have been staged.
    if (paths::staging_path(staged, error) == 0) {
        // The staging path would be the installed program itself: the updater refuses it on every run.
        if (error != ERROR_BAD_PATHNAME) return PendingUpdate{};
        const Readiness readiness = can_update();
        return blocked_by(readiness ? blocked(Blocker::NoTempFolder, error) : readiness);
    }

    // Shared every way, so a running updater opening it meanwhile is not disturbed.
    HANDLE file = CreateFileW(staged, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        if (nothing_there(error) || is_folder(staged)) return PendingUpdate{};
        return unreadable(error);
    }
    // The updater's own rules, in its own order: a whole program, then what this installation asks of it.
    unsigned char buffer[kRulesBufferSize];
    std::uint64_t size = 0;
    DWORD head_size = 0;
    SetLastError(0);
    Verdict verdict = check_whole(file, buffer, size, head_size);
    error = rule_error();
    // Judged against the tarvex.exe the updater replaces, whatever this program is called.
    wchar_t installed[MAX_PATH];
    if (verdict == Verdict::Take) {
        const std::size_t folder = paths::own_folder(installed, kLongestName, error);
        if (folder == 0) {
            CloseHandle(file);
            return unreadable(error);
        }
        append(installed, folder, kInstalledName);
        Installation installation;
        const Reading reading = read_installation(installed, installation, buffer);
        verdict = reading.verdict;
        error = reading.error != 0 ? reading.error : ERROR_GEN_FAILURE;
        // A program that is not whole pins nothing, as the updater sees it too.
        if (verdict == Verdict::NotWhole) verdict = Verdict::Take;
        if (verdict == Verdict::Take) {
            // The staged program as read so far, through the handle still held.
            SetLastError(0);
            verdict = judge_successor(installation, staged, file, buffer);
            error = rule_error();
        }
    }
    bool rolled_back = false;
    if (verdict == Verdict::Take) {
        verdict = rolled_back_check(file, buffer, rolled_back);
        error = rule_error();
    }
    CloseHandle(file);

    PendingUpdate pending;
    // Refused as the updater refuses it, whatever stands in the installation's way besides.
    if (rolled_back) {
        pending.state = Pending::RolledBack;
        return pending;
    }
    switch (verdict) {
    case Verdict::Take:
        // The updater would take it: whether it can is what can_update() asks, and none of that passes.
        if (const Readiness readiness = can_update(); !readiness) return blocked_by(readiness);
        pending.state = Pending::Retry;
        break;
    case Verdict::NotWhole:
        pending.state = Pending::NotWhole;
        break;
    case Verdict::OtherSigner:
        pending.state = Pending::OtherSigner;
        break;
    case Verdict::Older:
        pending.state = Pending::Older;
        break;
    case Verdict::CannotTell:
        return unreadable(error);
    }
    return pending;
}

namespace {

// Deletes a file of the staging folder; 0 when it is gone or never was (a
// folder standing in its place is left, as the updater and stager leave it).
DWORD remove_staging_file(const wchar_t* path) {
    if (DeleteFileW(path)) return 0;
    const DWORD error = GetLastError();
    if (nothing_there(error) || is_folder(path)) return 0;
    return error != 0 ? error : ERROR_GEN_FAILURE;
}

}  // namespace

Result discard_staged() {
    wchar_t staged[MAX_PATH];
    wchar_t record[MAX_PATH];
    wchar_t part[MAX_PATH];
    DWORD error = 0;
    if (paths::staging_path(staged, error) == 0) return Result{};
    // The download's files: in the staged program's folder, their names as long as its.
    paths::append(record, paths::append(record, 0, staged) - paths::kInstalledNameLength, paths::kRecordName);
    paths::append(part, paths::append(part, 0, staged) - paths::kInstalledNameLength, paths::kPartName);
    // Each is tried even when one before failed; the record goes before its part, so
    // a part left behind (held by a download still running) is never resumed.
    DWORD first = remove_staging_file(staged);
    const DWORD record_error = remove_staging_file(record);
    if (first == 0) first = record_error;
    const DWORD part_error = remove_staging_file(part);
    if (first == 0) first = part_error;
    if (first == 0) return Result{};
    Result result;
    result.step = Step::Discard;
    result.error = first;
    return result;
}

}  // namespace tarvex_update
