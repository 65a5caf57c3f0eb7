// The few Win32 types, constants and functions the updater uses.
// On Windows they come from the platform itself; elsewhere (the host unit
// tests) they are declared here so the same installer source compiles and
// links against a fake of these calls.
#pragma once

#ifdef _WIN32

#include <windows.h>
// Signature checks: types and constants only; the functions are looked up at run time.
#include <wintrust.h>

#else

#include <cstddef>
#include <cstdint>

#define WINAPI

// Fixed-width types give these the sizes Windows gives them: DWORD and LONG are 32 bits on both
// 32- and 64-bit Windows, so LONG is int32_t here rather than long.
typedef std::uint8_t BYTE;
typedef std::uint16_t WORD;
typedef std::uint32_t DWORD;
typedef std::int32_t LONG;
typedef wchar_t WCHAR;
typedef int BOOL;
typedef unsigned char BOOLEAN;
typedef unsigned int UINT;
// Every handle kind aliases this one void pointer, so host code can pass any of them where another
// is expected without a cast.
typedef void* HANDLE;
typedef HANDLE HWND;
typedef HANDLE HMODULE;
// A function pointer of no particular type: callers must cast what GetProcAddress returns to the
// real signature before calling it, as error_box.cpp asks for MessageBoxA as MessageBoxAFn.
typedef long (*FARPROC)();
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const wchar_t* LPCWSTR;
typedef wchar_t* LPWSTR;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef DWORD* LPDWORD;
// Incomplete types, usable only through pointers; the calls in these files pass NULL for both.
struct SECURITY_ATTRIBUTES;
typedef SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
struct OVERLAPPED;
typedef OVERLAPPED* LPOVERLAPPED;

// QuadPart shares its eight bytes with LowPart and HighPart; on a little-endian host QuadPart
// 0x100000002 reads as LowPart 2 and HighPart 1. probation_files.cpp reads QuadPart only.
union LARGE_INTEGER {
    struct {
        DWORD LowPart;
        LONG HighPart;
    } u;
    long long QuadPart;
};

#define FALSE 0
#define TRUE 1
// Minus one as a pointer, which differs from NULL: CreateFileA and CreateFileW report failure with
// it, whereas CreateMutexA returns NULL, which is why take_probation_mutex tests for null instead.
#define INVALID_HANDLE_VALUE ((HANDLE)(std::intptr_t)-1)

constexpr unsigned MAX_PATH = 260;
constexpr UINT MB_ICONERROR = 0x10;
constexpr DWORD GENERIC_READ = 0x80000000u;
constexpr DWORD GENERIC_WRITE = 0x40000000u;
constexpr DWORD DELETE = 0x00010000;
constexpr DWORD FILE_WRITE_DATA = 0x0002;
constexpr DWORD FILE_READ_ATTRIBUTES = 0x80;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD FILE_SHARE_DELETE = 0x4;
constexpr DWORD CREATE_NEW = 1;
constexpr DWORD CREATE_ALWAYS = 2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_READONLY = 0x1;
constexpr DWORD FILE_ATTRIBUTE_DIRECTORY = 0x10;
constexpr DWORD FILE_ATTRIBUTE_REPARSE_POINT = 0x400;
// With MOVEFILE_WRITE_THROUGH, MoveFileEx returns only once the move is flushed to disk; arm
// passes both flags so the backup's rename survives a power cut.
constexpr DWORD MOVEFILE_REPLACE_EXISTING = 0x1;
constexpr DWORD MOVEFILE_WRITE_THROUGH = 0x8;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
constexpr DWORD FILE_FLAG_SEQUENTIAL_SCAN = 0x08000000;
constexpr DWORD INVALID_FILE_ATTRIBUTES = 0xffffffffu;
// These are Windows' own numbers: the updater compares GetLastError against them, so a fake must
// report the same values.
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_INVALID_FUNCTION = 1;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_DISK_FULL = 112;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
// With this flag LoadLibraryExA searches only the system folder, never the program's folder or the
// path.
constexpr DWORD LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800;
constexpr DWORD INFINITE = 0xffffffffu;
constexpr DWORD FILE_BEGIN = 0;
// WAIT_ABANDONED means the mutex's last owner ended without releasing it, and the waiter owns it
// all the same; take_probation_mutex relies on this by ignoring the result.
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xffffffffu;
// The exit code GetExitCodeProcess reports while the process still runs, so a program that exits
// with 259 cannot be told from a running one by that call alone.
constexpr DWORD STILL_ACTIVE = 259;
constexpr DWORD EVENT_MODIFY_STATE = 0x2;
constexpr DWORD SYNCHRONIZE = 0x00100000u;

enum FILE_INFO_BY_HANDLE_CLASS { FileRenameInfo = 3, FileDispositionInfo = 4 };
// FileName is a variable-length tail: the struct is allocated with room for FileNameLength bytes
// from FileName on, and the name carries no terminating NUL.
struct FILE_RENAME_INFO {
    BOOLEAN ReplaceIfExists;
    HANDLE RootDirectory;
    DWORD FileNameLength;  // in bytes, without a NUL
    WCHAR FileName[1];
};

