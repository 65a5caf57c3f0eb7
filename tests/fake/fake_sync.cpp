// Waiting, and what is waited for: named events, and the programs the process
// starts, which act and end on a simulated clock that passes only while the
// process waits. Nothing here sleeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_internal.h"

using namespace fake_detail;
using namespace win_error;

namespace {

constexpr DWORD kWaitTimeout = 258;
constexpr DWORD kWaitFailed = 0xffffffffu;
constexpr DWORD kStillActive = 259;
constexpr DWORD kEventModifyState = 0x2;
constexpr DWORD kSynchronize = 0x00100000u;
constexpr DWORD kEventAllAccess = 0x1f0003;
// kNever serves both as "no scheduled moment" for next_moment and as the deadline of an infinite
// wait.
constexpr std::uint64_t kNever = UINT64_MAX;

// When a program next acts or ends, on the clock.
std::uint64_t next_moment(const FakeRunning& r) {
    // An ended program schedules nothing. A pending action counts only until it has run, and the
    // exit counts until the program ends. For example, started 100, acts_after 50 and exits_after
    // 30 give 130. The exit comes first, and the action is then never run, because run_moment
    // skips ended programs.
    std::uint64_t at = kNever;
    if (r.ended) return at;
    if (r.program.acts_after && !r.acted) at = r.started + *r.program.acts_after;
    if (r.program.exits_after) at = std::min(at, r.started + *r.program.exits_after);
    return at;
}

std::uint64_t next_moment() {
    std::uint64_t at = kNever;
    // Takes the earliest moment over all running programs. It is kNever when none has anything
    // left to do.
    for (const FakeRunning& r : state.running) at = std::min(at, next_moment(r));
    return at;
}

// Runs what the programs do at the moment `at`, as those programs: their
// calls are not recorded, cannot be made to fail, and leave this process's last error alone.
void run_moment(std::uint64_t at) {
    // The clock never moves back, and it is set before any action runs, so the programs' own calls
    // see the new time.
    state.now = std::max(state.now, at);
    for (std::size_t i = 0; i < state.running.size(); ++i) {
        FakeRunning& r = state.running[i];
        if (!r.ended && r.program.acts_after && !r.acted && r.started + *r.program.acts_after == at) {
            r.acted = true;
            const DWORD last_error = state.last_error;
            // The counter marks calls as coming from another program. handle_of uses it to accept
            // only that side's handles, and the last error is restored afterwards.
            ++state.other_program;
            if (r.program.act) r.program.act();
            --state.other_program;
            state.last_error = last_error;
        }
        // The exit is checked after the action at the same moment, so a program with equal
        // `acts_after` and `exits_after` acts first and then ends with its configured status.
        if (!r.ended && r.program.exits_after && r.started + *r.program.exits_after == at) {
            r.ended = true;
            r.status = r.program.status;
            // The image stays marked as running while any other run of the same file has not
            // ended. The program just ended is excluded by its own `ended` flag.
            const bool still_loaded = std::any_of(state.running.begin(), state.running.end(), [&](const FakeRunning& o) {
                return !o.ended && o.image == r.image;
            });
            r.image->running = still_loaded;
        }
    }
}

// Which of the handles is signalled: the lowest index; an auto-reset event is reset by the wait it ends.
std::optional<DWORD> signalled(DWORD count, const HANDLE* handles) {
    // Handles are scanned in order, and the first one that is signalled wins. An auto-reset event
    // is cleared only when it is the one chosen, while a manual-reset event stays set for later
    // waits. Because the map's operator[] is used, the handles must already have been checked by
    // wait_for.
    for (DWORD i = 0; i < count; ++i) {
        const FakeWin32::Handle& h = state.handles[handles[i]];
        if (h.kind == FakeWin32::Handle::Event) {
            FakeEvent& event = state.events[h.object];
            if (!event.signalled) continue;
            if (!event.manual_reset) event.signalled = false;
            return i;
        }
        // A process handle signals only once its simulated program has ended, so a handle whose
        // `program` is 0 never does.
        if (h.program != 0 && state.running[h.program - 1].ended) return i;
    }
    return std::nullopt;
}

FakeWin32::Handle* handle_of(HANDLE h, FakeWin32::Handle::Kind kind) {
    auto it = state.handles.find(h);
    // Handles belong to one side. While a simulated program runs (`other_program` > 0), only
    // handles with `ours` false are found, and otherwise only those with `ours` true are found.
    if (it == state.handles.end() || it->second.kind != kind || it->second.ours == (state.other_program > 0)) {
        return nullptr;
    }
    return &it->second;
}

}  // namespace

