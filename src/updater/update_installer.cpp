#include "update_installer.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "error_box.h"
#include "flushed_copy.h"
#include "layout.h"
#include "probation.h"
#include "recovery.h"
#include "rename_in_place.h"
#include "swap_outcome.h"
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
using layout::kSwapMutex;  // the second of two updaters then finds nothing staged

// The copy buffer's size; its first chunk also holds the headers the image check reads.
constexpr DWORD kBufferSize = kRulesBufferSize;
typedef unsigned char Buffer[kBufferSize];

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

// Fills `path` with the staging path and returns its length, or returns 0
// when the platform gives no temporary directory or one too long to fit.
DWORD build_staging_path(wchar_t (&path)[MAX_PATH]) {
    const DWORD length = GetTempPathW(MAX_PATH, path);
    if (length == 0 || length > layout::kMaxTempPathLength) return 0;
    std::memcpy(path + length, kStagingSuffix, sizeof kStagingSuffix);
    return length + static_cast<DWORD>(layout::length_of(kStagingSuffix));
}

StepResult done() { return {Outcome::Done, 0}; }
StepResult failed(Outcome outcome) { return {outcome, GetLastError()}; }

enum Installed { kNoProgram, kReplaceable };

// What a run has found and done so far, for the steps after.
struct Run {
    HANDLE staged;             // the staged program, held open while the run lasts
    std::uint64_t size;        // its size, and
    DWORD head_size;           // how much of its start the buffer holds
    Installed installed;
    Installation installation;  // what the installed program asks of its successor
    HANDLE copy;               // tarvex.exe.new, held from its creation through its rename into place
    bool backed_up;            // tarvex.exe.bak is the old program, made by this run
    bool keep_backup;          // ... and it stays: it is all there is, or the rename is not known to be on disk
};

// Held open without write or delete sharing, nobody can change or remove the
// staged program under the swap. A folder of that name is no program.
StepResult open_staged(Run& run) {
    wchar_t staging[MAX_PATH];
    if (build_staging_path(staging) == 0) return {Outcome::NothingStaged, 0};
    run.staged = CreateFileW(staging, GENERIC_READ | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                             FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (run.staged != INVALID_HANDLE_VALUE) return done();
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return {Outcome::NothingStaged, error};
    const DWORD attributes = GetFileAttributesW(staging);
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return {Outcome::NothingStaged, error};
    }
    return {Outcome::StagedInUse, error};
}

// Whether the installed program may be replaced now, asked before anything is
// written beside it: one that is read-only, running, held open by another
// program or not ours to delete would fail the delete and the move alike. A
// link to a program elsewhere is not this folder's to replace either.
StepResult check_installed(Run& run) {
    run.installed = kNoProgram;
    const DWORD attributes = GetFileAttributesA(kInstalled);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND ? done() : StepResult{Outcome::NotReplaceable, error};
    }
    if (attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_REPARSE_POINT)) {
        return {Outcome::NotReplaceable, ERROR_ACCESS_DENIED};
    }
    HANDLE probe = CreateFileA(kInstalled, DELETE | FILE_WRITE_DATA,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, NULL);
    if (probe == INVALID_HANDLE_VALUE) return failed(Outcome::NotReplaceable);
    CloseHandle(probe);
    run.installed = kReplaceable;
    return done();
}

// A signed installation takes only a program signed with a key it accepts,
// of its version or newer. What it accepts is read from its signature and
// resources; one that cannot be read now cannot tell, so it takes nothing.
StepResult read_rules(Run& run, Buffer& buffer) {
    run.installation.pinned = false;
    run.installation.refuses_all = false;
    if (run.installed != kReplaceable) return done();
    const Reading reading = read_installation(kInstalledWide, run.installation, buffer);
    if (reading.verdict == Verdict::CannotTell) return {Outcome::RulesUnreadable, reading.error};
    return done();
}

