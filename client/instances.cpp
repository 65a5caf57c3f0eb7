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

bool nothing_there(DWORD error) { return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND; }

// A file as its volume knows it, whatever path names it: a long or short
// name, a \\?\ prefix, a substituted drive or another hard link.
struct FileIdentity {
    DWORD volume = 0;
    DWORD index_high = 0;
    DWORD index_low = 0;
    bool operator==(const FileIdentity& other) const {
        return volume == other.volume && index_high == other.index_high && index_low == other.index_low;
    }
};

// The identity of the file at `path`: 0, or why it could not be read.
DWORD identify(const wchar_t* path, FileIdentity& identity) {
    // Attributes only: a running program's file opens so, and no other open is disturbed.
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error != 0 ? error : ERROR_GEN_FAILURE;
    }
    BY_HANDLE_FILE_INFORMATION information;
    const BOOL read = GetFileInformationByHandle(file, &information);
    const DWORD error = read ? 0 : GetLastError();
    CloseHandle(file);
    if (!read) return error != 0 ? error : ERROR_GEN_FAILURE;
    identity.volume = information.dwVolumeSerialNumber;
    identity.index_high = information.nFileIndexHigh;
    identity.index_low = information.nFileIndexLow;
    return 0;
}

// The installed tarvex.exe: its path, and its identity once asked for.
struct Installed {
    wchar_t path[MAX_PATH];
    std::size_t length = 0;
    bool identified = false;
    DWORD identity_error = 0;  // why it has no identity (ERROR_FILE_NOT_FOUND: there is no such file)
    FileIdentity identity;
};

// Whether `image` (a program's full path, `size` characters) is the installed
// program: 0 and `same` set, or why that cannot be told.
DWORD is_installed(Installed& installed, const wchar_t* image, DWORD size, bool& same) {
    same = paths::same_name(image, size, installed.path, installed.length);
    if (same) return 0;
    // Another spelling of the same file is told by the file itself.
    if (!installed.identified) {
        installed.identified = true;
        installed.identity_error = identify(installed.path, installed.identity);
    }
    // No tarvex.exe in this folder: nothing runs it.
    if (nothing_there(installed.identity_error)) return 0;
    if (installed.identity_error != 0) return installed.identity_error;
    FileIdentity other;
    const DWORD error = identify(image, other);
    // Its program no longer stands at that path (renamed while it runs): not the file installed here.
    if (nothing_there(error)) return 0;
    if (error != 0) return error;
    same = other == installed.identity;
    return 0;
}

// What process `id`, whose program is named tarvex.exe, runs: the installed one, another, or unknown.
OtherInstances ask(DWORD id, Installed& installed) {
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
    bool same = false;
    if (const DWORD failure = is_installed(installed, image, size, same)) return unknown(failure);
    if (same) {
        answer.state = Instances::Running;
        answer.process_id = id;
    }
    return answer;
}

}  // namespace

OtherInstances other_instances() {
    Installed installed;
    DWORD error = 0;
    const std::size_t folder = paths::own_folder(installed.path, kInstalledNameLength, error);
    if (folder == 0) return unknown(error);
    installed.length = append(installed.path, folder, kInstalledName);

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
            const OtherInstances found = ask(entry.th32ProcessID, installed);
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
