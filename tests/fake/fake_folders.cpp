// Folders: making them, and listing what is in them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fake_internal.h"

using namespace fake_detail;
using namespace win_error;

namespace {

// CreateDirectoryW's documented limit: room must remain for an 8.3 name below MAX_PATH.
constexpr std::size_t kMaxFolderPath = 248;

// DOS wildcards; '?' may also match nothing, as it does before a dot on
// Windows, so the fake reports at least every name Windows would.
bool matches(const wchar_t* mask, const wchar_t* name) {
    // Case folding covers ASCII A to Z only, by adding 32, so masks match those letters in either
    // case and compare every other character exactly.
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c + 32) : c; };
    if (*mask == 0) return *name == 0;
    // '*' first tries matching nothing, then consumes one name character and tries again; mask
    // "*.exe" against "a.exe" consumes 'a', then matches ".exe" character by character.
    if (*mask == L'*') return matches(mask + 1, name) || (*name && matches(mask, name + 1));
    // '?' matches either nothing or exactly one character, so "tarvex?.exe" matches both
    // "tarvex.exe" and "tarvex1.exe".
    if (*mask == L'?') return matches(mask + 1, name) || (*name && matches(mask + 1, name + 1));
    // Any other mask character must equal the next name character, ignoring ASCII case; a name
    // that ends first fails the match.
    return *name && lower(*mask) == lower(*name) && matches(mask + 1, name + 1);
}

// The record is zeroed first, so the time fields stay zero and the name copied below needs no
// terminator of its own.
void fill(WIN32_FIND_DATAW* found, const FakeEntry& e) {
    std::memset(found, 0, sizeof *found);
    constexpr DWORD kArchive = 0x20;
    // A folder reports only FILE_ATTRIBUTE_DIRECTORY; a file reports the archive bit, plus
    // read-only when set, and only the low 32 bits of its size.
    found->dwFileAttributes = e.is_folder() ? FILE_ATTRIBUTE_DIRECTORY
                                            : kArchive | (e.file->read_only ? FILE_ATTRIBUTE_READONLY : 0);
    if (e.file) found->nFileSizeLow = static_cast<DWORD>(e.file->data.size());
    const std::wstring name = last_component(e.path);
    std::copy(name.begin(), name.end(), found->cFileName);
}

// Yields the handle's record only when it is a search, otherwise null, so the Find calls refuse
// file, event and mutex handles.
FakeWin32::Handle* search_of(HANDLE search) {
    auto it = state.handles.find(search);
    return it == state.handles.end() || it->second.kind != FakeWin32::Handle::Search ? nullptr : &it->second;
}

}  // namespace

BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security) {
    Step step("CreateDirectoryW", {text(path), ptr(security)});
    if (step.dead() || injected_failure()) return FALSE;
    check_full_path("CreateDirectoryW", path);
    const Name name = resolve(path);
    if (name.error) return fail(name.error);
    // The limit is measured on the resolved full path, before any check for existence.
    if (name.full.size() >= kMaxFolderPath) return fail(kFilenameExcedRange);
    // A drive or share root counts as existing even though it has no entry.
    if (entry(name.key) || is_root(name.key)) return fail(kAlreadyExists);
    if (!folder_exists(parent_of(name.key))) return fail(kPathNotFound);
    if (DWORD error = folder_refuses(name.key, true)) return fail(error);
    // The new entry keeps the full path in the case it was given, and no file.
    set_entry(name.key, {name.full, nullptr});
    return TRUE;
}

// The pattern's last component is the mask and the rest names the folder; "C:\\App\\*.dll" lists
// folder key "c:\\app" for names matching "*.dll".
HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* found) {
    Step step("FindFirstFileW", {text(pattern), ptr(found)});
    if (step.dead() || injected_failure()) return INVALID_HANDLE_VALUE;
    check_full_path("FindFirstFileW", pattern);
    const Name name = resolve(pattern);
    if (name.error) return fail_handle(name.error);
    const std::wstring folder = parent_of(name.key);
    const std::wstring mask = last_component(name.full);
    if (!folder_exists(folder)) return fail_handle(kPathNotFound);
    FakeWin32::Handle search;
    search.kind = FakeWin32::Handle::Search;
    // All matches are collected here, in the map's key order, so names created after this call are
    // never reported; `key != folder` keeps a root, whose parent is itself, out of its own
    // listing.
    for (const auto& [key, e] : state.entries)
        if (key != folder && parent_of(key) == folder && matches(mask.c_str(), last_component(e.path).c_str())) {
            search.found.push_back(key);
        }
    if (search.found.empty()) return fail_handle(kFileNotFound);
    // The first match is returned by this call and dropped from the list, so FindNextFileW starts
    // at the second.
    fill(found, state.entries[search.found.front()]);
    search.found.erase(search.found.begin());
    return new_handle(search);
}

BOOL WINAPI FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found) {
    Step step("FindNextFileW", {ptr(search), ptr(found)});
    // Unlike FindFirstFileW, no injected failure applies here.
    if (step.dead()) return FALSE;
    FakeWin32::Handle* h = search_of(search);
    if (!h) {
        ADD_FAILURE() << "FindNextFileW on something that is no search";
        return fail(kInvalidHandle);
    }
    // A name deleted since the search began is not reported any more.
    while (!h->found.empty() && !entry(h->found.front())) h->found.erase(h->found.begin());
    // An exhausted search still holds its handle until FindClose.
    if (h->found.empty()) return fail(kNoMoreFiles);
    fill(found, *entry(h->found.front()));
    h->found.erase(h->found.begin());
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE search) {
    Step step("FindClose", {ptr(search)});
    if (step.dead()) return FALSE;
    if (!search_of(search)) {
        ADD_FAILURE() << "FindClose on something that is no search";
        return fail(kInvalidHandle);
    }
    // Erasing the handle also discards any names not yet reported.
    state.handles.erase(search);
    return TRUE;
}