// A backup an earlier run could neither put back nor remove is all the user
// may have: nothing is built on top of it.
StepResult check_no_backup_left() {
    if (GetFileAttributesA(kBackup) != INVALID_FILE_ATTRIBUTES) return {Outcome::BackupLeft, ERROR_ALREADY_EXISTS};
    return done();
}

// Half written or no program at all: installing it would leave nothing that
// starts. Its first chunk stays in the buffer: the copy begins with it.
StepResult check_staged(Run& run, Buffer& buffer) {
    switch (check_whole(run.staged, buffer, run.size, run.head_size)) {
    case Verdict::Take:
        return done();
    case Verdict::CannotTell:
        return failed(Outcome::NotWhole);
    default:
        return {Outcome::NotWhole, 0};
    }
}

// Closes and removes tarvex.exe.new, once it will not be installed.
void drop_copy(Run& run) {
    CloseHandle(run.copy);
    run.copy = INVALID_HANDLE_VALUE;
    DeleteFileA(kIncoming);
}

// The staged program copied in beside the installed one and flushed, and
// held open from its creation through its judgement and its rename into
// place: shared for reading only, no other process can write, replace,
// rename or delete it in between, so what is checked is what is installed.
// Where nothing can be written (or a copy left behind cannot be removed)
// nothing is done.
StepResult copy_in(Run& run, Buffer& buffer) {
    run.copy = CreateFileA(kIncoming, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, NULL, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, NULL);
    if (run.copy == INVALID_HANDLE_VALUE) return failed(Outcome::NotWritable);
    const CopyOutcome copy = copy_flushed(run.staged, run.size, run.copy, buffer, kBufferSize, run.head_size);
    if (copy.result == kCopied) return done();
    drop_copy(run);
    return {Outcome::CopyBrokeOff, copy.error};
}

// What is checked is the copy that will be renamed into place, made anew
// by this run in the installation folder and read through the run's own
// handle, never the staged file, which another process could change after the check.
// What it asks for (probation) and is (its version) is read from it the same way.
StepResult judge_copy(Run& run, Probation& probation, Buffer& buffer) {
    if (judge_successor(run.installation, kIncomingWide, run.copy, buffer) == Verdict::Take &&
        read_successor(run.copy, run.size, probation, buffer)) {
        return done();
    }
    const StepResult refused = failed(Outcome::Refused);
    drop_copy(run);
    return refused;
}

// A release that failed its first start here and was rolled back is not
// installed again, until a newer one comes: no loop of failed starts.
StepResult check_not_rolled_back(Run& run, const Probation& probation) {
    if (!rolled_back_here(probation)) return done();
    drop_copy(run);
    return {Outcome::RolledBackVersion, 0};
}

