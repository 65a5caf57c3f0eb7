// What the files of the fake share: the machine's state, the record and
// crash points of each call, and the names as Windows resolves them.
#pragma once

#include <string>
#include <vector>

#include "fake_win32.h"

namespace fake_detail {

extern FakeWin32 state;

std::string str(LPCSTR s);
std::string text(LPCWSTR s);
std::string ptr(const void* p);
std::string num(unsigned long long n);
std::string hname(HANDLE h);  // a handle as the record shows it

// One crash point per call: the process may die just before the call takes
// effect, or just after it did (on the way out, whatever it returns). A call
// of a dead process is not recorded; `dead()` tells it to return at once.
class Step {
public:
    Step(const char* name, std::vector<std::string> args);
    ~Step() noexcept(false);
    bool dead() const { return state.dead && !state.other_program; }

private:
    int number_ = 0;
};

// True when the test asked this call to fail; the last error is then set.
bool injected_failure();

// A failed call sets the last error; a successful one leaves it as it was, as most of Windows does.
BOOL fail(DWORD error);
HANDLE fail_handle(DWORD error);

// A name as Windows resolves it: `full` the full path (its case as given),
// `key` its folded form, the map key; `error` non-zero when it names nothing
// a call could use (ERROR_FILENAME_EXCED_RANGE past MAX_PATH, ERROR_INVALID_NAME).
struct Name {
    std::wstring full;
    std::wstring key;
    DWORD error = 0;
};
Name resolve(const std::wstring& name);
Name resolve(const std::string& name);  // an ANSI name, as UTF-8
std::wstring key_of(const std::wstring& name);
std::wstring parent_of(const std::wstring& key);
std::wstring last_component(const std::wstring& path);
bool is_root(const std::wstring& key);  // a drive ("c:") or a share ("\\server\share")

FakeEntry* entry(const std::wstring& key);
bool folder_exists(const std::wstring& key);
// ERROR_PATH_NOT_FOUND where the folder is missing, else ERROR_FILE_NOT_FOUND.
DWORD missing_error(const std::wstring& key);
std::wstring volume_key(const std::wstring& key);

// Every change to a name goes through these, so a power cut can undo the unflushed ones.
void set_entry(const std::wstring& key, FakeEntry entry);
void erase_entry(const std::wstring& key);

// Why a name may not be made (`create`) or removed in its folder, or 0.
DWORD folder_refuses(const std::wstring& key, bool create);

// Whether an open with this access and sharing meets an open it cannot share with.
bool sharing_violation(const std::shared_ptr<FakeFile>& file, DWORD access, DWORD share);

HANDLE new_handle(FakeWin32::Handle handle);
// Waits for the first of `count` events or processes (the lowest index of those
// signalled) for at most `milliseconds` of simulated time; WAIT_TIMEOUT, WAIT_FAILED.
DWORD wait_for(DWORD count, const HANDLE* handles, DWORD milliseconds);
// Records, when the test asked for it, a path the library passed that depends on the current directory.
void check_full_path(const char* function, LPCWSTR path);

// A wait on a mutex another process owns (fake_events.cpp): true with `result` when that decides
// the wait (WAIT_TIMEOUT, WAIT_ABANDONED); false when the mutex is free by then.
bool wait_for_other_owner(HANDLE handle, DWORD milliseconds, DWORD& result);

}  // namespace fake_detail
