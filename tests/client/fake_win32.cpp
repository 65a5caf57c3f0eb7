/*
 * Stands in for the Windows calls under test with functions that work on one in-memory FakeWin32:
 * entries keyed by folded path, and handles keyed by number that carry their access, sharing and
 * read or write position. Each fake call first passes through alive(), which records it and can
 * end the process at a chosen call, after which every call fails. Files keep their written content
 * and the part flushed to disk, so power_cut() can drop whatever was never flushed. Path limits,
 * sharing rules and free disk space are modelled, and a use the fake does not model is reported as
 * a test failure.
 */
#include "fake_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

// The one state that every fake call reads and changes; fake() hands it to the tests.
FakeWin32 state;

// CreateDirectoryW's documented limit: room must remain for an 8.3 name below MAX_PATH.
constexpr std::size_t kMaxFolderPath = 248;

// Pointers are recorded only as PTR or NULL, so a recorded call never depends on addresses and
// tests can compare calls as text.
std::string text(LPCWSTR s) { return s ? narrow(s) : "NULL"; }
std::string ptr(const void* p) { return p ? "PTR" : "NULL"; }
std::string num(unsigned long long n) { return std::to_string(n); }

// Records the call and tells whether the process under test is still alive to make it.
bool alive(const char* name, std::vector<std::string> args) {
    // Once dead, the process stays dead: each later call is neither recorded nor carried out.
    if (state.dead) return false;
    // With kill_at 3, calls 0 to 2 are recorded and the fourth is never made; a negative kill_at
    // never kills.
    if (state.kill_at >= 0 && static_cast<long>(state.calls.size()) == state.kill_at) {
        state.dead = true;
        return false;
    }
    state.calls.push_back({name, std::move(args)});
    // The hook sees the call after it is recorded and before the fake acts on it, so a test can
    // change the state in between.
    if (state.on_call) state.on_call(state.calls.back());
    return true;
}

// What a dead process's call "returns": nothing it does matters any more.
constexpr DWORD kDead = 0x0DEAD;

// Callers that return something other than BOOL use the comma operator to set the error here and
// then return their own failure value.
BOOL fail(DWORD error) {
    state.last_error = error;
    return FALSE;
}

HANDLE fail_handle(DWORD error) {
    state.last_error = error;
    return INVALID_HANDLE_VALUE;
}

