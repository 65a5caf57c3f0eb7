#include "layout.h"
#include "probation.h"
#include "rename_in_place.h"

using namespace tarvex_shared;
using layout::kPrevious;

namespace {

// R4: the previous program, `restored`, is installed again.
void record_rolled_back(Probation& probation) {
    UpdateRecord& record = probation.record;
    const UpdateRecord rolled_back = {RecordState::RolledBack, false, record.ending, record.exit_status,
                                      record.from_version, record.to_version, record.kept, {0, 0}};
    if (store_held(rolled_back) == 0) record = rolled_back;
}

}  // namespace

// A planted tarvex.exe.old is never put back: only the file the record kept,
// renamed through the handle that checked it, so nothing can swap it in between.
bool put_back(Probation& probation) {
    // Write access only for the flush, which Windows asks it for.
    HANDLE old = CreateFileA(kPrevious, GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (old == INVALID_HANDLE_VALUE) return false;
    FileIdentity identity;
    const bool back = identity_of(old, identity) && same_file(identity, probation.record.kept) &&
                      rename_to_installed(old, true);
    if (back) FlushFileBuffers(old);
    CloseHandle(old);
    if (back) record_rolled_back(probation);
    return back;
}

void recover_probation(Probation& probation) {
    DWORD error;
    UpdateRecord& record = probation.record;
    probation.current = probation.armed = false;
    probation.seconds = 0;
    probation.read = load_record(layout::kUpdateRecordWide, record, error);
    probation.previous_present = false;
    if (probation.read == RecordRead::Unreadable) return;  // nothing can be said now: nothing is touched
    // A write of the record killed halfway; removed under the mutex, so never one under way.
    if (GetFileAttributesW(layout::kUpdateRecordTempWide) != INVALID_FILE_ATTRIBUTES) {
        HANDLE mutex = take_probation_mutex();
        DeleteFileW(layout::kUpdateRecordTempWide);
        let_go(mutex);
    }
    FileIdentity installed, previous;
    const bool has_installed = identity_of_file(layout::kInstalledWide, installed);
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
            probation.previous_present = !put_back(probation);
            return;
        }
    }
    // Kept for a probation still open; anything else under the name goes
    // (a run killed before it recorded it, a confirmed probation, a planted file).
    if (probation.previous_present && !(kept && probation.current && !record.confirmed)) {
        probation.previous_present = DeleteFileA(kPrevious) == 0;
    }
}
