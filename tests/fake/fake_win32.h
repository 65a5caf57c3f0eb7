// A scripted stand-in for the Win32 calls the updater and the client library
// make, shared by both test suites: a small model of one machine's volumes,
// folders and files, with names resolved as Windows resolves them (relative
// to the current directory, ignoring case, "." and ".." and trailing dots and
// spaces), as strict as Windows where the programs depend on it (error codes,
// sharing modes, read-only and running programs, folder rights, hard links
// sharing one file, pending deletes, partial writes on a full disk, data and
// names that only a flush makes durable); a record of every call; and ways to
// break a run: a chosen call fails, another program acts as a call begins, or
// the process dies just before or just after a call.
// Failing calls set the last error; successful ones leave it alone, as most of Windows does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_win32.h"

// Windows error codes the fake reports.
namespace win_error {
constexpr DWORD kInvalidFunction = 1;
constexpr DWORD kFileNotFound = 2;
constexpr DWORD kPathNotFound = 3;
constexpr DWORD kAccessDenied = 5;
constexpr DWORD kInvalidHandle = 6;
constexpr DWORD kNotSameDevice = 17;
constexpr DWORD kNoMoreFiles = 18;
constexpr DWORD kWriteProtect = 19;
constexpr DWORD kBadLength = 24;
constexpr DWORD kReadFault = 30;
constexpr DWORD kSharingViolation = 32;
constexpr DWORD kFileExists = 80;
constexpr DWORD kInvalidParameter = 87;
constexpr DWORD kDiskFull = 112;
constexpr DWORD kInsufficientBuffer = 122;
constexpr DWORD kNegativeSeek = 131;
constexpr DWORD kInvalidName = 123;
constexpr DWORD kModNotFound = 126;
constexpr DWORD kProcNotFound = 127;
constexpr DWORD kAlreadyExists = 183;
constexpr DWORD kFilenameExcedRange = 206;
constexpr DWORD kDirectory = 267;
constexpr DWORD kMessageNotFound = 317;  // ERROR_MR_MID_NOT_FOUND
}  // namespace win_error

// One file on disk; every name linked to it shares it, attributes included.
struct FakeFile {
    // Its index on its volume, the same under every name (GetFileInformationByHandle).
    std::uint64_t index = next_index();
    static std::uint64_t next_index() {
        static std::uint64_t last = 0x10000;
        return ++last;
    }
    std::string data;
    bool read_only = false;
    bool running = false;  // loaded as a process image: readable, never writable or deletable
    bool reparse_point = false;  // a symbolic link or junction to a file elsewhere
    bool durable = true;   // false once written and not flushed since
    std::string flushed;   // while not durable: the data at the last flush
    std::uint64_t bad_from = UINT64_MAX;  // a read reaching this offset fails (ERROR_READ_FAULT): a bad sector
    // Names deleted while others held the file open with delete sharing: until
    // the last of them lets go these stay, and cannot be opened or reused.
    std::vector<std::wstring> pending_names;
};

// A name in a folder: a file, or a folder with this user's rights in it.
struct FakeEntry {
    std::wstring path;               // as created; lookups ignore case
    std::shared_ptr<FakeFile> file;  // null for a folder
    bool can_create = true;          // a folder: files and folders may be made in it
    bool can_delete = true;          // ... and deleted or renamed away from it
    bool is_folder() const { return !file; }
};

// A file system, mounted at a drive, a share or a folder.
struct FakeVolume {
    std::uint64_t capacity = 1ULL << 40;
    bool read_only = false;     // write-protected: nothing is created, written, renamed or deleted
    bool hard_links = true;     // false: FAT and the like
    bool posix_delete = false;  // Windows 10 1809 on NTFS: a deleted name goes at once, even while held
};

struct FakeCall {
    std::string name;
    std::vector<std::string> args;  // strings as passed (UTF-8), numbers in decimal, pointers as NULL or PTR,
                                    // handles as the name they were opened by
};

// Thrown when the process dies at the chosen call and `crash_throws` is set.
struct FakeCrash {};

struct FakeStart {
    std::string data;  // the program's bytes when it started
    std::uint64_t at = 0;  // on the simulated clock (FakeWin32::now)
    std::wstring application;
    std::wstring command_line;
    std::wstring directory;
    bool command_line_null = true;
    bool directory_null = true;
    BOOL inherit_handles = 0;
    DWORD flags = 0;
    bool environment_null = true;
};

// Another process running on the machine, as a process snapshot lists it.
struct FakeProcess {
    DWORD id = 0;
    std::wstring image;    // the full path of its program (Win32 form, as QueryFullProcessImageNameW gives it)
    DWORD open_error = 0;  // OpenProcess fails with this, e.g. ERROR_ACCESS_DENIED (another user's, protected)
    bool ended = false;    // ended after the snapshot was taken: listed, but its identifier names nothing now
};

