// Named events other programs created, and named mutexes other processes own,
// as Windows documents them: OpenEventA finds an existing event by its exact
// name or fails with ERROR_FILE_NOT_FOUND (ERROR_INVALID_HANDLE where the name
// is another kind of object's); SetEvent needs EVENT_MODIFY_STATE; a wait on a
// mutex held longer than the wait times out, and one whose owner ended holding
// it is taken with WAIT_ABANDONED.
#include "fake_internal.h"

namespace fake_detail {

namespace {

bool names_a_mutex(const std::string& name) {
    if (state.mutexes_held.count(name)) return true;
    for (const auto& [h, held] : state.handles) {
        if (held.kind == FakeWin32::Handle::Mutex && held.name == name) return true;
    }
    return false;
}

}  // namespace

bool wait_for_other_owner(HANDLE handle, DWORD milliseconds, DWORD& result) {
    auto open = state.handles.find(handle);
    if (open == state.handles.end() || open->second.kind != FakeWin32::Handle::Mutex) return false;
    auto held = state.mutexes_held.find(open->second.name);
    if (held == state.mutexes_held.end()) return false;
    if (held->second.abandoned) {
        state.mutexes_held.erase(held);
        ++state.mutex_owners;
        result = WAIT_ABANDONED;
        return true;
    }
    if (milliseconds != INFINITE && milliseconds < held->second.held_ms) {
        result = WAIT_TIMEOUT;  // the wait failed to get it, but did not fail: the last error stays
        return true;
    }
    state.mutexes_held.erase(held);  // let go within the wait: taken as any free mutex
    return false;
}

}  // namespace fake_detail

using namespace fake_detail;

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    Step step("OpenEventA", {num(access), num(inherit), str(name)});
    if (step.dead() || injected_failure()) return nullptr;
    if (!name) return fail(ERROR_INVALID_PARAMETER), nullptr;
    if (!state.events.count(name)) {
        return fail(names_a_mutex(name) ? ERROR_INVALID_HANDLE : ERROR_FILE_NOT_FOUND), nullptr;
    }
    FakeWin32::Handle event;
    event.kind = FakeWin32::Handle::Event;
    event.name = name;
    event.access = access;
    return new_handle(event);
}

BOOL WINAPI SetEvent(HANDLE event) {
    Step step("SetEvent", {hname(event)});
    if (step.dead() || injected_failure()) return FALSE;
    auto open = state.handles.find(event);
    if (open == state.handles.end() || open->second.kind != FakeWin32::Handle::Event) return fail(ERROR_INVALID_HANDLE);
    if (!(open->second.access & EVENT_MODIFY_STATE)) return fail(ERROR_ACCESS_DENIED);
    // The event lives while any handle is open; the creator's, in the map, keeps it here.
    auto it = state.events.find(open->second.name);
    if (it != state.events.end()) {
        it->second.signaled = true;
        ++it->second.set;
    }
    return TRUE;
}