// Only a drive path such as "C:\x" or a UNC path starting with two backslashes counts; callers
// flag anything else with EXPECT_TRUE.
bool is_full_path(const std::wstring& path) {
    return (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') || path.rfind(L"\\\\", 0) == 0;
}

// For "c:\a\b" this gives "c:\a"; a key with no backslash gets the empty parent, which
// folder_exists rejects.
std::wstring parent_of(const std::wstring& key) {
    const std::size_t slash = key.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : key.substr(0, slash);
}

std::wstring name_of(const std::wstring& path) {
    const std::size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

// fold turns "C:\" into "c:", so a drive root exists without any entry of its own.
bool is_drive_root(const std::wstring& key) { return key.size() == 2 && key[1] == L':'; }

FakeEntry* entry(const std::wstring& key) {
    auto it = state.entries.find(key);
    return it == state.entries.end() ? nullptr : &it->second;
}

bool folder_exists(const std::wstring& key) {
    if (is_drive_root(key)) return true;
    const FakeEntry* e = entry(key);
    return e && e->directory;
}

// Listed folders are compared after folding, so a test may name them in any case.
bool locked(const std::wstring& folder_key) {
    return std::find(state.locked_folders.begin(), state.locked_folders.end(), fold(folder_key)) !=
           state.locked_folders.end();
}

// A missing or non-folder parent: ERROR_PATH_NOT_FOUND, as Windows reports it.
bool parent_missing(const std::wstring& key) { return !folder_exists(parent_of(key)); }

// Windows refuses an open that conflicts with the handles already open on the
// file: each side must share what the other asks for.
bool sharing_conflict(const std::wstring& key, DWORD access, DWORD share) {
    // True when `a` asks for a right the other side leaves unshared; only GENERIC_READ,
    // GENERIC_WRITE and DELETE are weighed.
    auto wants = [](DWORD a, DWORD read, DWORD write, DWORD del) {
        return ((a & GENERIC_READ) && read) || ((a & GENERIC_WRITE) && write) || ((a & DELETE) && del);
    };
    // Both directions are checked: a new GENERIC_WRITE open fails against a handle sharing only
    // reads, and so does an open sharing only reads against a handle that writes. Handles from
    // hold_open count too.
    for (const auto& [id, h] : state.handles) {
        if (h.kind != FakeHandle::File || h.key != key) continue;
        if (wants(access, !(h.share & FILE_SHARE_READ), !(h.share & FILE_SHARE_WRITE), !(h.share & FILE_SHARE_DELETE)))
            return true;
        if (wants(h.access, !(share & FILE_SHARE_READ), !(share & FILE_SHARE_WRITE), !(share & FILE_SHARE_DELETE)))
            return true;
    }
    return false;
}

// Deleting or renaming needs every open handle to share delete access.
bool open_without_delete_sharing(const std::wstring& key) {
    // One handle without FILE_SHARE_DELETE is enough to block a delete or a rename.
    for (const auto& [id, h] : state.handles)
        if (h.kind == FakeHandle::File && h.key == key && !(h.share & FILE_SHARE_DELETE)) return true;
    return false;
}

// Each new handle's number is four above the previous one, so the number of a closed handle is
// never handed out again.
HANDLE new_handle(FakeHandle h) {
    const std::uintptr_t id = state.next_handle += 4;
    state.handles[id] = std::move(h);
    return reinterpret_cast<HANDLE>(id);
}

// Null for an unknown number and for a handle of another kind, e.g. a search handle passed to
// ReadFile.
FakeHandle* handle_of(HANDLE handle, FakeHandle::Kind kind) {
    auto it = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == state.handles.end() || it->second.kind != kind) return nullptr;
    return &it->second;
}

// DOS wildcards; '?' may also match nothing, as it does before a dot on
// Windows, so the fake reports at least every name Windows would.
bool matches(const wchar_t* mask, const wchar_t* name) {
    // Letters are compared ASCII-only without case. "*.tmp" matches "a.tmp" once '*' has consumed
    // "a"; "a?.txt" matches both "ab.txt" and "a.txt".
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
    if (*mask == 0) return *name == 0;
    if (*mask == L'*') return matches(mask + 1, name) || (*name && matches(mask, name + 1));
    if (*mask == L'?') return matches(mask + 1, name) || (*name && matches(mask + 1, name + 1));
    return *name && lower(*mask) == lower(*name) && matches(mask + 1, name + 1);
}

// The attributes are worked out as GetFileAttributesW does, and only the low 32 bits of the size
// are filled in.
void fill(WIN32_FIND_DATAW* found, const FakeEntry& e) {
    std::memset(found, 0, sizeof *found);
    found->dwFileAttributes = e.directory ? FILE_ATTRIBUTE_DIRECTORY
                                          : (e.read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
    found->nFileSizeLow = static_cast<DWORD>(e.content.size());
    const std::wstring name = name_of(e.path);
    std::copy(name.begin(), name.end(), found->cFileName);
}

// Free space saturates at UINT64_MAX instead of wrapping, so a test can set disk_free to that
// value as unlimited.
void give_back(std::uint64_t bytes) {
    state.disk_free = bytes > UINT64_MAX - state.disk_free ? UINT64_MAX : state.disk_free + bytes;
}

void give_back_space(const FakeEntry& e) { give_back(e.content.size()); }

}  // namespace

FakeWin32& fake() { return state; }

// The key every lookup uses: ASCII lower case and one trailing backslash removed, e.g. "C:\Temp\"
// becomes "c:\temp" and "C:\" becomes "c:".
std::wstring fold(const std::wstring& path) {
    std::wstring key = path;
    for (wchar_t& c : key)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    if (key.size() > 1 && key.back() == L'\\') key.pop_back();
    return key;
}

std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char buffer[16];
            std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
            out += buffer;
        }
    }
    return out;
}