// What a started program does, on the simulated clock, in milliseconds after its start.
struct FakeProgram {
    std::optional<std::uint64_t> exits_after;  // ends with `status` then; never where unset
    DWORD status = 0;
    std::optional<std::uint64_t> acts_after;   // runs `act` then (before an exit due at the same moment),
    std::function<void()> act;                 // as that program: its calls are not this process's
};

// A program started by the process, as the script of its start has it.
struct FakeRunning {
    std::uint64_t started = 0;
    FakeProgram program;
    std::shared_ptr<FakeFile> image;  // loaded while it runs
    bool acted = false;
    bool ended = false;
    DWORD status = 259;  // STILL_ACTIVE until it ends
};

// A named kernel event (CreateEventA/OpenEventA): it lasts while a handle to it is open.
struct FakeEvent {
    bool manual_reset = false;
    bool signalled = false;
    int handles = 0;
};

struct FakeWin32 {
    FakeWin32();  // the installation folder, the current directory, exists; nothing else

    // The machine.
    std::wstring current_directory = L"C:\\Program Files\\Tarvex";  // the installation folder
    std::wstring module_path = L"C:\\Program Files\\Tarvex\\tarvex.exe";  // GetModuleFileNameW(NULL)
    bool xp_truncation = false;  // a too-long module path comes back without a NUL and error, as on Windows XP
    std::wstring temp_path = L"C:\\Temp\\";
    DWORD temp_path_error = 0;  // GetTempPathW fails with this when non-zero
    DWORD tick = 0x12345678;
    DWORD process_id = 0x1a2c;
    bool has_set_default_dll_directories = true;  // Windows 7 without its 2011 update has neither
    bool has_library_search_flags = true;         // LoadLibraryExA's LOAD_LIBRARY_SEARCH_* flags
    bool has_wintrust = true;                     // false: wintrust.dll will not load
    std::set<std::string> verify_cannot_open;     // files WinVerifyTrust finds locked when it opens them
    bool replace_breaks_off = false;              // a replace done in two steps fails after the first
    // The library may not depend on a current directory: it must pass full paths.
    bool full_paths_only = false;
    // Time, in milliseconds: it passes only while the process waits (Sleep, WaitFor...).
    std::uint64_t now = 0;
    // What each program the process starts does; unset, a started program is only recorded
    // (its process never ends and its file is not held as running).
    std::function<FakeProgram(const FakeStart&)> program;
    std::vector<FakeRunning> running;  // those started with a script, in order
    std::map<std::string, FakeEvent> events;  // by name
    bool console = true;      // the process has a console (FreeConsole lets go of it)
    int other_program = 0;    // > 0 while a started program acts: its calls are its own
    std::map<std::string, int> mutexes_held;  // named mutexes the process owns, by name
    // Other processes. A snapshot lists these after the idle process (0), System (4) and this process.
    std::vector<FakeProcess> processes;
    DWORD snapshot_error = 0;  // CreateToolhelp32Snapshot fails with this when non-zero
    // The system's message texts, as FormatMessageW finds them (Windows' own end in CR LF).
    std::map<DWORD, std::wstring> system_messages = {
        {2, L"The system cannot find the file specified.\r\n"},
        {5, L"Access is denied.\r\n"},
        {32, L"The process cannot access the file because it is being used by another process.\r\n"},
        {50, L"The request is not supported.\r\n"},
        {112, L"There is not enough space on the disk.\r\n"},
    };
    // Message tables of loaded modules (a DLL's own codes), by module handle.
    std::map<const void*, std::map<DWORD, std::wstring>> module_messages;

    // Names by their folded full path (see key_of); a folder's names lie below it.
    std::map<std::wstring, FakeEntry> entries;
    // Volumes by the folded path they are mounted at; a drive or share not named here is one of its own.
    std::map<std::wstring, FakeVolume> volumes;

    // Breaking a run: `fail` makes the n-th call (counting from 1) of a function
    // fail with that error and no effect; `crash_at` ends the process at the
    // n-th call (from 1), before it takes effect or just after. Then, with
    // `crash_throws`, FakeCrash is thrown out of the call; without it, that
    // call (when before) and every later one return failure and do nothing,
    // as for a process killed there: no code of its own runs on to clean up.
    struct Failure {
        std::string function;
        int occurrence;
        DWORD error;
        std::string first_arg;  // when set, only calls with this first argument count
    };
    std::vector<Failure> fail;
    int crash_at = 0;
    bool crash_after = false;
    bool crash_throws = true;
    bool dead = false;
    // Run as each call begins, before it has any effect: what other programs do at that moment.
    std::function<void(const FakeCall&)> on_call;
    // Called at each error box, while it is shown.
    std::function<void()> on_box;

