#include "recovery.h"

#include <cstdint>

#include "flushed_copy.h"
#include "layout.h"

namespace {

using namespace tarvex_shared;
using layout::kBackup;
using layout::kIncoming;
using layout::kInstalled;

// Whether the file `name` holds a whole program. A file that cannot be read
// now (locked, an I/O error) cannot tell: only bytes actually read decide
// that a program is not whole.
Verdict condition_of(LPCSTR name, unsigned char (&buffer)[kRulesBufferSize]) {
    HANDLE file = open_for_reading(name);
    if (file == INVALID_HANDLE_VALUE) return Verdict::CannotTell;
    std::uint64_t size;
    DWORD head_size;
    const Verdict condition = check_whole(file, buffer, size, head_size);
    CloseHandle(file);
    return condition;
}

}  // namespace

// The backup is the old program, whole: it goes back where there is no whole
// program, and is dropped where there is one.
void recover_interrupted_run(unsigned char (&buffer)[kRulesBufferSize]) {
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
