// Whether another process runs the installed tarvex.exe, which the updater
// cannot replace while it runs (other_instances).
#include "paths.h"
#include "platform.h"
#include "tarvex_update.h"

namespace tarvex_update {

namespace {

using paths::append;
using paths::kInstalledName;
using paths::kInstalledNameLength;

OtherInstances unknown(DWORD error) {
    OtherInstances answer;
    answer.state = Instances::Unknown;
    answer.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return answer;
}

// What process `id`, whose program is named tarvex.exe, runs: the installed
// one (`installed`, `length` characters), another, or unknown.
OtherInstances ask(DWORD id, const wchar_t* installed, std::size_t length) {
    OtherInstances answer;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == NULL) {
        const DWORD error = GetLastError();
        // An identifier that names no process any more: it ended after the snapshot.
        return error == ERROR_INVALID_PARAMETER ? answer : unknown(error);
    }
    wchar_t image[MAX_PATH];
    DWORD size = MAX_PATH;
    const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
    const DWORD error = named ? 0 : GetLastError();
    CloseHandle(process);
    if (!named) {
        // A path that does not fit MAX_PATH is not the installed program's, which does.
        return error == ERROR_INSUFFICIENT_BUFFER ? answer : unknown(error);
    }
    if (paths::same_name(image, size, installed, length)) {
        answer.state = Instances::Running;
        answer.process_id = id;
    }
    return answer;
}

}  // namespace

OtherInstances other_instances() {
    wchar_t installed[MAX_PATH];
    DWORD error = 0;
    const std::size_t folder = paths::own_folder(installed, kInstalledNameLength, error);
    if (folder == 0) return unknown(error);
    const std::size_t length = append(installed, folder, kInstalledName);

    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return unknown(GetLastError());
    const DWORD self = GetCurrentProcessId();
    OtherInstances answer;
    PROCESSENTRY32W entry = {};
    entry.dwSize = sizeof entry;
    BOOL more = Process32FirstW(snapshot, &entry);
    while (more) {
        // Only a process whose program is named tarvex.exe can run it; the others are not opened at all.
        if (entry.th32ProcessID != self &&
            paths::same_name(entry.szExeFile, paths::length_of(entry.szExeFile), kInstalledName, kInstalledNameLength)) {
            const OtherInstances found = ask(entry.th32ProcessID, installed, length);
            if (found.state == Instances::Running) {
                answer = found;
                break;
            }
            // One that cannot be asked keeps the answer from being "none", but a running one found later wins.
            if (found.state == Instances::Unknown && answer.state == Instances::None) answer = found;
        }
        more = Process32NextW(snapshot, &entry);
    }
    if (!more) {
        error = GetLastError();
        if (error != ERROR_NO_MORE_FILES && answer.state == Instances::None) answer = unknown(error);
    }
    CloseHandle(snapshot);
    return answer;
}

}  // namespace tarvex_update
