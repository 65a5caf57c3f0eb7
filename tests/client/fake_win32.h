// A scripted stand-in for the Win32 calls the library makes: a small model of
// one volume's files and folders, of open handles with their access and
// sharing, of the disk's free space and of what a flush makes durable, which
// each call consults and changes the way Windows documents, plus a record of
// every call. Failing calls set the last error; successful ones leave it alone.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host_win32.h"

struct FakeEntry {
    std::wstring path;       // as created (lookups ignore ASCII case, as Windows does)
    bool directory = false;
    bool read_only = false;
    std::string content;     // what reads see
    std::string durable;     // what a power cut leaves: the content at the last flush
    int flushes = 0;
};

struct FakeHandle {
    enum Kind { File, Search, Process, Thread } kind = File;
    bool ours = true;        // opened by the process under test (closed when it dies)
    std::wstring key;        // File: the entry it refers to
    DWORD access = 0;
    DWORD share = 0;
    std::size_t position = 0;
    std::vector<std::wstring> pending;  // Search: names still to report
};

struct FakeCall {
    std::string name;
    std::vector<std::string> args;  // strings as passed (non-ASCII as \u{hex}), numbers in decimal, pointers as NULL/PTR
};

struct FakeStart {
    std::wstring application;
    std::wstring command_line;
    std::wstring directory;  // empty for NULL
    bool command_line_null = true;
    bool directory_null = true;
    BOOL inherit_handles = 0;
    DWORD flags = 0;
    bool environment_null = true;
    std::vector<unsigned char> startup_info;  // bytes of the STARTUPINFOW handed over
    std::vector<unsigned char> process_info;  // bytes of the PROCESS_INFORMATION before the call
};

struct FakeWin32 {
    // Scripted answers.
    std::wstring temp_path = L"C:\\Temp\\";
    DWORD temp_path_error = 0;    // GetTempPathW fails with this when non-zero
    std::wstring module_path = L"C:\\Program Files\\Tarvex\\tarvex.exe";
    DWORD module_path_error = 0;  // GetModuleFileNameW fails with this when non-zero
    bool xp_truncation = false;   // a too-long module path comes back without a NUL and error, as on Windows XP
    DWORD tick = 0x12345678;
    DWORD process_id = 0x1a2c;
    std::uint64_t disk_free = UINT64_MAX;
    std::map<std::wstring, std::size_t> read_fails_at;  // source key -> offset a read cannot get past (ERROR_READ_FAULT)
    DWORD flush_error = 0;        // FlushFileBuffers fails with this when non-zero
    DWORD start_error = 0;        // CreateProcessW fails with this when non-zero
    std::vector<std::wstring> locked_folders;  // folder keys where nothing may be created, renamed or deleted

    // Runs as each call begins, before it has any effect: what other
    // processes do at that moment (create the folder, open a file, ...).
    std::function<void(const FakeCall&)> on_call;

    // The process under test stops at its call with this index (0-based):
    // that call and all after it have no effect.
    long kill_at = -1;
    bool dead = false;

    // The machine.
    std::map<std::wstring, FakeEntry> entries;  // key: folded full path, no trailing backslash
    std::map<std::uintptr_t, FakeHandle> handles;
    std::uintptr_t next_handle = 0x100;
    DWORD last_error = 0;

    // What the run did.
    std::vector<FakeCall> calls;
    std::vector<FakeStart> started;

    // Setting up.
    FakeEntry& add_folder(const std::wstring& path);
    FakeEntry& add_file(const std::wstring& path, const std::string& content);  // durable too
    HANDLE hold_open(const std::wstring& path, DWORD access, DWORD share);     // by another process

    // Looking.
    const FakeEntry* find(const std::wstring& path) const;
    std::vector<std::wstring> names_in(const std::wstring& folder) const;  // sorted, as created
    std::size_t our_open_handles() const;

    // The process under test ends: Windows closes what it left open.
    void process_exits();
    // Power is lost: every handle goes, each file keeps only what was flushed.
    void power_cut();
};

// The one fake the Win32 functions act on; each test starts it afresh.
FakeWin32& fake();

std::wstring fold(const std::wstring& path);
std::string narrow(const std::wstring& text);