// The name keeps the case it was given; a trailing backslash is dropped unless the path is a root
// like "C:\". Adding an existing key marks it as a folder but leaves its content as it was.
FakeEntry& FakeWin32::add_folder(const std::wstring& path) {
    FakeEntry& e = entries[fold(path)];
    e.path = path;
    if (e.path.size() > 3 && e.path.back() == L'\\') e.path.pop_back();
    e.directory = true;
    return e;
}

// Content and durable content are set alike, so a file a test adds counts as already on disk;
// CreateFileW's CREATE_NEW passes "" and so starts with nothing durable.
FakeEntry& FakeWin32::add_file(const std::wstring& path, const std::string& content) {
    FakeEntry& e = entries[fold(path)];
    e.path = path;
    e.content = e.durable = content;
    return e;
}

// A handle held by another process: not ours, so our_open_handles skips it, process_exits keeps it
// and CloseHandle refuses it, while its sharing still blocks opens, deletes and renames.
HANDLE FakeWin32::hold_open(const std::wstring& path, DWORD access, DWORD share) {
    FakeHandle h;
    h.ours = false;
    h.key = fold(path);
    h.access = access;
    h.share = share;
    return new_handle(h);
}

const FakeEntry* FakeWin32::find(const std::wstring& path) const {
    auto it = entries.find(fold(path));
    return it == entries.end() ? nullptr : &it->second;
}

// Only the folder's direct children are listed, sorted, with the names as they were stored.
std::vector<std::wstring> FakeWin32::names_in(const std::wstring& folder) const {
    std::vector<std::wstring> names;
    const std::wstring key = fold(folder);
    for (const auto& [k, e] : entries)
        if (parent_of(k) == key) names.push_back(name_of(e.path));
    std::sort(names.begin(), names.end());
    return names;
}

// Counts only handles this process opened, e.g. to check that a run closed all of them.
std::size_t FakeWin32::our_open_handles() const {
    return std::count_if(handles.begin(), handles.end(), [](const auto& h) { return h.second.ours; });
}

// Drops every handle of the process under test; handles from hold_open stay.
void FakeWin32::process_exits() {
    for (auto it = handles.begin(); it != handles.end();) it = it->second.ours ? handles.erase(it) : std::next(it);
}

// Every handle goes, and each file's content goes back to what was last flushed. Names are not
// touched: creates, renames and deletes all survive the cut.
void FakeWin32::power_cut() {
    handles.clear();
    for (auto& [key, e] : entries) {
        // Space the lost data took is free again.
        if (e.content.size() > e.durable.size()) give_back(e.content.size() - e.durable.size());
        e.content = e.durable;
    }
}

DWORD WINAPI GetLastError() { return state.last_error; }

// The clock moves only when a test sets tick; a dead process reads kDead.
DWORD WINAPI GetTickCount() {
    if (!alive("GetTickCount", {})) return kDead;
    return state.tick;
}

DWORD WINAPI GetCurrentProcessId() {
    if (!alive("GetCurrentProcessId", {})) return kDead;
    return state.process_id;
}

// On success the length without the NUL is returned. With a 10-character path and a capacity of
// 10, the result is 11 and the buffer is filled with 'X', so a caller that used it anyway would
// see the mistake.
DWORD WINAPI GetTempPathW(DWORD capacity, LPWSTR buffer) {
    if (!alive("GetTempPathW", {num(capacity), ptr(buffer)})) return 0;
    if (state.temp_path_error) return fail(state.temp_path_error);
    const std::wstring& path = state.temp_path;
    if (path.size() < capacity) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    // Too small: the size needed, NUL included; the buffer holds nothing usable.
    std::fill(buffer, buffer + capacity, L'X');
    return static_cast<DWORD>(path.size() + 1);
}

