/*
 * Finds the update record beside this program and reads it, but keeps it only when it describes
 * this very program file. locate builds the paths of the record, its temporary copy and the
 * previous version from the program's own folder. read_record loads the record and compares the
 * file identity stored in it with that of the running program's file. rolled_back_version and
 * rolled_back_here chain the two steps to tell whether a given version is the one rolled back
 * here. Any failure along that chain answers "not rolled back".
 */
#include "own_record.h"

#include "layout.h"
#include "paths.h"

namespace tarvex_update {
namespace probation {

namespace {

using namespace tarvex_shared;

DWORD error_or_failure(DWORD error) { return error != 0 ? error : ERROR_GEN_FAILURE; }

// The identity of this program's own file: opened for its attributes only and
// shared every way, so nothing it does meanwhile is disturbed.
DWORD own_identity(FileIdentity& identity) {
    wchar_t path[MAX_PATH];
    // GetModuleFileNameW returns the full buffer size when the path was cut off. That case is
    // reported as ERROR_INSUFFICIENT_BUFFER rather than treated as a path.
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0) return error_or_failure(GetLastError());
    if (length >= MAX_PATH) return ERROR_INSUFFICIENT_BUFFER;
    HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return error_or_failure(GetLastError());
    const bool read = identity_of(file, identity);
    // The error is read before CloseHandle, which could otherwise replace the last error.
    const DWORD error = read ? 0 : error_or_failure(GetLastError());
    CloseHandle(file);
    return error;
}

}  // namespace

DWORD locate(Files& files) {
    wchar_t folder[MAX_PATH];
    DWORD error = 0;
    const std::size_t length = paths::own_folder(folder, layout::kLongestName, error);
    // A length of 0 means the folder could not be had. If error is 0 in that case, it becomes
    // ERROR_GEN_FAILURE.
    if (length == 0) return error_or_failure(error);
    // The inner append copies the folder to position 0 and returns its length. The outer append
    // adds the file name after it. The same is done for each of the three paths.
    paths::append(files.record, paths::append(files.record, 0, folder), layout::kUpdateRecordWide);
    paths::append(files.temp, paths::append(files.temp, 0, folder), layout::kUpdateRecordTempWide);
    paths::append(files.previous, paths::append(files.previous, 0, folder), layout::kPreviousWide);
    return 0;
}

Reading read_record(const Files& files, UpdateRecord& record) {
    DWORD error = 0;
    switch (load_record(files.record, record, error)) {
    case RecordRead::Found:
        break;
    // A missing or malformed record both mean "no record" with no error. Only an unreadable record
    // is reported as a failure, with its error.
    case RecordRead::Missing:
    case RecordRead::Malformed:
        return Reading{Read::None, 0};
    case RecordRead::Unreadable:
        return Reading{Read::Unreadable, error_or_failure(error)};
    }
    FileIdentity own;
    if (const DWORD failure = own_identity(own)) return Reading{Read::Unreadable, failure};
    // The record counts only if the identity stored in it is this program's file. A record written
    // for some other file reads as None.
    return Reading{same_file(own, record.installed) ? Read::Found : Read::None, 0};
}

bool rolled_back_version(std::uint64_t& version) {
    Files files;
    if (locate(files) != 0) return false;
    UpdateRecord record;
    // Any failure to locate or read the record, or any state other than RolledBack, answers false
    // and leaves `version` unchanged.
    if (read_record(files, record).read != Read::Found || record.state != RecordState::RolledBack) return false;
    version = record.to_version;
    return true;
}

bool rolled_back_here(std::uint64_t version) {
    std::uint64_t failed = 0;
    // failed is compared only after rolled_back_version succeeded. If the record cannot be read,
    // the version is taken as not rolled back here.
    return rolled_back_version(failed) && failed == version;
}

}  // namespace probation
}  // namespace tarvex_update
