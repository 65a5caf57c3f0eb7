// What became of the last update on probation (last_update), and the new
// program's word on itself (confirm_update, reject_update).
#include "layout.h"
#include "own_record.h"
#include "platform.h"
#include "tarvex_update.h"
#include "update_record.h"

namespace tarvex_update {

namespace {

using namespace tarvex_shared;

// How long a writer of the record waits for another one (a watching updater
// writing its roll-back, say) before it gives up: the program calling waits that long at most.
constexpr DWORD kRecordTurnMs = 10000;

// A failing call that left no error code still must not read as success.
DWORD error_or_failure(DWORD error) { return error != 0 ? error : ERROR_GEN_FAILURE; }

Result failed(Step step, DWORD error) {
    Result result;
    result.step = step;
    result.error = error_or_failure(error);
    return result;
}

// The writers' turn at the record (layout::kProbationMutex), held while this
// object lives. A mutex whose owner was killed holding it is ours as well:
// the record itself is only ever replaced whole.
class RecordTurn {
public:
    RecordTurn() {
        mutex_ = CreateMutexA(NULL, FALSE, layout::kProbationMutex);
        if (!mutex_) {
            error_ = error_or_failure(GetLastError());
            return;
        }
        const DWORD waited = WaitForSingleObject(mutex_, kRecordTurnMs);
        if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
            taken_ = true;
        } else {
            error_ = waited == WAIT_TIMEOUT ? ERROR_TIMEOUT : error_or_failure(GetLastError());
        }
    }
    ~RecordTurn() {
        if (taken_) ReleaseMutex(mutex_);
        if (mutex_) CloseHandle(mutex_);
    }
    RecordTurn(const RecordTurn&) = delete;
    RecordTurn& operator=(const RecordTurn&) = delete;
    DWORD error() const { return error_; }  // 0 once taken

private:
    HANDLE mutex_ = nullptr;
    bool taken_ = false;
    DWORD error_ = 0;
};

// Tells a watching updater that the record changed; false when none watches
// (its event, named after the kept program, exists only while it does).
bool tell_watcher(const FileIdentity& kept) {
    char name[kProbationEventNameSize];
    probation_event_name(kept, name);
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (!event) return false;
    // Should this fail, the watcher still reads the record when the program ends.
    SetEvent(event);
    CloseHandle(event);
    return true;
}

// Deletes the kept previous program, where the file of that name is the one
// the record kept: a file put there by anyone else is not ours to remove.
// Deleted through the handle its identity was read from. A failure is left to
// the updater's next run, which removes it as well.
void remove_previous(const wchar_t* path, const FileIdentity& kept) {
    HANDLE file = CreateFileW(path, DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    FileIdentity identity;
    if (identity_of(file, identity) && same_file(identity, kept)) {
        FILE_DISPOSITION_INFO disposition = {};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof disposition);
    }
    CloseHandle(file);
}

// An update on probation that has not ended yet: confirmed, rejected or failed.
bool open_probation(const UpdateRecord& record) {
    return record.state == RecordState::Updated && !record.confirmed && record.ending == Ending::None;
}

}  // namespace

LastUpdate last_update() {
    LastUpdate last;
    probation::Files files;
    UpdateRecord record;
    const DWORD error = probation::locate(files);
    const probation::Reading reading =
        error == 0 ? probation::read_record(files, record) : probation::Reading{probation::Read::Unreadable, error};
    switch (reading.read) {
    case probation::Read::None:
        return last;
    case probation::Read::Unreadable:
        last.state = LastUpdateState::Unknown;
        last.error = reading.error;
        return last;
    case probation::Read::Found:
        break;
    }
    last.from_version = record.from_version;
    last.to_version = record.to_version;
    if (record.state == RecordState::Updated) {
        last.state = LastUpdateState::Updated;
        last.confirmed = record.confirmed;
    } else {
        last.state = LastUpdateState::RolledBack;
        last.rejected = record.ending == Ending::Rejected;
        last.exit_status = record.ending == Ending::ExitStatus ? record.exit_status : 0;
    }
    return last;
}

Result confirm_update() {
    probation::Files files;
    if (const DWORD error = probation::locate(files)) return failed(Step::Record, error);
    UpdateRecord record;
    {
        RecordTurn turn;
        if (turn.error()) return failed(Step::Record, turn.error());
        const probation::Reading reading = probation::read_record(files, record);
        if (reading.read == probation::Read::Unreadable) return failed(Step::Record, reading.error);
        if (reading.read == probation::Read::None) return Result{};
        if (open_probation(record)) {
            record.confirmed = true;
            if (const DWORD error = store_record(files.record, files.temp, record)) return failed(Step::Record, error);
            tell_watcher(record.kept);
        }
    }
    // Confirmed now or before: the previous program is not needed any more. Not
    // where a roll-back is due or done: that one needs it, or has put it back.
    if (record.state == RecordState::Updated && record.confirmed) remove_previous(files.previous, record.kept);
    return Result{};
}

Result reject_update() {
    probation::Files files;
    if (const DWORD error = probation::locate(files)) return failed(Step::Record, error);
    RecordTurn turn;
    if (turn.error()) return failed(Step::Record, turn.error());
    UpdateRecord record;
    const probation::Reading reading = probation::read_record(files, record);
    if (reading.read == probation::Read::Unreadable) return failed(Step::Record, reading.error);
    // Asked twice, the second call finishes what the first began.
    const bool rejected_before = reading.read == probation::Read::Found && record.state == RecordState::Updated &&
                                 !record.confirmed && record.ending == Ending::Rejected;
    if (reading.read == probation::Read::None || !(open_probation(record) || rejected_before)) {
        return failed(Step::NotOnProbation, ERROR_NOT_FOUND);
    }
    // Written before anyone acts on it, so a roll-back cut short is finished by the next run.
    if (!rejected_before) {
        record.ending = Ending::Rejected;
        if (const DWORD error = store_record(files.record, files.temp, record)) return failed(Step::Record, error);
    }
    if (tell_watcher(record.kept)) return Result{};
    // Nobody watches any more: an updater of its own finds the rejection and puts the previous program back.
    return start_updater();
}

}  // namespace tarvex_update
