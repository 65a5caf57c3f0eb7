#pragma once

#include "win32.h"

namespace tarvex_shared {

// Loads a DLL of Windows from the system folder only, never from this
// program's folder or the search path, where anyone may have put a file of
// that name. Windows without the search flags (7 before its 2011 update)
// refuses the flag; the full path into the system folder serves there.
HMODULE load_system_library(const char* name);

// The function `name` of `module` as the type `Fn`, or null.
template <typename Fn>
Fn system_function(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

}  // namespace tarvex_shared
