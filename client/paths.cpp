#include "paths.h"

#include "tarvex_update.h"

namespace tarvex_update {
namespace paths {

const wchar_t kInstalledName[] = L"tarvex.exe";
static_assert(sizeof L"tarvex.exe" / sizeof(wchar_t) - 1 == kInstalledNameLength, "the name's length");

namespace {

const wchar_t kStagingSuffix[] = L"Tarvex\\tarvex.exe";

// A failing call that left no error code still must not read as success.
DWORD error_or_failure(DWORD error) { return error != 0 ? error : ERROR_GEN_FAILURE; }

wchar_t folded(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// Whether %TEMP%\Tarvex\ is this program's own folder (ASCII case ignored, as
// Windows ignores case): the staging path would then be the installed
// tarvex.exe itself, which staging would overwrite and discarding delete.
bool staging_folder_is_own(const wchar_t* temp, std::size_t length) {
    wchar_t folder[MAX_PATH];
    DWORD ignored = 0;
    const std::size_t own = own_folder(folder, 0, ignored);
    const std::size_t suffix = sizeof kStagingFolder / sizeof(wchar_t) - 1;
    if (own == 0 || own != length + suffix) return false;
    for (std::size_t i = 0; i < own; ++i) {
        const wchar_t expected = i < length ? temp[i] : kStagingFolder[i - length];
        if (folded(folder[i]) != folded(expected)) return false;
    }
    return true;
}

}  // namespace

std::size_t length_of(const wchar_t* s) {
    std::size_t n = 0;
    while (s[n] != 0) ++n;
    return n;
}

std::size_t append(wchar_t* path, std::size_t at, const wchar_t* tail) {
    for (std::size_t i = 0; tail[i] != 0; ++i) path[at++] = tail[i];
    path[at] = 0;
    return at;
}

std::size_t temp_directory(wchar_t (&temp)[MAX_PATH + 1], DWORD& error) {
    // GetTempPathW may need up to MAX_PATH + 1 characters with its NUL.
    const DWORD length = GetTempPathW(MAX_PATH + 1, temp);
    if (length == 0) {
        error = error_or_failure(GetLastError());
        return 0;
    }
    // Too long for the updater (or for the buffer: then it is the size needed).
    if (length > kMaxTempPathLength) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return 0;
    }
    if (staging_folder_is_own(temp, length)) {
        error = ERROR_BAD_PATHNAME;
        return 0;
    }
    return length;
}

std::size_t staging_path(wchar_t (&path)[MAX_PATH], DWORD& error) {
    static_assert(kMaxTempPathLength + sizeof kStagingSuffix / sizeof(wchar_t) <= MAX_PATH,
                  "the staging path must fit MAX_PATH");
    wchar_t temp[MAX_PATH + 1];
    const std::size_t length = temp_directory(temp, error);
    if (length == 0) return 0;
    return append(path, append(path, 0, temp), kStagingSuffix);
}

bool same_name(const wchar_t* a, std::size_t a_length, const wchar_t* b, std::size_t b_length) {
    if (a_length != b_length) return false;
    return CompareStringOrdinal(a, static_cast<int>(a_length), b, static_cast<int>(b_length), TRUE) == CSTR_EQUAL;
}

std::size_t own_folder(wchar_t (&folder)[MAX_PATH], std::size_t longest_name, DWORD& error, bool* installed_name) {
    const DWORD length = GetModuleFileNameW(NULL, folder, MAX_PATH);
    if (length == 0) {
        error = error_or_failure(GetLastError());
        return 0;
    }
    // A path that filled the buffer was cut short (Windows XP does not even end it with a NUL).
    if (length >= MAX_PATH) {
        error = ERROR_INSUFFICIENT_BUFFER;
        return 0;
    }
    std::size_t name = length;  // where the file name starts, after the last backslash
    while (name > 0 && folder[name - 1] != L'\\') --name;
    if (name == 0) {
        error = ERROR_BAD_PATHNAME;
        return 0;
    }
    if (name + longest_name >= MAX_PATH) {
        error = ERROR_FILENAME_EXCED_RANGE;
        return 0;
    }
    if (installed_name) *installed_name = same_name(folder + name, length - name, kInstalledName, kInstalledNameLength);
    folder[name] = 0;
    return name;
}

}  // namespace paths
}  // namespace tarvex_update
