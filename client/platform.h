// The Win32 calls the library makes: Windows' own, or, for the host unit
// tests, our declarations of them (tests/fake/host_win32.h), linked to a fake.
#pragma once

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs: the process snapshot (other_instances).
#include <tlhelp32.h>
#else
#include "host_win32.h"
#endif