    // What the run did.
    std::vector<FakeCall> calls;
    int counted_calls = 0;                 // crash points passed
    std::vector<FakeStart> started;        // each program started
    std::vector<unsigned char> startup_info;  // bytes of the STARTUPINFO given to the last CreateProcess
    std::vector<unsigned char> process_info;  // bytes of its PROCESS_INFORMATION before the call
    std::vector<std::string> flushed;      // names flushed, in order, as passed
    std::vector<std::string> hard_links_made;
    bool user32_loaded = false;
    std::vector<std::string> libraries_loaded;   // each DLL loaded, by the name it was loaded under
    std::vector<std::string> verified;           // each file given to WinVerifyTrust
    std::vector<std::string> verify_problems;    // checks made the wrong way (open or unflushed file, UI, network)
    int open_trust_states = 0;
    DWORD last_error = 0;

    // Open handles: the process's own, and those other programs hold (`ours` false).
    struct Handle {
        enum Kind { File, Mutex, Search, Process, Thread, Snapshot, Event } kind = File;
        bool ours = true;
        std::string name;    // as opened, for the record
        std::wstring key;    // File: the name it refers to now
        std::shared_ptr<FakeFile> file;
        DWORD access = 0;
        DWORD share = 0;
        unsigned long long position = 0;
        bool delete_on_close = false;
        std::vector<std::wstring> found;  // Search: names still to report
        std::vector<FakeProcess> listed;  // Snapshot: the processes as taken
        std::size_t next = 0;             // Snapshot: the next one Process32NextW reports
        std::wstring image;               // Process (OpenProcess): its program's full path
        std::size_t program = 0;          // Process (CreateProcess): 1 + its index in `running`, 0 unscripted
        std::string object;               // Event, Mutex: the object's name
    };
    std::map<HANDLE, Handle> handles;
    int mutex_owners = 0;
    int open_mutexes = 0;

    // --- Named objects of other programs (fake_events.cpp) ---
    // An event another program created and holds open (a watching updater's), by its name; names are
    // case-sensitive, as Windows' object names are. `set` counts SetEvent calls made on it.
    struct Event {
        bool manual_reset = false;
        bool signaled = false;
        int set = 0;
    };
    std::map<std::string, Event> events;
    // A named mutex another process owns now: let go after `held_ms` of waiting (INFINITE: not within
    // any bounded wait), or `abandoned` (its owner ended holding it: the next wait takes it, so told).
    struct OtherOwner {
        DWORD held_ms = 0xffffffffu;
        bool abandoned = false;
    };
    std::map<std::string, OtherOwner> mutexes_held;

    // Changes to names since their volume's log was last flushed (by a flush of
    // any file there, or a write-through rename): a power cut undoes them, newest
    // first. Each holds the key and what the name was before.
    struct NameChange {
        std::wstring volume;
        std::wstring key;
        std::optional<FakeEntry> before;
    };
    std::vector<NameChange> unflushed_names;

    // Setting up: names may be relative to the current directory, in any case.
    FakeEntry& add_folder(const std::wstring& path);  // with any folders above it
    FakeFile& add_file(const std::wstring& path, const std::string& data);  // durable; its folder must exist
    FakeFile& add_file(const std::string& path, const std::string& data);
    FakeEntry& folder(const std::wstring& path);      // an existing folder, for its rights
    FakeVolume& add_volume(const std::wstring& path);  // mounted at this folder (made if missing)
    FakeVolume& volume(const std::wstring& path);      // the volume holding this path
    void set_free_space(const std::wstring& path, std::uint64_t bytes);  // on the volume holding it
    HANDLE hold_open(const std::wstring& path, DWORD access, DWORD share);  // by another program
    HANDLE hold_open(const std::string& path, DWORD access, DWORD share);

    // Looking.
    std::shared_ptr<FakeFile> file(const std::wstring& name) const;
    std::shared_ptr<FakeFile> file(const std::string& name) const;
    bool exists(const std::string& name) const { return file(name) != nullptr; }
    bool exists(const std::wstring& name) const { return file(name) != nullptr; }
    const std::string* data_of(const std::string& name) const;
    const std::string* data_of(const std::wstring& name) const;
    std::vector<std::wstring> names_in(const std::wstring& folder) const;  // sorted, as created
    std::size_t our_open_handles() const;
    // Whether another program could open the file now with this access and sharing.
    bool could_open(const std::wstring& path, DWORD access, DWORD share) const;

    // The process ended: by a kill every handle it held closes (a pending
    // delete happens); by a power cut every handle goes, and so do unflushed
    // data (a file keeps its size; what was never flushed reads as zeros) and
    // the names changed since their volume's last flush.
    void kill();
    void power_cut();
    // Another program lets go of a file it held open, or of one handle, or of everything.
    void release(const std::string& name);
    void release(HANDLE handle);
    void release_all();
    // A new run on the same machine: the record of the last one is cleared.
    void next_run();
    // Time passes to `until`: started programs act and end as their scripts say.
    void run_programs(std::uint64_t until);
    // The process is gone (killed): the programs it started go on to the end of their scripts.
    void finish_programs();
};

// The one fake the Win32 functions act on; tests reset it per case.
FakeWin32& fake();

// UTF-8 form of a wide name, as the record shows names, and back.
std::string narrow(const std::wstring& wide);
std::wstring widen(const std::string& utf8);