struct FILE_DISPOSITION_INFO {
    BOOLEAN DeleteFile;
};

struct GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
};

// Authenticode verification (wintrust.dll) and certificates (crypt32.dll).
constexpr DWORD WTD_UI_NONE = 2;
constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
constexpr DWORD WTD_CHOICE_FILE = 1;
constexpr DWORD WTD_STATEACTION_VERIFY = 1;
constexpr DWORD WTD_STATEACTION_CLOSE = 2;
constexpr DWORD WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x80;
constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x1000;
constexpr DWORD X509_ASN_ENCODING = 0x1;

struct WINTRUST_FILE_INFO {
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID* pgKnownSubject;
};

// Only the file member of Windows' union is declared, as pFile; dwUnionChoice must be
// WTD_CHOICE_FILE for pFile to be the one read.
struct WINTRUST_DATA {
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    WINTRUST_FILE_INFO* pFile;
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    WCHAR* pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
};

struct CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
};

struct CRYPT_BIT_BLOB {
    DWORD cbData;
    BYTE* pbData;
    DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPTOAPI_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
    CRYPT_ALGORITHM_IDENTIFIER Algorithm;
    CRYPT_BIT_BLOB PublicKey;
};

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

// The fields before the subject's key, which is all the updater reads.
struct CERT_INFO {
    // Its size is not Windows', so it may only be read through a pointer such as
    // CERT_CONTEXT::pCertInfo, never allocated or stepped through as an array.
    DWORD dwVersion;
    CRYPTOAPI_BLOB SerialNumber;
    CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
    CRYPTOAPI_BLOB Issuer;
    FILETIME NotBefore;
    FILETIME NotAfter;
    CRYPTOAPI_BLOB Subject;
    CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
};

struct CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    CERT_INFO* pCertInfo;
    HANDLE hCertStore;
};

struct CRYPT_PROVIDER_DATA;
struct CRYPT_PROVIDER_SGNR;

// The fields before the certificate, which is all the updater reads.
struct CRYPT_PROVIDER_CERT {
    DWORD cbStruct;
    const CERT_CONTEXT* pCert;
};

struct BY_HANDLE_FILE_INFORMATION {
    // nFileSizeHigh and nFileSizeLow combine as high * 2^32 + low, so 1 and 0 give 4 GiB;
    // dwVolumeSerialNumber with the two index halves identifies the file itself, whatever its
    // name.
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD dwVolumeSerialNumber;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD nNumberOfLinks;
    DWORD nFileIndexHigh;
    DWORD nFileIndexLow;
};

struct STARTUPINFOA {
    DWORD cb;
    LPSTR lpReserved;
    LPSTR lpDesktop;
    LPSTR lpTitle;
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
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
};

// With WINAPI empty these are ordinary C++ declarations; a host build that calls one must link a
// definition from the fake.
HMODULE WINAPI GetModuleHandleA(LPCSTR module_name);
HMODULE WINAPI LoadLibraryExA(LPCSTR file_name, HANDLE reserved, DWORD flags);
FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR function_name);
UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT capacity);
void WINAPI Sleep(DWORD milliseconds);
DWORD WINAPI GetLastError();
HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name);
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES security, BOOL manual_reset, BOOL initial_state, LPCSTR name);
HANDLE WINAPI OpenEventA(DWORD access, BOOL inherit, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL wait_all, DWORD milliseconds);
BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exit_code);
BOOL WINAPI FreeConsole();
DWORD WINAPI GetTickCount();
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
BOOL WINAPI ReleaseMutex(HANDLE mutex);
DWORD WINAPI GetTempPathW(DWORD capacity, LPWSTR buffer);
HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file);
HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file);
BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size);
BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method);
BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped);
BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped);
BOOL WINAPI FlushFileBuffers(HANDLE file);
BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info,
                                       DWORD info_size);
BOOL WINAPI CloseHandle(HANDLE handle);
DWORD WINAPI GetFileAttributesA(LPCSTR path);
DWORD WINAPI GetFileAttributesW(LPCWSTR path);
BOOL WINAPI CreateHardLinkA(LPCSTR new_name, LPCSTR existing_name, LPSECURITY_ATTRIBUTES security);
BOOL WINAPI DeleteFileA(LPCSTR path);
BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to);
BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags);
BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL WINAPI DeleteFileW(LPCWSTR path);
BOOL WINAPI GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information);
BOOL WINAPI CreateProcessA(LPCSTR application, LPSTR command_line, LPSECURITY_ATTRIBUTES process_security,
                           LPSECURITY_ATTRIBUTES thread_security, BOOL inherit_handles, DWORD creation_flags,
                           LPVOID environment, LPCSTR current_directory, STARTUPINFOA* startup_info,
                           PROCESS_INFORMATION* process_information);

#endif
