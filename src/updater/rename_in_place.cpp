#include "rename_in_place.h"

#include <cstddef>
#include <cstring>

#include "layout.h"

namespace {

using tarvex_shared::layout::kInstalledWide;

// FileRenameInfoEx and its flags (Windows 10 1709 and later, NTFS), filled
// in by number: older SDK headers lack them.
const FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;  // FILE_RENAME_FLAG_REPLACE_IF_EXISTS
constexpr DWORD kRenamePosixSemantics = 0x2;   // FILE_RENAME_FLAG_POSIX_SEMANTICS

// Whether a rename through a handle failed for want of FileRenameInfoEx
// (older Windows, FAT), not for anything the plain rename would get past.
bool rename_ex_unsupported(DWORD error) {
    return error == ERROR_INVALID_PARAMETER || error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION ||
           error == ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace

// The name is taken relative to the current directory, the installation
// folder. Over an old program, POSIX semantics first where Windows has them:
// its name goes at once even while a scanner or an indexer holds it sharing
// deleting (they keep the old file); elsewhere the plain replace, which such a holder refuses.
bool rename_to_installed(HANDLE file, bool replace) {
    struct {
        FILE_RENAME_INFO info;
        wchar_t room[sizeof kInstalledWide / sizeof(wchar_t)];  // where FileName runs on
    } rename = {};
    rename.info.RootDirectory = NULL;
    rename.info.FileNameLength = sizeof kInstalledWide - sizeof(wchar_t);
    std::memcpy(reinterpret_cast<unsigned char*>(&rename) + offsetof(FILE_RENAME_INFO, FileName), kInstalledWide,
                sizeof kInstalledWide);
    if (replace) {
        // Flags share their place with ReplaceIfExists, at the start.
        const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
        std::memcpy(&rename, &flags, sizeof flags);
        if (SetFileInformationByHandle(file, kFileRenameInfoEx, &rename, sizeof rename)) return true;
        if (!rename_ex_unsupported(GetLastError())) return false;
        const DWORD plain = 0;
        std::memcpy(&rename, &plain, sizeof plain);
        rename.info.ReplaceIfExists = TRUE;
    }
    return SetFileInformationByHandle(file, FileRenameInfo, &rename, sizeof rename) != 0;
}
