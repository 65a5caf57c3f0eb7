#include "error_box.h"

#include <cstring>

#include "win32.h"

namespace {

const char kErrorText[] = "Updating failed\n\nAccess to TARVEX.EXE denied";
const char kErrorTitle[] = "Tarvex Update";
const char kUser32[] = "user32.dll";

typedef int(WINAPI* MessageBoxAFn)(HWND, LPCSTR, LPCSTR, UINT);

// Windows without the search flags (7 before its 2011 update) refuses the
// flag; the full path into the system folder serves there instead.
HMODULE load_user32() {
    HMODULE user32 = LoadLibraryExA(kUser32, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32) return user32;
    char path[MAX_PATH];
    const UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length + 1 + sizeof kUser32 > MAX_PATH) return NULL;
    path[length] = '\\';
    std::memcpy(path + length + 1, kUser32, sizeof kUser32);
    return LoadLibraryExA(path, NULL, 0);
}

}  // namespace

void show_error_box() {
    HMODULE user32 = load_user32();
    if (!user32) return;
    const FARPROC found = GetProcAddress(user32, "MessageBoxA");
    if (!found) return;
    reinterpret_cast<MessageBoxAFn>(reinterpret_cast<void*>(found))(NULL, kErrorText, kErrorTitle, MB_ICONERROR);
}
