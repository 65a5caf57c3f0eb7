// The Win32 types, constants and functions client/tarvex_update.cpp uses,
// declared for the host build, where the unit tests link a fake of them
// (tests/fake/). On Windows the library takes them from <windows.h>.
// Values and layouts are those Windows documents.
#pragma once

#ifdef _WIN32
#error "On Windows the library includes <windows.h>"
#endif

#include <cstdint>

// What the updater declares for its own host build, shared here.
#include "win32.h"

// Each constant keeps the value Windows defines, so a flag combination built in the library means
// the same bits on both builds.
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;
constexpr DWORD FILE_ATTRIBUTE_HIDDEN = 0x2;
constexpr DWORD FILE_ATTRIBUTE_TEMPORARY = 0x100;
constexpr DWORD FILE_FLAG_DELETE_ON_CLOSE = 0x04000000u;

constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x800;
constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
constexpr DWORD TH32CS_SNAPPROCESS = 0x2;
constexpr DWORD PROCESS_QUERY_LIMITED_INFORMATION = 0x1000;
// CompareStringOrdinal returns one of these three, or 0 when it fails, so a caller tests against
// CSTR_EQUAL rather than against zero.
constexpr int CSTR_LESS_THAN = 1;
constexpr int CSTR_EQUAL = 2;
constexpr int CSTR_GREATER_THAN = 3;

// Codes a failing call leaves for GetLastError; tests compare them with the same numbers Windows
// reports.
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_BAD_LENGTH = 24;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;
constexpr DWORD ERROR_MR_MID_NOT_FOUND = 317;

// cFileName holds at most MAX_PATH WCHARs, its terminator included.
struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

// Windows expects cb to be set to sizeof(STARTUPINFOW) before the structure is passed to
// CreateProcessW.
struct STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    BYTE* lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
};

// The layout tlhelp32.h gives it (ULONG_PTR a pointer's size, LONG 32 bits).
struct PROCESSENTRY32W {
    // Must be set to sizeof(PROCESSENTRY32W) before Process32FirstW, which otherwise fails.
    DWORD dwSize;
    DWORD cntUsage;
    DWORD th32ProcessID;
    std::uintptr_t th32DefaultHeapID;
    DWORD th32ModuleID;
    DWORD cntThreads;
    DWORD th32ParentProcessID;
    LONG pcPriClassBase;
    DWORD dwFlags;
    WCHAR szExeFile[MAX_PATH];
};

void WINAPI SetLastError(DWORD error);
// Returns the number of WCHARs written without the terminator, or 0 on failure; with
// FORMAT_MESSAGE_FROM_HMODULE, source is the module whose message table is searched.
DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer,
                            DWORD size, void* arguments);
// A count of -1 means the string runs to its terminator.
int WINAPI CompareStringOrdinal(LPCWSTR a, int a_count, LPCWSTR b, int b_count, BOOL ignore_case);
// On failure this returns INVALID_HANDLE_VALUE, not a null handle.
HANDLE WINAPI CreateToolhelp32Snapshot(DWORD flags, DWORD process_id);
BOOL WINAPI Process32FirstW(HANDLE snapshot, PROCESSENTRY32W* entry);
// The end of the list is a FALSE return with ERROR_NO_MORE_FILES as the last error.
BOOL WINAPI Process32NextW(HANDLE snapshot, PROCESSENTRY32W* entry);
HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD process_id);
// size goes in as the buffer's capacity in WCHARs and comes back as the length written, without
// the terminator.
BOOL WINAPI QueryFullProcessImageNameW(HANDLE process, DWORD flags, LPWSTR name, DWORD* size);
DWORD WINAPI GetCurrentProcessId();
// When the path does not fit, the result equals capacity, the text is cut and
// ERROR_INSUFFICIENT_BUFFER is set.
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity);
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
// Fails with INVALID_HANDLE_VALUE; a search handle it returns is closed with FindClose, and
// FindNextFileW ends with ERROR_NO_MORE_FILES.
HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* found);
BOOL WINAPI FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
BOOL WINAPI FindClose(HANDLE search);
// command_line is writable because CreateProcessW may change that buffer while it runs.
BOOL WINAPI CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                           PROCESS_INFORMATION* process_information);

// --- Named events, and waits on mutexes other programs hold (tests/fake/fake_events.cpp) ---
constexpr DWORD EVENT_MODIFY_STATE = 0x0002;
// WAIT_ABANDONED means the mutex's holder ended without releasing it; the waiter then owns it.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xffffffffu;
constexpr DWORD ERROR_NOT_FOUND = 1168;
constexpr DWORD ERROR_TIMEOUT = 1460;
// Returns a null handle when no event has that name; EVENT_MODIFY_STATE is the access SetEvent
// needs.
HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
