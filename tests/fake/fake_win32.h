// A scripted stand-in for the Win32 calls the installer makes: a small model
// of the files it works on, as strict as Windows where the swap depends on it
// (error codes, sharing modes, read-only and running programs, hard links
// sharing one file, partial writes on a full disk, data that only a flush
// makes durable), a record of every call, and two ways to break a run: a
// chosen call fails, or the process dies just before or just after a call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "win32.h"

// Windows error codes the fake reports.
namespace win_error {
constexpr DWORD kInvalidFunction = 1;
constexpr DWORD kFileNotFound = 2;
constexpr DWORD kPathNotFound = 3;
constexpr DWORD kAccessDenied = 5;
constexpr DWORD kInvalidHandle = 6;
constexpr DWORD kNotSameDevice = 17;
constexpr DWORD kWriteProtect = 19;
constexpr DWORD kSharingViolation = 32;
constexpr DWORD kFileExists = 80;
constexpr DWORD kInvalidParameter = 87;
constexpr DWORD kDiskFull = 112;
constexpr DWORD kProcNotFound = 127;
constexpr DWORD kAlreadyExists = 183;
}  // namespace win_error

// One file on disk; every name linked to it shares it, attributes included.
struct FakeFile {
    std::string data;
    bool read_only = false;
    bool running = false;  // loaded as a process image: readable, never writable or deletable
    bool reparse_point = false;  // a symbolic link or junction to a file elsewhere
    bool durable = true;   // false once written and not flushed since
    // Deleted by name while others held it open with delete sharing: until the
    // last of them lets go the names stay, and cannot be opened or reused.
    std::vector<std::string> pending_names;
    // An open handle of another process (a scanner, the main program): its access and share modes.
    // One with no read, write or delete access (attributes only) restricts no one's sharing.
    bool held = false;
    DWORD held_access = 0;
    DWORD held_share = 0;
};

struct FakeCall {
    std::string name;
    std::vector<std::string> args;  // strings as passed, numbers in decimal, pointers as NULL or PTR
};

// Thrown when the process dies at the chosen call.
struct FakeCrash {};

struct FakeWin32 {
    // The machine.
    bool has_temp_path = true;
    std::wstring temp_path = L"C:\\Temp\\";
    bool has_set_default_dll_directories = true;  // Windows 7 without its 2011 update has neither
    bool has_library_search_flags = true;         // LoadLibraryExA's LOAD_LIBRARY_SEARCH_* flags
    bool has_wintrust = true;                     // false: wintrust.dll will not load
    std::set<std::string> verify_cannot_open;     // files WinVerifyTrust finds locked when it opens them
    bool hard_links = true;                       // false: FAT and the like
    bool folder_can_create = true;                // the installation folder's permissions
    bool folder_can_delete = true;
    bool posix_delete = false;                    // Windows 10 1809 on NTFS: a deleted name goes at once
    bool folder_read_only_volume = false;         // a write-protected volume
    unsigned long long folder_capacity = 1ULL << 40;  // size of the installation volume
    bool temp_on_folder_volume = false;
    bool replace_breaks_off = false;              // a replace done in two steps fails after the first

    // Files by name: bare names in the current directory (the installation
    // folder), full paths below the temporary directory.
    std::map<std::string, std::shared_ptr<FakeFile>> files;
    std::set<std::string> folders = {"C:\\Temp\\Tarvex"};

    // Breaking a run: `fail` makes the n-th call (counting from 1) of a function
    // fail with that error and no effect; `crash_at` ends the process at the
    // n-th counted call (from 1), before it takes effect or just after.
    struct Failure {
        std::string function;
        int occurrence;
        DWORD error;
        std::string first_arg;  // when set, only calls with this first argument count
    };
    std::vector<Failure> fail;
    int crash_at = 0;
    bool crash_after = false;
    // Called at each error box, while it is shown.
    std::function<void()> on_box;

    // What the run did.
    std::vector<FakeCall> calls;
    int counted_calls = 0;                 // crash points passed
    std::vector<std::string> started;      // data of each program started
    std::vector<std::string> flushed;      // names flushed, in order
    std::vector<std::string> hard_links_made;
    std::vector<unsigned char> startup_info;  // bytes of the STARTUPINFOA given to CreateProcessA
    std::vector<unsigned char> process_info;  // bytes of the PROCESS_INFORMATION before the call
    bool user32_loaded = false;
    std::vector<std::string> libraries_loaded;   // each DLL loaded, by the name it was loaded under
    std::vector<std::string> verified;           // each file given to WinVerifyTrust
    std::vector<std::string> verify_problems;    // checks made the wrong way (open or unflushed file, UI, network)
    int open_trust_states = 0;
    DWORD last_error = 0;

    // Open handles of this process; a kill closes them, a power cut loses them.
    struct Handle {
        std::string name;
        std::shared_ptr<FakeFile> file;  // null: the mutex or a module
        DWORD access = 0;
        DWORD share = 0;
        unsigned long long position = 0;
        bool delete_on_close = false;
    };
    std::map<HANDLE, Handle> handles;
    int mutex_owners = 0;
    int open_mutexes = 0;

    // Changes to names on the installation volume since its log was last
    // flushed (by a flush of any file there): a power cut undoes them, newest first.
    std::vector<std::pair<std::string, std::shared_ptr<FakeFile>>> unflushed_names;

    // The process ended: by a kill every handle closes (a pending delete
    // happens); by a power cut handles, unflushed data and the names changed
    // since the installation volume's last flush are lost.
    void kill();
    void power_cut();
    // Another program lets go of a file it held open.
    void release(const std::string& name);
    // A new run on the same machine: the record of the last one is cleared.
    void next_run();
    bool exists(const std::string& name) const { return files.count(name) != 0; }
    const std::string* data_of(const std::string& name) const;
};

// The one fake the Win32 functions act on; tests reset it per case.
FakeWin32& fake();

// UTF-8 form of a wide path, as the fake names files.
std::string narrow(const std::wstring& wide);