// Three cases: the path fits; xp_truncation copies exactly `capacity` characters with no NUL and
// leaves the last error as it was; otherwise, e.g. a 12-character path with a capacity of 8, 7
// characters and a NUL are written, 8 is returned and ERROR_INSUFFICIENT_BUFFER is set.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity) {
    if (!alive("GetModuleFileNameW", {ptr(module), ptr(buffer), num(capacity)})) return 0;
    if (module != nullptr) ADD_FAILURE() << "the fake knows only the process's own module (NULL)";
    if (state.module_path_error) return fail(state.module_path_error);
    const std::wstring& path = state.module_path;
    if (path.size() < capacity) {
        std::copy(path.begin(), path.end(), buffer);
        buffer[path.size()] = 0;
        return static_cast<DWORD>(path.size());
    }
    if (state.xp_truncation) {  // cut to the buffer, no NUL, success as far as the last error goes
        std::copy(path.begin(), path.begin() + capacity, buffer);
        return capacity;
    }
    std::copy(path.begin(), path.begin() + (capacity - 1), buffer);
    buffer[capacity - 1] = 0;
    state.last_error = ERROR_INSUFFICIENT_BUFFER;
    return capacity;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    if (!alive("GetFileAttributesW", {text(path)})) return INVALID_FILE_ATTRIBUTES;
    EXPECT_TRUE(is_full_path(path)) << narrow(path);
    const std::wstring key = fold(path);
    // The length limit is checked before existence, so an over-long path fails with
    // ERROR_FILENAME_EXCED_RANGE even where the file exists.
    if (std::wcslen(path) >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE), INVALID_FILE_ATTRIBUTES;
    if (is_drive_root(key)) return FILE_ATTRIBUTE_DIRECTORY;
    const FakeEntry* e = entry(key);
    // A missing file in an existing folder gives ERROR_FILE_NOT_FOUND and anything deeper
    // ERROR_PATH_NOT_FOUND, the difference callers use to tell "no file" from "no folder".
    if (!e) return fail(parent_missing(key) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND), INVALID_FILE_ATTRIBUTES;
    return e->directory ? FILE_ATTRIBUTE_DIRECTORY : (e->read_only ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL);
}

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    if (!alive("CreateDirectoryW", {text(path), ptr(security)})) return FALSE;
    EXPECT_TRUE(is_full_path(path)) << narrow(path);
    const std::wstring key = fold(path);
    // CreateDirectoryW checks the shorter 248 limit first, then an existing name (a root
    // included), then the parent, then a locked parent.
    if (std::wcslen(path) >= kMaxFolderPath) return fail(ERROR_FILENAME_EXCED_RANGE);
    if (entry(key) || is_drive_root(key)) return fail(ERROR_ALREADY_EXISTS);
    if (parent_missing(key)) return fail(ERROR_PATH_NOT_FOUND);
    if (locked(parent_of(key))) return fail(ERROR_ACCESS_DENIED);
    state.add_folder(path);
    return TRUE;
}

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* found) {
    if (!alive("FindFirstFileW", {text(pattern), ptr(found)})) return INVALID_HANDLE_VALUE;
    EXPECT_TRUE(is_full_path(pattern)) << narrow(pattern);
    if (std::wcslen(pattern) >= MAX_PATH) return fail_handle(ERROR_FILENAME_EXCED_RANGE);
    // The folder comes from the folded pattern and the mask as given; matching ignores case
    // anyway.
    const std::wstring folder = parent_of(fold(pattern));
    const std::wstring mask = name_of(pattern);
    if (!folder_exists(folder)) return fail_handle(ERROR_PATH_NOT_FOUND);
    FakeHandle search;
    search.kind = FakeHandle::Search;
    for (const auto& [key, e] : state.entries)
        if (parent_of(key) == folder && matches(mask.c_str(), name_of(e.path).c_str())) search.pending.push_back(key);
    // With no match no handle is made; otherwise the first match is filled in at once and removed
    // from the pending list.
    if (search.pending.empty()) return fail_handle(ERROR_FILE_NOT_FOUND);
    fill(found, state.entries[search.pending.front()]);
    search.pending.erase(search.pending.begin());
    return new_handle(search);
}