namespace fake_detail {

DWORD wait_for(DWORD count, const HANDLE* handles, DWORD milliseconds) {
    // The count must be between 1 and 64. Each handle must be an event or a process visible to the
    // calling side.
    if (count == 0 || count > 64) return fail(kInvalidParameter), kWaitFailed;  // MAXIMUM_WAIT_OBJECTS
    for (DWORD i = 0; i < count; ++i) {
        FakeWin32::Handle* h = handle_of(handles[i], FakeWin32::Handle::Event);
        if (!h) h = handle_of(handles[i], FakeWin32::Handle::Process);
        // A closed handle (or one never opened) cannot be waited on.
        if (!h) return fail(kInvalidHandle), kWaitFailed;
        if (h->kind == FakeWin32::Handle::Event && !(h->access & kSynchronize)) return fail(kAccessDenied), kWaitFailed;
    }
    // For example, with now 1000 and a 500 ms timeout, a program exiting at 1200 is run, and the
    // call returns its index with now at 1200. An exit at 1600 instead leaves now at 1500 and
    // returns WAIT_TIMEOUT. A moment exactly at the deadline still runs.
    const std::uint64_t deadline = milliseconds == 0xffffffffu ? kNever : state.now + milliseconds;
    for (;;) {
        if (std::optional<DWORD> index = signalled(count, handles)) return *index;
        const std::uint64_t next = next_moment();
        if (next == kNever || next > deadline) {
            // An infinite wait with nothing left scheduled could never return, so it is reported
            // as a test failure instead of looping.
            if (deadline == kNever) {
                ADD_FAILURE() << "a wait without end: nothing it waits for will ever happen";
                return fail(kInvalidParameter), kWaitFailed;
            }
            state.now = deadline;
            return kWaitTimeout;
        }
        run_moment(next);
    }
}

}  // namespace fake_detail

// Runs every moment up to and including `until`, then sets the clock to `until`, never moving it
// back. This lets a test pass time without a wait.
void FakeWin32::run_programs(std::uint64_t until) {
    for (std::uint64_t next = next_moment(); next != kNever && next <= until; next = next_moment()) run_moment(next);
    now = std::max(now, until);
}

void FakeWin32::finish_programs() {
    const bool was_dead = dead;
    dead = false;  // the process is gone; its programs are not
    // Runs until no program has a moment left. Programs with neither an action nor an exit
    // scheduled do not hold this up.
    for (std::uint64_t next = next_moment(); next != kNever; next = next_moment()) run_moment(next);
    dead = was_dead;
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name) {
    Step step("CreateEventA", {ptr(security), num(manual_reset), num(initial_state), str(name)});
    if (step.dead() || injected_failure()) return nullptr;
    // The counter is static, so it keeps counting across resets of the fake. Unnamed events still
    // get distinct keys, and two unnamed calls never share an event.
    static int anonymous = 0;
    const std::string object = name ? std::string(name) : "(unnamed " + num(++anonymous) + ")";
    auto existing = state.events.find(object);
    if (existing == state.events.end()) {
        // An existing event keeps its original reset mode and state, and the new arguments are
        // ignored. The handle count rises in both cases.
        state.events[object] = FakeEvent{manual_reset != 0, initial_state != 0, 0};
    } else {
        state.last_error = ERROR_ALREADY_EXISTS;  // the existing event, as it is; success all the same
    }
    ++state.events[object].handles;
    FakeWin32::Handle event;
    event.kind = FakeWin32::Handle::Event;
    event.name = "event " + object;
    event.object = object;
    event.access = kEventAllAccess;
    return new_handle(event);
}

HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name) {
    Step step("OpenEventA", {num(access), num(inherit), str(name)});
    if (step.dead() || injected_failure()) return nullptr;
    if (!name) return fail(kInvalidParameter), nullptr;
    auto it = state.events.find(name);
    if (it == state.events.end()) return fail(kFileNotFound), nullptr;
    ++it->second.handles;
    FakeWin32::Handle event;
    event.kind = FakeWin32::Handle::Event;
    event.name = "event " + std::string(name);
    event.object = name;
    // The access is kept exactly as requested. Waiting then needs SYNCHRONIZE, and SetEvent needs
    // EVENT_MODIFY_STATE.
    event.access = access;
    return new_handle(event);
}

BOOL WINAPI SetEvent(HANDLE event) {
    Step step("SetEvent", {hname(event)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* h = handle_of(event, FakeWin32::Handle::Event);
    if (!h) return fail(kInvalidHandle);
    if (!(h->access & kEventModifyState)) return fail(kAccessDenied);
    // The flag is on the named object, so every handle to that event sees it.
    state.events[h->object].signalled = true;
    return TRUE;
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds) {
    std::vector<std::string> args = {num(count)};
    // At most 64 handles are read for the log, and wait_for rejects any larger count.
    for (DWORD i = 0; i < count && i < 64; ++i) args.push_back(hname(handles[i]));
    args.push_back(num(wait_all));
    args.push_back(num(milliseconds));
    Step step("WaitForMultipleObjects", args);
    if (step.dead()) return kWaitFailed;
    if (wait_all) ADD_FAILURE() << "the fake waits for any one object only";
    return wait_for(count, handles, milliseconds);
}

BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code) {
    Step step("GetExitCodeProcess", {hname(process), ptr(exit_code)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* h = handle_of(process, FakeWin32::Handle::Process);
    if (!h) return fail(kInvalidHandle);
    // One opened by OpenProcess needs the right to ask; CreateProcess's has every right.
    if (!h->image.empty() && !(h->access & 0x1400)) return fail(kAccessDenied);
    *exit_code = h->program != 0 && state.running[h->program - 1].ended ? state.running[h->program - 1].status
                                                                        : kStillActive;
    return TRUE;
}

BOOL WINAPI FreeConsole() {
    Step step("FreeConsole", {});
    if (step.dead() || injected_failure()) return FALSE;
    // A second call fails, because the first one cleared `state.console`.
    if (!state.console) return fail(kInvalidParameter);  // no console to let go of
    state.console = false;
    return TRUE;
}
