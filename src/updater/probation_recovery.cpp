#include "layout.h"
#include "probation.h"
#include "rename_in_place.h"

using namespace tarvex_shared;
using layout::kPrevious;

namespace {

// R4: the previous program, `restored`, is installed again. Put back where
// no tarvex.exe was left (no ending known), there is nothing to tell of it.
void record_rolled_back(Probation& probation) {
    UpdateRecord& record = probation.record;
    if (record.ending == Ending::None) {
        HANDLE mutex = take_mutex(layout::kProbationMutex);
        DeleteFileW(layout::kUpdateRecordWide);
        let_go(mutex);
        probation.read = RecordRead::Missing;
        return;
    }
    const UpdateRecord rolled_back = {RecordState::RolledBack, false, record.ending, record.exit_status,
                                      record.from_version, record.to_version, record.kept, {0, 0}};
    if (store_held(rolled_back) == 0) record = rolled_back;
}

}  // namespace

// A planted tarvex.exe.old is never put back: only the file the record kept,
// renamed through the handle that checked it, so nothing can swap it in between.
DWORD put_back(Probation& probation) {
    // Write access only for the flush, which Windows asks it for.
    HANDLE old = CreateFileA(kPrevious, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (old == INVALID_HANDLE_VALUE) return GetLastError();
    FileIdentity identity;
    DWORD error = ERROR_FILE_NOT_FOUND;
    if (identity_of(old, identity) && same_file(identity, probation.record.kept)) {
        error = rename_to_installed(old, true) ? 0 : GetLastError();
    }
    if (error == 0) FlushFileBuffers(old);
    CloseHandle(old);
    if (error == 0) record_rolled_back(probation);
    return error;
}

// How long a run waits for the release that failed to let go of its file:
// a program that rejected itself may still be on its way out, and a crash
// handler reads the crashed program for a moment after its end.
constexpr int kPutBackTries = 600;
constexpr DWORD kPutBackPause = 50;

bool put_back_when_free(Probation& probation) {
    for (int tries = 1;; ++tries) {
        const DWORD error = put_back(probation);
        if (error == 0) return true;
        if (tries == kPutBackTries || (error != ERROR_ACCESS_DENIED && error != ERROR_SHARING_VIOLATION)) {
            return false;
        }
        Sleep(kPutBackPause);
    }
}

void recover_probation(Probation& probation) {
    DWORD error;
    UpdateRecord& record = probation.record;
    probation.current = probation.armed = probation.hold_start = false;
    probation.seconds = 0;
    probation.read = load_record(layout::kUpdateRecordWide, record, error);
    probation.previous_present = false;
    if (probation.read == RecordRead::Unreadable) return;  // nothing can be said now: nothing is touched
    // A write of the record killed halfway; removed under the mutex, so never one under way.
    if (GetFileAttributesW(layout::kUpdateRecordTempWide) != INVALID_FILE_ATTRIBUTES) {
        HANDLE mutex = take_mutex(layout::kProbationMutex);
        DeleteFileW(layout::kUpdateRecordTempWide);
        let_go(mutex);
    }
    FileIdentity installed, previous;
    const bool has_installed = identity_of_file(layout::kInstalledWide, installed);
    const DWORD installed_error = has_installed ? 0 : GetLastError();
    // A program that cannot be looked at now may be the one the record speaks of: nothing is touched.
    if (!has_installed && installed_error != ERROR_FILE_NOT_FOUND) return;
    probation.previous_present = identity_of_file(layout::kPreviousWide, previous);
    const bool found = probation.read == RecordRead::Found;
    probation.current = found && has_installed && same_file(installed, record.installed);
    const bool kept = found && record.state == RecordState::Updated && probation.previous_present &&
                      same_file(previous, record.kept);
    if (found && record.state == RecordState::Updated && !record.confirmed && record.ending != Ending::None) {
        // A roll-back under way: renamed but not recorded yet, or not renamed yet.
        if (has_installed && same_file(installed, record.kept)) {
            record_rolled_back(probation);
            probation.current = true;
            return;
        }
        if (probation.current && kept) {
            // Still held after the bounded wait: the failed release is not started again; the next run finishes.
            probation.hold_start = !put_back_when_free(probation);
            probation.previous_present = probation.hold_start;
            return;
        }
        // No kept program to put back (removed, quarantined): the roll-back can
        // never be made, and a record that still asked for it would send the
        // failed release round for ever. It goes.
        if (probation.current) {
            record.ending = Ending::None;
            record_rolled_back(probation);
        }
    }
    // tarvex.exe gone (quarantined, deleted) while the kept program is there:
    // it is all there is, and goes back.
    if (!has_installed && kept) {
        probation.previous_present = put_back(probation) != 0;
        return;
    }
    // Kept for a probation still open; anything else under the name goes
    // (a run killed before it recorded it, a confirmed probation, a planted file).
    if (probation.previous_present && !(kept && probation.current && !record.confirmed)) {
        probation.previous_present = DeleteFileA(kPrevious) == 0;
    }
}
