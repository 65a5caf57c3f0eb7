// The Win32 types, constants and functions client/tarvex_update.cpp uses,
// declared for the host build, where the unit tests link a fake of them
// (fake_win32.cpp). On Windows the library takes them from <windows.h>.
// Values and layouts are those Windows documents.
#pragma once

#ifdef _WIN32
#error "On Windows the library includes <windows.h>"
#endif

#include <cstdint>

#define WINAPI

// Fixes each Windows integer type to the width Windows gives it. WINAPI expands to nothing, so the
// prototypes below carry no calling convention. SECURITY_ATTRIBUTES and OVERLAPPED stay
// incomplete, so they can only be handled through pointers.
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::uint8_t BYTE;
typedef int BOOL;
typedef void* HANDLE;
typedef HANDLE HMODULE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef wchar_t WCHAR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;
typedef DWORD* LPDWORD;
// Left undefined: only a pointer to it is ever passed, so its members are never needed.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

#define FALSE 0
#define TRUE 1
// Every bit set rather than null, which is what CreateFileW and FindFirstFileW return on failure;
// a check against NULL would miss it.
#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)

// Counts the terminating NUL, so a path fits when it has at most 259 characters.
constexpr unsigned MAX_PATH = 260;

constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD DELETE = 0x00010000u;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD OPEN_ALWAYS = 4;
constexpr DWORD TRUNCATE_EXISTING = 5;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// GetFileAttributesW's failure result; the reason is then read from GetLastError.
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
// Shares its value with CREATE_NO_WINDOW, but goes to CreateFileW's flags, never to
// CreateProcessW's creation flags.
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000u;
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_COPY_ALLOWED = 0x2;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
constexpr DWORD CREATE_NO_WINDOW = 0x08000000u;

constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NO_MORE_FILES = 18;
constexpr DWORD ERROR_WRITE_FAULT = 29;
constexpr DWORD ERROR_READ_FAULT = 30;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
// CreateFileW with CREATE_NEW fails with this code, while CreateDirectoryW on an existing path
// fails with ERROR_ALREADY_EXISTS, so each caller checks its own code.
constexpr DWORD ERROR_FILE_EXISTS = 80;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BAD_PATHNAME = 161;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD ERROR_FILENAME_EXCED_RANGE = 206;
constexpr DWORD ERROR_DIRECTORY = 267;

// One 64-bit count of 100-nanosecond intervals since 1601, split into two halves.
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

struct WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    // The size is (high << 32) | low; for example high 1 and low 16 give 4294967312 bytes.
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
};

struct STARTUPINFOW {
    // Set to sizeof(STARTUPINFOW) before CreateProcessW is called.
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

struct PROCESS_INFORMATION {
    // CreateProcessW opens both handles, and the caller must close each one.
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

DWORD WINAPI GetLastError();
// Milliseconds since boot, held in 32 bits, so it wraps to zero after about 49.7 days.
DWORD WINAPI GetTickCount();
DWORD WINAPI GetCurrentProcessId();
// Returns the length written without the NUL, or, if capacity is too small, the size needed
// including it.
DWORD WINAPI GetTempPathW(DWORD capacity, LPWSTR buffer);
DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR buffer, DWORD capacity);
DWORD WINAPI GetFileAttributesW(LPCWSTR path);
BOOL WINAPI CreateDirectoryW(LPCWSTR path, LPSECURITY_ATTRIBUTES security);
HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, WIN32_FIND_DATAW* found);
BOOL WINAPI FindNextFileW(HANDLE search, WIN32_FIND_DATAW* found);
BOOL WINAPI FindClose(HANDLE search);
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI FlushFileBuffers(HANDLE file);
BOOL WINAPI CloseHandle(HANDLE handle);
BOOL WINAPI DeleteFileW(LPCWSTR path);
BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
// The command line is non-const because CreateProcessW may write into that buffer, so it must not
// point at a string literal.
BOOL WINAPI CreateProcessW(LPCWSTR application, LPWSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCWSTR current_directory, STARTUPINFOW* startup_info,
                           PROCESS_INFORMATION* process_information);
