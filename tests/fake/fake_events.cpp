// Named mutexes other processes own, as Windows documents them: a wait on a
// mutex held longer than the wait times out, and one whose owner ended
// holding it is taken with WAIT_ABANDONED. And whether a name is a mutex's,
// which OpenEventA refuses as another kind of object's.
#include "fake_internal.h"

namespace fake_detail {

bool names_a_mutex(const std::string& name) {
    if (state.mutexes_of_others.count(name)) return true;
    for (const auto& [h, held] : state.handles) {
        if (held.kind == FakeWin32::Handle::Mutex && held.object == name) return true;
    }
    return false;
}

bool wait_for_other_owner(HANDLE handle, DWORD milliseconds, DWORD& result) {
    auto open = state.handles.find(handle);
    if (open == state.handles.end() || open->second.kind != FakeWin32::Handle::Mutex) return false;
    auto held = state.mutexes_of_others.find(open->second.object);
    if (held == state.mutexes_of_others.end()) return false;
    if (held->second.abandoned) {
        state.mutexes_of_others.erase(held);
        ++state.mutex_owners;
        result = WAIT_ABANDONED;
        return true;
    }
    if (milliseconds != INFINITE && milliseconds < held->second.held_ms) {
        result = WAIT_TIMEOUT;  // the wait failed to get it, but did not fail: the last error stays
        return true;
    }
    state.mutexes_of_others.erase(held);  // let go within the wait: taken as any free mutex
    return false;
}

}  // namespace fake_detail
