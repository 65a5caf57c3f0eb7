// The process itself: its identity, its own path, and the programs it starts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_internal.h"

using namespace fake_detail;
using namespace win_error;

// Adds the simulated clock `state.now`, cut to 32 bits, to the base `state.tick`, so the count
// wraps as a DWORD does. It moves only when the clock does, which happens during waits and
// run_programs. For example, tick 1000 and now 250 give 1250. A dead step answers 0.
DWORD WINAPI GetTickCount() {
    Step step("GetTickCount", {});
    return step.dead() ? 0 : state.tick + static_cast<DWORD>(state.now);
}

DWORD WINAPI GetCurrentProcessId() {
    Step step("GetCurrentProcessId", {});
    // The identifier comes from the fake's state, not from the host. The snapshot lists the same
    // value for this process, and OpenProcess matches it to hand out the module path.
    return step.dead() ? 0 : state.process_id;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity) {
    Step step("GetModuleFileNameW", {ptr(module), ptr(buffer), num(capacity)});
    // These early returns leave the caller's buffer untouched.
    if (step.dead() || injected_failure()) return 0;
    // A non-null module is reported as a test failure, but the call still answers with this
    // process's own path.
    if (module != nullptr) ADD_FAILURE() << "the fake knows only the process's own module (NULL)";
    const std::wstring& path = state.module_path;
    // The comparison is strict so that the NUL fits. A 20-character path needs a capacity of at
    // least 21, and then the call returns 20, which excludes the NUL.
    if (path.size() < capacity) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    if (state.xp_truncation) {  // cut to the buffer, no NUL, success as far as the last error goes
        std::copy(path.begin(), path.begin() + capacity, buffer);
        return capacity;
    }
    // The newer behaviour: the path is cut one character short to leave room for the NUL, and the
    // call returns the full capacity with ERROR_INSUFFICIENT_BUFFER. With a 20-character path and
    // capacity 20, 19 characters and a NUL are written and 20 is returned. The XP branch would
    // instead write all 20 characters with no NUL.
    std::copy(path.begin(), path.begin() + (capacity - 1), buffer);
    buffer[capacity - 1] = 0;
    state.last_error = kInsufficientBuffer;
    return capacity;
}

namespace {

// Copies `n` raw bytes starting at `p`. The CreateProcess wrappers use it to keep the caller's
// structures as they stood on entry, so `p` must point to at least `n` readable bytes.
std::vector<unsigned char> bytes_of(const void* p, std::size_t n) {
    auto b = static_cast<const unsigned char*>(p);
    return std::vector<unsigned char>(b, b + n);
}

// Starts the program file `application` names, relative names in the current directory.
BOOL start(const std::wstring* application, const std::wstring* command_line, BOOL inherit_handles, DWORD flags,
           LPVOID environment, const std::wstring* directory, DWORD startup_size, DWORD expected_size,
           PROCESS_INFORMATION* process_information) {
    // The checks run in a fixed order, and only the first failing one decides the error: injected
    // failure, a null application, the structure size, name resolution, existence, folder, pending
    // deletion, and then the working directory.
    if (injected_failure()) return FALSE;
    if (!application) {
        ADD_FAILURE() << "the fake wants the program's path as the application name";
        return fail(kInvalidParameter);
    }
    // `startup_size` is the caller's `cb`, and it must equal the size of the structure that
    // matches the A or W entry point. Any other value is refused.
    if (startup_size != expected_size) return fail(kInvalidParameter);
    const Name name = resolve(*application);
    if (name.error) return fail(name.error);
    const FakeEntry* program = entry(name.key);
    // missing_error chooses which not-found code applies to the resolved key.
    if (!program) return fail(missing_error(name.key));
    if (program->is_folder()) return fail(kAccessDenied);  // as for any file that cannot be run
    // A name queued for deletion on the file still finds the entry, but the start is refused, just
    // as an open of that name is.
    if (std::find(program->file->pending_names.begin(), program->file->pending_names.end(), name.key) !=
        program->file->pending_names.end()) {
        return fail(kAccessDenied);  // marked for deletion: cannot be opened
    }
    if (directory && !folder_exists(resolve(*directory).key)) return fail(kDirectory);

    // Each start that passes the checks is appended to `state.started`, whether or not a simulated
    // program is configured. The record keeps the program's data, the arguments, and whether the
    // command line, directory and environment were null.
    FakeStart started;
    started.data = program->file->data;
    started.application = *application;
    started.command_line_null = !command_line;
    if (command_line) started.command_line = *command_line;
    started.directory_null = !directory;
    if (directory) started.directory = *directory;
    started.inherit_handles = inherit_handles;
    started.flags = flags;
    started.environment_null = !environment;
    started.at = state.now;
    state.started.push_back(started);
    FakeWin32::Handle process, thread;
    process.kind = FakeWin32::Handle::Process;
    // A running program is simulated only when `state.program` is set. It turns the start record
    // into the program's behaviour, and the image file is marked as running. The handle stores the
    // 1-based position in `state.running`, and fake_sync reads it back as `program - 1`. A value
    // of 0 means there is no simulated program.
    if (state.program) {
        FakeRunning running;
        running.started = state.now;
        running.program = state.program(started);
        running.image = program->file;
        running.image->running = true;
        state.running.push_back(running);
        process.program = state.running.size();
    }
    // Without `state.program`, the process handle keeps `program` unset. fake_sync's signalled
    // then never reports it, and GetExitCodeProcess answers still-active.
    thread.kind = FakeWin32::Handle::Thread;
    process_information->hProcess = new_handle(process);
    process_information->hThread = new_handle(thread);
    // Every start reports these same fixed identifiers.
    process_information->dwProcessId = 4242;
    process_information->dwThreadId = 4246;
    return TRUE;
}

}  // namespace

BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCSTR current_directory, STARTUPINFOA* startup_info,
                           PROCESS_INFORMATION* process_information) {
    Step step("CreateProcessA", {str(application), str(command_line), ptr(process_security), ptr(thread_security),
                                 num(inherit_handles), num(creation_flags), ptr(environment), str(current_directory),
                                 ptr(startup_info), ptr(process_information)});
    // The caller's STARTUPINFOA and PROCESS_INFORMATION are copied before start fills in the
    // latter, so `state.process_info` holds the caller's contents from before the call.
    // `startup_info` must be non-null because its `cb` is read.
    if (step.dead()) return FALSE;
    state.startup_info = bytes_of(startup_info, sizeof *startup_info);
    state.process_info = bytes_of(process_information, sizeof *process_information);
    // The empty strings only give start something to point at. Whether each argument was null is
    // carried by passing nullptr instead, so start can tell a null argument from an empty one.
    const std::wstring app = application ? widen(application) : L"";
    const std::wstring line = command_line ? widen(command_line) : L"";
    const std::wstring directory = current_directory ? widen(current_directory) : L"";
    return start(application ? &app : nullptr, command_line ? &line : nullptr, inherit_handles, creation_flags,
                 environment, current_directory ? &directory : nullptr, startup_info->cb, sizeof(STARTUPINFOA),
                 process_information);
}

BOOL WINAPI CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                           PROCESS_INFORMATION* process_information) {
    Step step("CreateProcessW", {text(application), text(command_line), ptr(process_security),
                                 ptr(thread_security), num(inherit_handles), num(creation_flags), ptr(environment),
                                 text(current_directory), ptr(startup_info), ptr(process_information)});
    if (step.dead()) return FALSE;
    // Unlike the A variant, the wide application name is first passed to check_full_path. The text
    // is then used as given, with no conversion.
    check_full_path("CreateProcessW", application);
    state.startup_info = bytes_of(startup_info, sizeof *startup_info);
    state.process_info = bytes_of(process_information, sizeof *process_information);
    const std::wstring app = application ? application : L"";
    const std::wstring line = command_line ? command_line : L"";
    const std::wstring directory = current_directory ? current_directory : L"";
    return start(application ? &app : nullptr, command_line ? &line : nullptr, inherit_handles, creation_flags,
                 environment, current_directory ? &directory : nullptr, startup_info->cb, sizeof(STARTUPINFOW),
                 process_information);
}

// ---------------------------------------------------------------------------
// Other processes: the snapshot, opening one, asking for its program.

namespace {

// Process 4 is listed in every snapshot and is refused by OpenProcess. The two query rights are
// checked in QueryFullProcessImageNameW. Their union, 0x400 | 0x1000 = 0x1400, is the mask that
// GetExitCodeProcess tests.
constexpr DWORD kSystemProcess = 4;
constexpr DWORD kProcessQueryInformation = 0x400;
constexpr DWORD kProcessQueryLimitedInformation = 0x1000;

// Returns null both for an unknown handle and for a handle of another kind, so callers report the
// same invalid-handle error for either.
FakeWin32::Handle* snapshot_handle(HANDLE h) {
    auto it = state.handles.find(h);
    return it == state.handles.end() || it->second.kind != FakeWin32::Handle::Snapshot ? nullptr : &it->second;
}

// Fills the entry for the snapshot's next process, or fails as Windows does past the last one.
BOOL report_next(HANDLE snapshot, PROCESSENTRY32W* entry) {
    FakeWin32::Handle* taken = snapshot_handle(snapshot);
    if (!taken) return fail(kInvalidHandle);
    // "If you do not initialize dwSize, Process32First fails."
    if (entry->dwSize != sizeof(PROCESSENTRY32W)) return fail(kBadLength);
    // The cursor advances only when an entry is actually reported. Once it passes the end, every
    // further call fails with ERROR_NO_MORE_FILES.
    if (taken->next >= taken->listed.size()) return fail(kNoMoreFiles);
    const FakeProcess& process = taken->listed[taken->next++];
    // Everything after the last backslash is kept, so "C:\Tools\tarvex.exe" yields "tarvex.exe".
    // With no backslash, rfind gives npos, npos + 1 wraps to 0, and the whole text is kept, as for
    // "System".
    const std::wstring name = process.image.substr(process.image.rfind(L'\\') + 1);
    const DWORD size = entry->dwSize;
    // Clears all the caller's fields and then restores only dwSize, so fields the fake does not
    // model read as zero.
    std::memset(entry, 0, sizeof *entry);
    entry->dwSize = size;
    entry->th32ProcessID = process.id;
    entry->cntThreads = 1;
    // Copies the name with its NUL, capped at MAX_PATH characters. The next line terminates a name
    // that filled the array. A 300-character name, for example, keeps 259 characters and a NUL.
    std::copy_n(name.c_str(), std::min<std::size_t>(name.size() + 1, MAX_PATH), entry->szExeFile);
    entry->szExeFile[MAX_PATH - 1] = 0;
    return TRUE;
}

}  // namespace

HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process_id) {
    Step step("CreateToolhelp32Snapshot", {num(flags), num(process_id)});
    if (step.dead() || injected_failure()) return INVALID_HANDLE_VALUE;
    if (flags != TH32CS_SNAPPROCESS) ADD_FAILURE() << "the fake models process snapshots only";
    // A configured `snapshot_error` makes every snapshot fail with that code.
    if (state.snapshot_error) return fail_handle(state.snapshot_error);
    FakeWin32::Handle snapshot;
    snapshot.kind = FakeWin32::Handle::Snapshot;
    snapshot.name = "snapshot";
    // The idle process and System are in every snapshot; their names are not paths.
    snapshot.listed = {{0, L"[System Process]"}, {kSystemProcess, L"System"}, {state.process_id, state.module_path}};
    // The listing is copied into the handle now, so later changes to `state.processes` do not show
    // in this snapshot. The order is the idle process, System, this process, and then
    // `state.processes` in their stored order.
    snapshot.listed.insert(snapshot.listed.end(), state.processes.begin(), state.processes.end());
    return new_handle(snapshot);
}

BOOL WINAPI Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    Step step("Process32FirstW", {hname(snapshot), ptr(entry)});
    if (step.dead() || injected_failure()) return FALSE;
    // The cursor is rewound before report_next checks dwSize. A First that fails on a bad size
    // therefore still restarts the listing, and an invalid handle falls through to report_next's
    // invalid-handle error.
    if (FakeWin32::Handle* taken = snapshot_handle(snapshot)) taken->next = 0;
    return report_next(snapshot, entry);
}

BOOL WINAPI Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry) {
    Step step("Process32NextW", {hname(snapshot), ptr(entry)});
    if (step.dead() || injected_failure()) return FALSE;
    return report_next(snapshot, entry);
}

HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD process_id) {
    Step step("OpenProcess", {num(access), num(inherit), num(process_id)});
    if (step.dead() || injected_failure()) return NULL;
    // The idle process, and an identifier that names no process (any more).
    if (process_id == 0) return fail(kInvalidParameter), nullptr;
    if (process_id == kSystemProcess) return fail(kAccessDenied), nullptr;
    std::wstring image;
    if (process_id == state.process_id) {
        image = state.module_path;
    } else {
        // Only processes that have not ended can be opened. An ended or unknown identifier both
        // give ERROR_INVALID_PARAMETER, and a process's configured `open_error` takes precedence
        // once it is found.
        auto it = std::find_if(state.processes.begin(), state.processes.end(),
                               [&](const FakeProcess& p) { return p.id == process_id && !p.ended; });
        if (it == state.processes.end()) return fail(kInvalidParameter), nullptr;
        if (it->open_error) return fail(it->open_error), nullptr;
        image = it->image;
    }
    FakeWin32::Handle process;
    process.kind = FakeWin32::Handle::Process;
    process.name = "process " + num(process_id);
    // The requested access is stored without any check here. QueryFullProcessImageNameW and
    // GetExitCodeProcess test it later.
    process.access = access;
    process.image = image;
    return new_handle(process);
}

BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size) {
    Step step("QueryFullProcessImageNameW", {hname(process), num(flags), ptr(name), num(size ? *size : 0)});
    if (step.dead() || injected_failure()) return FALSE;
    auto it = state.handles.find(process);
    // Handles made by start carry no image, so only handles from OpenProcess pass this test.
    if (it == state.handles.end() || it->second.kind != FakeWin32::Handle::Process || it->second.image.empty()) {
        ADD_FAILURE() << "QueryFullProcessImageNameW on a handle that is no process the fake opened";
        return fail(kInvalidHandle);
    }
    if (!(it->second.access & (kProcessQueryLimitedInformation | kProcessQueryInformation))) return fail(kAccessDenied);
    if (flags != 0) ADD_FAILURE() << "the fake models Win32 paths (flags 0) only";
    const std::wstring& image = it->second.image;
    // The size counts the NUL on the way in, not on the way out.
    if (*size <= image.size()) return fail(kInsufficientBuffer);
    std::copy(image.begin(), image.end(), name);
    name[image.size()] = 0;
    *size = static_cast<DWORD>(image.size());
    return TRUE;
}
