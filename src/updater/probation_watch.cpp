#include "layout.h"
#include "probation.h"

using namespace tarvex_shared;

namespace {

// How long a program that rejected itself is given to exit before the
// roll-back is left to the next run.
constexpr DWORD kExitWait = 30000;

bool ended(HANDLE process) { return WaitForSingleObject(process, kExitWait) == WAIT_OBJECT_0; }

// The record as it is now, if it still speaks of this probation.
bool reload(const Probation& probation, UpdateRecord& record) {
    DWORD error;
    return load_record(layout::kUpdateRecordWide, record, error) == RecordRead::Found &&
           record.state == RecordState::Updated && same_file(record.kept, probation.record.kept);
}

// R1-R5: the ending recorded first, so a run killed in the middle is
// finished by the next one; then the kept program put back and started.
// Under the swap's mutex, as every change of tarvex.exe is: an updater the
// release started before it failed may have installed a newer one meanwhile,
// whose record is then not this probation's any more, and nothing is done.
void roll_back(Probation& probation, const UpdateRecord& ending) {
    HANDLE turn = take_mutex(layout::kSwapMutex);
    UpdateRecord record;
    bool back = reload(probation, record) && !record.confirmed;
    if (back) {
        record.ending = ending.ending;
        record.exit_status = ending.exit_status;
        back = store_held(record) == 0;
    }
    if (back) {
        probation.record = record;
        back = put_back_when_free(probation);
    }
    if (turn) let_go(turn);
    if (!back) return;  // the failed release is not started again; the next run finishes
    SetErrorMode(0);  // the previous program starts as it always did
    PROCESS_INFORMATION process;
    start_installed(process);
}

}  // namespace

HANDLE open_verdict_event(const Probation& probation) {
    if (!probation.armed) return NULL;
    char name[kProbationEventNameSize];
    probation_event_name(probation.record.kept, name);
    return CreateEventA(NULL, FALSE, FALSE, name);
}

// The exit status is asked only once the program has ended: 259 is a status
// a program may end with too, never taken for "still running".
void watch(Probation& probation, HANDLE verdict, HANDLE process) {
    FreeConsole();  // the window it was started from may close meanwhile
    const DWORD start = GetTickCount(), total = probation.seconds * 1000;
    UpdateRecord record;
    for (;;) {
        const DWORD spent = GetTickCount() - start;
        const HANDLE both[2] = {verdict, process};
        const DWORD woke = WaitForMultipleObjects(2, both, FALSE, spent < total ? total - spent : 0);
        if (woke == WAIT_TIMEOUT) break;
        const bool exited = woke == WAIT_OBJECT_0 + 1;
        DWORD status = 0;
        if ((woke != WAIT_OBJECT_0 && !exited) || (exited && !GetExitCodeProcess(process, &status)) ||
            !reload(probation, record)) {
            return;
        }
        if (record.confirmed) return drop_previous(record.kept);
        if (record.ending == Ending::Rejected) {
            if (exited || ended(process)) roll_back(probation, record);
            return;
        }
        if (exited) {
            if (!failed_start(status)) return;  // 0: handed over to another instance; 1: ended by hand
            record.ending = Ending::ExitStatus;
            record.exit_status = status;
            return roll_back(probation, record);
        }
    }
    // Time is up. Closing the event under the mutex ends it: a rejection from
    // now on finds no watcher and starts an updater instead.
    HANDLE mutex = take_mutex(layout::kProbationMutex);
    const bool rejected = reload(probation, record) && record.ending == Ending::Rejected;
    if (rejected) {
        let_go(mutex);
        if (ended(process)) roll_back(probation, record);
        return;
    }
    CloseHandle(verdict);
    let_go(mutex);
}
