// The Win32 calls the library makes: Windows' own, or, for the host unit
// tests, our declarations of them (tests/fake/host_win32.h), linked to a fake.
#pragma once

#ifdef _WIN32
// Windows 7 or later, as updater.exe's manifest declares: the library calls Vista's
// CompareStringOrdinal and QueryFullProcessImageNameW.
#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0601
#elif _WIN32_WINNT < 0x0601
#error "the Tarvex update library needs _WIN32_WINNT 0x0601 (Windows 7) or later"
#endif
#include <windows.h>
// After windows.h, which it needs: the process snapshot (other_instances).
#include <tlhelp32.h>
#else
#include "host_win32.h"
#endif