BOOL WINAPI FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found) {
    if (!alive("FindNextFileW", {ptr(search), ptr(found)})) return FALSE;
    FakeHandle* h = handle_of(search, FakeHandle::Search);
    if (!h) {
        ADD_FAILURE() << "FindNextFileW on something that is no search";
        return fail(ERROR_INVALID_HANDLE);
    }
    // A name deleted since the search began is not reported any more.
    while (!h->pending.empty() && !entry(h->pending.front())) h->pending.erase(h->pending.begin());
    if (h->pending.empty()) return fail(ERROR_NO_MORE_FILES);
    fill(found, *entry(h->pending.front()));
    h->pending.erase(h->pending.begin());
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE search) {
    if (!alive("FindClose", {ptr(search)})) return FALSE;
    if (!handle_of(search, FakeHandle::Search)) {
        ADD_FAILURE() << "FindClose on something that is no search";
        return fail(ERROR_INVALID_HANDLE);
    }
    state.handles.erase(reinterpret_cast<std::uintptr_t>(search));
    return TRUE;
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
    if (!alive("CreateFileW", {text(path), num(access), num(share), ptr(security), num(disposition), num(flags),
                               ptr(template_file)}))
        return INVALID_HANDLE_VALUE;
    EXPECT_TRUE(is_full_path(path)) << narrow(path);
    // Any other disposition is a test failure and fails with ERROR_INVALID_PARAMETER.
    if (disposition != CREATE_NEW && disposition != OPEN_EXISTING) {
        // CREATE_ALWAYS and OPEN_ALWAYS set ERROR_ALREADY_EXISTS on success; the fake does not model them.
        ADD_FAILURE() << "the fake models CREATE_NEW and OPEN_EXISTING only";
        return fail_handle(ERROR_INVALID_PARAMETER);
    }
    const std::wstring key = fold(path);
    if (std::wcslen(path) >= MAX_PATH) return fail_handle(ERROR_FILENAME_EXCED_RANGE);
    if (parent_missing(key)) return fail_handle(ERROR_PATH_NOT_FOUND);
    FakeEntry* e = entry(key);
    // CREATE_NEW fails with ERROR_FILE_EXISTS on any existing name, a folder included, and needs
    // no sharing check because a new file has no other handles.
    if (disposition == CREATE_NEW) {
        if (e) return fail_handle(ERROR_FILE_EXISTS);
        if (locked(parent_of(key))) return fail_handle(ERROR_ACCESS_DENIED);
        state.add_file(path, "");
    } else {
        if (!e) return fail_handle(ERROR_FILE_NOT_FOUND);
        // With OPEN_EXISTING, a folder is refused, and a read-only file refuses write or delete
        // access but may still be opened for reading.
        if (e->directory) return fail_handle(ERROR_ACCESS_DENIED);
        if (e->read_only && (access & (GENERIC_WRITE | DELETE))) return fail_handle(ERROR_ACCESS_DENIED);
        if (sharing_conflict(key, access, share)) return fail_handle(ERROR_SHARING_VIOLATION);
    }
    FakeHandle h;
    h.key = key;
    h.access = access;
    h.share = share;
    return new_handle(h);
}

