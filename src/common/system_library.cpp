#include "system_library.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

HMODULE load_system_library(const char* name) {
    HMODULE module = LoadLibraryExA(name, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (module) return module;
    char path[MAX_PATH];
    UINT length = GetSystemDirectoryA(path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return NULL;
    path[length++] = '\\';
    // Copied by hand: the program links no C runtime to do it.
    for (const char* c = name; length < MAX_PATH; ++c) {
        path[length++] = *c;
        if (*c == '\0') return LoadLibraryExA(path, NULL, 0);
    }
    return NULL;
}

}  // namespace tarvex_shared