// The old program kept as the backup: a hard link costs no copy; where the
// file system has none, a copy flushed to disk.
bool make_backup(Buffer& buffer) {
    if (CreateHardLinkA(kBackup, kInstalled, NULL)) return true;
    HANDLE installed = open_for_reading(kInstalled);
    if (installed == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size;
    const bool copied = GetFileSizeEx(installed, &size) &&
                        write_flushed_copy(installed, static_cast<std::uint64_t>(size.QuadPart), kBackup, CREATE_NEW,
                                           buffer, kBufferSize, 0)
                                .result == kCopied;
    CloseHandle(installed);
    return copied;
}

// Without a copy of the old program it is not replaced.
StepResult keep_old_program(Run& run, Buffer& buffer) {
    run.backed_up = false;
    if (run.installed != kReplaceable) return done();
    if (make_backup(buffer)) {
        run.backed_up = true;
        return done();
    }
    const StepResult none = failed(Outcome::NoBackup);
    drop_copy(run);
    return none;
}

// Flushing the renamed program commits the file system's log, rename
// included, so a power cut cannot undo the rename after the staged file,
// perhaps on another volume, is gone. Until the rename is on disk, the
// staged file is the update and the backup the old program: both stay, and
// the next run tidies up.
void finish_swap(Run& run) {
    const bool durable = FlushFileBuffers(run.copy) != 0;
    CloseHandle(run.copy);
    run.copy = INVALID_HANDLE_VALUE;
    FILE_DISPOSITION_INFO remove = {TRUE};
    if (durable) {
        SetFileInformationByHandle(run.staged, FileDispositionInfo, &remove, sizeof remove);
    } else {
        run.keep_backup = true;
    }
}

// A file system that replaces in two steps may have taken the old program
// away, or left it only marked for deletion: then the backup is all there
// is and stays. Where the name is free it goes back before the box, so the
// program is there while the box waits.
StepResult undo_failed_replace(Run& run, DWORD error) {
    const bool old_missing = run.backed_up && GetFileAttributesA(kInstalled) == INVALID_FILE_ATTRIBUTES;
    if (old_missing) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) MoveFileA(kBackup, kInstalled);
        run.keep_backup = true;
    }
    drop_copy(run);
    if (old_missing) return {Outcome::OldProgramGone, error};
    return {run.installed == kReplaceable ? Outcome::ReplaceFailed : Outcome::RenameFailed, error};
}

// The delete and the move are one rename over the old program: it is
// replaced whole or stays as it is, never merely marked for deletion
// while another program holds it, to vanish later. Where there was no
// program, a rename that replaces nothing, so it takes nothing that appeared meanwhile.
StepResult replace(Run& run) {
    if (!rename_to_installed(run.copy, run.installed == kReplaceable)) return undo_failed_replace(run, GetLastError());
    finish_swap(run);
    return done();
}

// The swap, step by step: each runs once those before it went through.
StepResult swap(Run& run, Probation& probation, Buffer& buffer) {
    StepResult step = open_staged(run);
    if (step.outcome == Outcome::Done) step = check_installed(run);
    if (step.outcome == Outcome::Done) step = read_rules(run, buffer);
    if (step.outcome == Outcome::Done) step = check_no_backup_left();
    if (step.outcome == Outcome::Done) step = check_staged(run, buffer);
    if (step.outcome == Outcome::Done) step = copy_in(run, buffer);
    if (step.outcome == Outcome::Done) step = judge_copy(run, probation, buffer);
    if (step.outcome == Outcome::Done) step = check_not_rolled_back(run, probation);
    if (step.outcome == Outcome::Done) step = keep_old_program(run, buffer);
    if (step.outcome == Outcome::Done) step = replace(run);
    return step;
}

// Runs the swap, shows the boxes its outcome calls for, settles the
// probation once the new program is on disk, and lets go.
void install(Probation& probation, Buffer& buffer) {
    Run run;
    run.staged = INVALID_HANDLE_VALUE;
    run.copy = INVALID_HANDLE_VALUE;
    run.backed_up = false;
    run.keep_backup = false;
    const StepResult result = swap(run, probation, buffer);
    for (int box = boxes_for(result.outcome); box > 0; --box) show_error_box();
    if (result.outcome == Outcome::Done && !run.keep_backup) settle_probation(probation, run.backed_up, buffer);
    if (run.backed_up && !run.keep_backup && !probation.armed) DeleteFileA(kBackup);
    if (run.staged != INVALID_HANDLE_VALUE) CloseHandle(run.staged);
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

    Buffer buffer;
    Probation probation;
    recover_interrupted_run(buffer);
    recover_probation(probation);
    install(probation, buffer);

    if (turn) {
        ReleaseMutex(turn);
        CloseHandle(turn);
    }
    // Made before the start, so the new program's first word finds it.
    HANDLE verdict = open_verdict_event(probation);
    // The handles are left for the system to close when this process ends.
    if (CreateProcessA(kInstalled, NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process) && verdict) {
        watch(probation, verdict, process.hProcess);
    }
    return 0;
}