// Reads start at the handle's position. read_fails_at sets an offset per key: with 100, a 64-byte
// read from 0 succeeds, while the next one, ending at 128, fails with ERROR_READ_FAULT and does
// not move the position.
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped) {
    if (!alive("ReadFile", {ptr(file), ptr(buffer), num(size), ptr(read), ptr(overlapped)})) return FALSE;
    if (read) *read = 0;
    FakeHandle* h = handle_of(file, FakeHandle::File);
    if (!h) return fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_READ)) return fail(ERROR_ACCESS_DENIED);
    const FakeEntry& e = *entry(h->key);
    std::size_t end = std::min(e.content.size(), h->position + size);
    if (auto bad = state.read_fails_at.find(h->key); bad != state.read_fails_at.end() && bad->second < end)
        return fail(ERROR_READ_FAULT);
    const std::size_t n = end > h->position ? end - h->position : 0;
    std::memcpy(buffer, e.content.data() + h->position, n);
    h->position += n;
    *read = static_cast<DWORD>(n);
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped) {
    if (!alive("WriteFile", {ptr(file), ptr(data), num(size), ptr(written), ptr(overlapped)})) return FALSE;
    if (written) *written = 0;
    FakeHandle* h = handle_of(file, FakeHandle::File);
    if (!h) return fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
    FakeEntry& e = *entry(h->key);
    // On a full disk as much as fits is written, and the call fails.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, state.disk_free));
    const char* bytes = static_cast<const char*>(data);
    const std::size_t grown = h->position + n > e.content.size() ? h->position + n - e.content.size() : 0;
    e.content.resize(std::max(e.content.size(), h->position + n));
    std::copy(bytes, bytes + n, e.content.begin() + static_cast<std::ptrdiff_t>(h->position));
    h->position += n;
    state.disk_free -= grown;
    *written = static_cast<DWORD>(n);
    return n < size ? fail(ERROR_DISK_FULL) : TRUE;
}

// flush_error makes every flush fail; otherwise the content so far becomes what survives
// power_cut, and the flush is counted for tests to check.
BOOL WINAPI FlushFileBuffers(HANDLE file) {
    if (!alive("FlushFileBuffers", {ptr(file)})) return FALSE;
    FakeHandle* h = handle_of(file, FakeHandle::File);
    if (!h) return fail(ERROR_INVALID_HANDLE);
    if (!(h->access & GENERIC_WRITE)) return fail(ERROR_ACCESS_DENIED);
    if (state.flush_error) return fail(state.flush_error);
    FakeEntry& e = *entry(h->key);
    e.durable = e.content;
    ++e.flushes;
    return TRUE;
}

// Only the process's own file, process and thread handles may be closed here; searches go through
// FindClose, and someone else's handle is a test failure.
BOOL WINAPI CloseHandle(HANDLE handle) {
    if (!alive("CloseHandle", {ptr(handle)})) return FALSE;
    auto it = state.handles.find(reinterpret_cast<std::uintptr_t>(handle));
    if (it == state.handles.end() || !it->second.ours || it->second.kind == FakeHandle::Search) {
        // Closing a handle twice can close one that another part of the program opened since.
        ADD_FAILURE() << "CloseHandle on a handle the process does not hold (or a search)";
        return fail(ERROR_INVALID_HANDLE);
    }
    state.handles.erase(it);
    return TRUE;
}

// A read-only file, a folder or a locked parent gives access denied, and a handle without delete
// sharing a sharing violation. Any handle still open is a test failure because delete-pending is
// not modelled, yet the file is removed at once and its space returned.
BOOL WINAPI DeleteFileW(LPCWSTR path) {
    if (!alive("DeleteFileW", {text(path)})) return FALSE;
    EXPECT_TRUE(is_full_path(path)) << narrow(path);
    const std::wstring key = fold(path);
    if (std::wcslen(path) >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
    const FakeEntry* e = entry(key);
    if (!e) return fail(parent_missing(key) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    if (e->directory || e->read_only || locked(parent_of(key))) return fail(ERROR_ACCESS_DENIED);
    if (open_without_delete_sharing(key)) return fail(ERROR_SHARING_VIOLATION);
    for (const auto& [id, h] : state.handles)
        if (h.kind == FakeHandle::File && h.key == key) ADD_FAILURE() << "delete-pending files are not modelled";
    give_back_space(*e);
    state.entries.erase(key);
    return TRUE;
}

// A single volume: the rename is immediate and survives power_cut. Renaming to the same key, e.g.
// a case change, needs no replace flag.
BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    if (!alive("MoveFileExW", {text(from), text(to), num(flags)})) return FALSE;
    EXPECT_TRUE(is_full_path(from)) << narrow(from);
    EXPECT_TRUE(is_full_path(to)) << narrow(to);
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        ADD_FAILURE() << "the fake is one volume: no MOVEFILE_COPY_ALLOWED or other flags";
        return fail(ERROR_INVALID_PARAMETER);
    }
    if (std::wcslen(from) >= MAX_PATH || std::wcslen(to) >= MAX_PATH) return fail(ERROR_FILENAME_EXCED_RANGE);
    const std::wstring source_key = fold(from);
    const std::wstring target_key = fold(to);
    FakeEntry* source = entry(source_key);
    if (!source) return fail(parent_missing(source_key) ? ERROR_PATH_NOT_FOUND : ERROR_FILE_NOT_FOUND);
    if (parent_missing(target_key)) return fail(ERROR_PATH_NOT_FOUND);
    if (locked(parent_of(source_key)) || locked(parent_of(target_key))) return fail(ERROR_ACCESS_DENIED);
    if (open_without_delete_sharing(source_key)) return fail(ERROR_SHARING_VIOLATION);
    // A replaced target gives back its space, and open handles on the source follow it to the new
    // key.
    if (FakeEntry* target = entry(target_key); target && target_key != source_key) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) return fail(ERROR_ALREADY_EXISTS);
        if (target->directory || target->read_only) return fail(ERROR_ACCESS_DENIED);
        if (open_without_delete_sharing(target_key)) return fail(ERROR_SHARING_VIOLATION);
        give_back_space(*target);
    }
    FakeEntry moved = *source;
    moved.path = to;
    state.entries.erase(source_key);
    state.entries[target_key] = moved;
    for (auto& [id, h] : state.handles)
        if (h.kind == FakeHandle::File && h.key == source_key) h.key = target_key;
    return TRUE;
}

BOOL WINAPI CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                           PROCESS_INFORMATION* process_information) {
    // The call is recorded before any check. Its details are kept in state.started only when the
    // start succeeds; start_error makes every start fail before the other checks.
    if (!alive("CreateProcessW", {text(application), text(command_line), ptr(process_security),
                                  ptr(thread_security), num(inherit_handles), num(creation_flags), ptr(environment),
                                  text(current_directory), ptr(startup_info), ptr(process_information)}))
        return FALSE;
    auto bytes = [](const void* p, std::size_t n) {
        auto b = static_cast<const unsigned char*>(p);
        return std::vector<unsigned char>(b, b + n);
    };
    FakeStart start;
    start.application = application ? application : L"";
    start.command_line_null = !command_line;
    if (command_line) start.command_line = command_line;
    start.directory_null = !current_directory;
    if (current_directory) start.directory = current_directory;
    start.inherit_handles = inherit_handles;
    start.flags = creation_flags;
    start.environment_null = !environment;
    start.startup_info = bytes(startup_info, sizeof *startup_info);
    start.process_info = bytes(process_information, sizeof *process_information);

    if (state.start_error) return fail(state.start_error);
    if (!application) {
        ADD_FAILURE() << "the fake wants the program's full path as the application name";
        return fail(ERROR_INVALID_PARAMETER);
    }
    // cb must be exactly sizeof(STARTUPINFOW), as a caller that left the structure unset would not
    // be.
    if (startup_info->cb != sizeof(STARTUPINFOW)) return fail(ERROR_INVALID_PARAMETER);
    EXPECT_TRUE(is_full_path(application)) << narrow(application);
    const FakeEntry* program = entry(fold(application));
    if (!program || program->directory) return fail(ERROR_FILE_NOT_FOUND);
    if (current_directory && !folder_exists(fold(current_directory))) return fail(ERROR_DIRECTORY);

    // No program runs: the test gets the recorded start, new process and thread handles, and fixed
    // ids of 4242 and 4246.
    state.started.push_back(start);
    FakeHandle process;
    process.kind = FakeHandle::Process;
    FakeHandle thread;
    thread.kind = FakeHandle::Thread;
    process_information->hProcess = new_handle(process);
    process_information->hThread = new_handle(thread);
    process_information->dwProcessId = 4242;
    process_information->dwThreadId = 4246;
    return TRUE;
}
