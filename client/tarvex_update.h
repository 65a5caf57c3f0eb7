// Tarvex's half of its self-update: stage the new tarvex.exe where updater.exe
// looks for it, then start updater.exe and exit.
//
//     if (!tarvex_update::can_update()) ...;  // say why, and do not download
//     tarvex_update::Result r = tarvex_update::stage_file(L"C:\\...\\downloaded.exe");
//     if (r) r = tarvex_update::start_updater();
//     if (r) return 0;  // leave main() now: the updater waits one second, then replaces tarvex.exe
//
// and at the next start, pending_update() tells whether that went through.
//
// Or the whole of it, from the publisher's feed to the updater:
//
//     tarvex_update::UpdateCheck check = tarvex_update::check_for_update(L"https://example.com/tarvex/stable.txt");
//     if (check.offer == tarvex_update::Offer::Available && tarvex_update::can_update()) {
//         tarvex_update::Download d = tarvex_update::download_update(check.release, show_progress, &window);
//         if (d && tarvex_update::start_updater()) return 0;  // leave main() now
//         log(tarvex_update::message(d).c_str());
//     }
//
// Windows only at run time; the library needs nothing but kernel32.dll and
// throws no exceptions; it runs on Windows 7 and later. Paths are wide
// strings throughout. This header needs C++17 or later (MSVC: /std:c++17;
// the CMake target TarvexUpdate::client asks for it itself).
//
// The main program must be the installed tarvex.exe: the updater replaces
// and starts tarvex.exe in its own folder, whatever the program that started
// it is called. A program under another name (myapp.exe) would get a new
// tarvex.exe beside it and stay old itself, so start_updater() refuses to
// start the updater from it and can_update() says so (NotInstalledProgram).
//
// The handover: once start_updater() has succeeded the program must have
// ended within one second; the updater waits that long and then finds
// tarvex.exe still in use. Every other process running the installed
// tarvex.exe (a second window, another session of the same user) must have
// ended too, or the swap fails with a box and the old program stays:
// other_instances() tells whether there are any, so the program can ask the
// user to close them first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarvex_update {

// The step that failed; Step::None when nothing did.
enum class Step : std::uint8_t {
    None,
    TempPath,    // GetTempPathW failed, or its path is longer than the updater accepts (242 characters)
    Folder,      // %TEMP%\Tarvex\ is missing and could not be created, or is a file
    Create,      // no temporary file could be created in %TEMP%\Tarvex\ (error of the last attempt)
    SourceOpen,  // stage_file: the new program could not be opened
    SourceRead,  // stage_file: reading the new program failed
    Write,       // writing the temporary file failed, e.g. ERROR_DISK_FULL
    Flush,       // FlushFileBuffers on the temporary file failed
    Close,       // closing the temporary file failed
    Rename,      // MoveFileExW onto the staging path failed, e.g. ERROR_SHARING_VIOLATION while the updater reads it
    NotStarted,  // write or commit on a Stager that holds no staging (never begun, or already finished)
    ModulePath,  // GetModuleFileNameW failed or was truncated, or updater.exe's path would not fit MAX_PATH
    NotInstalledProgram,  // start_updater: this program is not named tarvex.exe, which is all the updater
                          // replaces; error is ERROR_NOT_SUPPORTED (50)
    Start,       // CreateProcessW of updater.exe failed
    Discard,     // discard_staged: the staged program could not be deleted (held open, read-only)
    Record,      // confirm_update/reject_update: the record of the last update (tarvex.exe.upd beside
                 // this program) could not be read or written (held, disk full, a folder this user
                 // cannot write)
    NotOnProbation,  // reject_update: this program is not on probation (no update on probation, or it was
                     // confirmed or rolled back already), so there is nothing to go back to; error is
                     // ERROR_NOT_FOUND (1168)
};

// What a call did: `step` is Step::None on success; otherwise `error` holds
// the Windows error code of the failing step (never 0).
struct Result {
    Step step = Step::None;
    std::uint32_t error = 0;
    explicit operator bool() const { return step == Step::None; }
};

// Length limit of the temporary directory path: the updater treats a longer
// one as "nothing staged", and the staging path then still fits MAX_PATH.
constexpr std::size_t kMaxTempPathLength = 242;

// Stages the program from memory, as it is downloaded: begin(), write() each
// chunk, commit(). The data goes to a fresh temporary file in the folder
// %TEMP%\Tarvex (created when missing), which commit() flushes, closes and renames over
// %TEMP%\Tarvex\tarvex.exe in one step, so the updater sees the previous staged
// file or the whole new one, never a part. Any failure removes the temporary
// file and leaves the previous staged file (or none) as it was; later calls
// return the same failure until the next begin(). Destroying a Stager that
// was not committed does the same as abort(). Not for use from two threads at once.
class Stager {
public:
    Stager() = default;
    ~Stager();
    Stager(const Stager&) = delete;
    Stager& operator=(const Stager&) = delete;

    // Creates the temporary file. Before that it removes temporary files that
    // an earlier staging, killed before it could clean up, left in the folder
    // (ones another staging still has open are left alone). A staging already
    // under way in this object is aborted first.
    Result begin();
    // Appends `size` bytes.
    Result write(const void* data, std::size_t size);
    // Flushes, closes and renames the temporary file onto the staging path.
    // On success the object holds no staging any more.
    Result commit();
    // Closes and removes the temporary file, if any. The staging path is untouched.
    void abort();

private:
    Result open_temporary();
    void fail(Step step, std::uint32_t error);
    void* file_ = nullptr;  // the temporary file's handle while a staging is under way
    Result failure_{Step::NotStarted, 6};  // what write() and commit() return meanwhile (6: ERROR_INVALID_HANDLE)
    wchar_t temporary_[260] = {};
    wchar_t staged_[260] = {};
};

// Stages a copy of the file at `source` (a full path) the way Stager does.
// The source is only read; it may be anywhere, on any volume.
Result stage_file(const wchar_t* source);

// Starts updater.exe from this process's own folder (the folder of
// GetModuleFileNameW(NULL)), with that folder as its current directory, without
// a console window and without inheriting any handle. Success means the
// updater is running: end the program now. The updater waits one second and
// then replaces tarvex.exe; a program still running then (or another copy of
// tarvex.exe, see other_instances()) makes the swap fail with a box.
// Refuses (Step::NotInstalledProgram) where this program is not tarvex.exe.
Result start_updater();

// Will it go through: asked before downloading. Whether this installation
// can be updated at all, and if not, why: the first blocker found, checked in
// the order they are listed here. None of them passes by trying again; tell
// the user, and do not download. Costs a few file-system calls and leaves
// nothing behind.
enum class Blocker : std::uint8_t {
    None,              // it can: the program is tarvex.exe, updater.exe is beside it, its folder is writable,
                       // %TEMP% is usable
    ModulePath,        // this program's own path could not be read, or the files the updater makes beside
                       // it ("tarvex.exe.new", 14 characters) would not fit MAX_PATH: install it in a
                       // shorter folder
    NotInstalledProgram,  // this program is not named tarvex.exe (compared as Windows compares file names):
                          // the updater would install a tarvex.exe beside it and leave it old; install it as
                          // tarvex.exe (error: ERROR_NOT_SUPPORTED)
    NoUpdater,         // no updater.exe (a file) in this program's folder: the installation is incomplete;
                       // reinstall
    FolderNotWritable, // this user cannot create, or cannot delete, a file in this program's folder (a
                       // per-machine installation under Program Files run without administrator rights,
                       // a read-only volume): update as administrator, or with the installer
    NoTempFolder,      // GetTempPathW gives no folder, one longer than kMaxTempPathLength, or one that does
                       // not exist, or %TEMP%\Tarvex is this program's own folder: the new program has
                       // nowhere to be staged; set TEMP to a short, existing folder
    ProgramNotReplaceable,  // tarvex.exe in this program's folder is read-only, a link to a file elsewhere,
                            // or not this user's to delete: the updater would refuse it on every run
};

struct Readiness {
    Blocker blocker = Blocker::None;
    std::uint32_t error = 0;  // the Windows error code behind the blocker (never 0 when there is one)
    explicit operator bool() const { return blocker == Blocker::None; }
};

// The folder is tried with a hidden file named "~" + eight hex digits + ".tvp",
// opened to be deleted on close: it is gone when the call returns, and even
// when the process is killed during it.
Readiness can_update();

// Did it go through: asked at the next start. A staged program still waiting
// means the last update did not go through; this says whether the updater's
// own rules refuse it or the cause was passing. It applies the very rules
// the updater applies (src/common/update_rules.h), to the staged program as
// it is now, then, where they would take it, what can_update() asks of the
// installation; it changes nothing.
enum class Pending : std::uint8_t {
    None,         // nothing is staged (or a folder stands where it would be, or %TEMP% is unusable): the last
                  // update, if any, went through
    Retry,        // the updater would take it; what stopped it passed or may pass (this program was still
                  // running, a file was held, the disk was full): start_updater() again when exiting
    NotWhole,     // refused: not a whole Windows program (cut short, or no program): download it again
                  // (stage_file replaces it) or discard_staged()
    OtherSigner,  // refused: this installation is signed and the staged program is not signed by a key it
                  // accepts (its own signer's, or one its TARVEX_UPDATE_KEYS list names): tell the user,
                  // discard_staged(), and do not install it by other means
    Older,        // refused: this installation is signed and has a version, and the staged program is older
                  // or has no version: download the current release again
    Unreadable,   // the staged program or this program could not be read now (held open without read
                  // sharing, an I/O error, a signature that cannot be checked now): ask again later
    Blocked,      // the updater would take it, but this installation stands in its way on every run
                  // (no updater.exe, this program is not tarvex.exe, a folder this user cannot write,
                  // tarvex.exe read-only, a link, not this user's to replace, or %TEMP%\Tarvex is this
                  // program's own folder): `blocker` says which, as can_update() would; tell the user
    RolledBack,   // refused: it is the very version that failed its first start here and was rolled back
                  // (last_update()); only a newer release is installed: wait for the publisher's fix
};

struct PendingUpdate {
    Pending state = Pending::None;
    std::uint32_t error = 0;  // the Windows error code when state is Unreadable or Blocked (never 0 then)
    Blocker blocker = Blocker::None;  // when Blocked: what stands in the way
};

// Opens the staged program for reading only, shared every way, so an updater
// running meanwhile is not disturbed. For a signed installation it verifies
// the staged program's signature (wintrust.dll and crypt32.dll are loaded from
// the system folder for that, and only then). Uses about 140 KiB of stack.
PendingUpdate pending_update();

// Is another copy running: asked before start_updater(). The updater cannot
// replace tarvex.exe while any process runs it, so every other copy of the
// installed tarvex.exe (the one in this program's folder) must be closed
// first. Looks at the processes running at the moment of the call (Toolhelp
// snapshot) whose program is named tarvex.exe; this process itself does not
// count. Each is matched by the full path of its program as Windows reports
// it (QueryFullProcessImageNameW), ignoring case as Windows does, and where
// the path is spelt otherwise (a short 8.3 name, a \\?\ prefix, a substituted
// drive, another hard link) by the file itself: its volume and file index.
enum class Instances : std::uint8_t {
    None,     // no other process runs the installed tarvex.exe
    Running,  // another process runs it (`process_id` names the first found): ask the user to close it
    Unknown,  // a process running a tarvex.exe could not be asked which one (another user's, a protected
              // one), or the list of processes could not be taken: `error` says why; this is not "none"
};

struct OtherInstances {
    Instances state = Instances::None;
    std::uint32_t error = 0;       // the Windows error code when state is Unknown (never 0 then)
    std::uint32_t process_id = 0;  // when Running: the first such process found
};

OtherInstances other_instances();

// A short English sentence for the user or a log, with Windows' own text for the error where
// there is one; always NUL-terminated, cut at the end if it would not fit.
struct Message {
    wchar_t text[512];
    const wchar_t* c_str() const { return text; }
};

// What an answer means, in one or two sentences, followed by Windows' own
// text for its error code in the user's language ("Windows error 112: There is
// not enough space on the disk.") or the number alone where Windows has no
// text for it (or it would not fit whole); one line, no line breaks.
// Allocates nothing; safe to call from any thread.
Message message(const Result& result);
Message message(const Readiness& readiness);
Message message(const PendingUpdate& pending);
Message message(const OtherInstances& instances);

// Removes the staged program, e.g. after pending_update() said it is refused,
// so the updater does not show its boxes for it again, and what a download left
// beside it (its part file tarvex.prt and record tarvex.rec in %TEMP%\Tarvex),
// so the next download_update() starts from zero. Succeeds when nothing is
// there; fails with Step::Discard (the first failure's error) while another
// program holds one of them (an updater installing the staged program, a
// download still running), or where one is read-only; the others are removed
// all the same.
Result discard_staged();

// ---------------------------------------------------------------------------------------------------
// Finding and fetching releases.
//
// The publisher serves a feed for each channel: UTF-8 text, one "key value" pair a line (the key,
// blanks, the value to the end of the line), blank lines and lines starting with '#' skipped, at
// most kMaxFeedSize bytes:
//
//     version 2.1.0.7                          the release's file version: four numbers 0..65535
//     url https://example.com/tarvex-2.1.0.7.exe   absolute https:// URL of the program (printable ASCII)
//     size 1834496                             its size in bytes
//     sha256 9f86d0...                         its SHA-256, 64 hex digits
//     rollout 10                               optional: the share of installations offered it, 0..100
//                                              (default 100)
//     required-below 2.0.0.0                   optional: installations older than this are offered it
//                                              whatever the rollout
//
// Unknown keys are ignored, so the format can grow; a required key missing, any key malformed or given
// twice makes the feed unusable. An installation's place in a rollout is a number 0..99 drawn from the
// SHA-256 of the computer's name, its volume's serial number, its program's full path (long form, case
// folded) and the release's version: the same on every run, another for each release, computed here
// and never sent anywhere.

constexpr std::size_t kMaxFeedSize = 16 * 1024;
constexpr std::size_t kMaxUrlLength = 2048;

// A release as its feed names it.
struct Release {
    std::uint64_t version = 0;  // the four numbers, the first in the highest 16 bits (as VS_FIXEDFILEINFO)
    char url[kMaxUrlLength + 1] = {};
    std::uint64_t size = 0;
    unsigned char sha256[32] = {};
    unsigned rollout = 100;
    std::uint64_t required_below = 0;  // 0: none
};

enum class FeedKey : std::uint8_t { None, Version, Url, Size, Sha256, Rollout, RequiredBelow };

enum class FeedFault : std::uint8_t {
    None,
    TooLarge,   // more than kMaxFeedSize bytes
    NotText,    // not UTF-8 text (a NUL byte, an invalid sequence)
    Missing,    // `key` is required and not there
    Malformed,  // `key`'s value is not what it must be
    Repeated,   // `key` is given twice
    NotHttps,   // `key` (the url) is not https:// and the call does not allow http://
};

struct FeedProblem {
    FeedFault fault = FeedFault::None;
    FeedKey key = FeedKey::None;
    std::uint32_t line = 0;  // 1-based, where the key was found (0 for Missing, TooLarge)
    explicit operator bool() const { return fault == FeedFault::None; }
};

// Reads the feed in the `size` bytes at `bytes` into `release`: a pure function, for checking a
// feed before it is published. `allow_http` accepts an http:// url (an intranet mirror).
FeedProblem parse_feed(const void* bytes, std::size_t size, bool allow_http, Release& release);

enum class Offer : std::uint8_t {
    UpToDate,       // the feed's release is not newer than this program
    NotOfferedYet,  // a newer release, but this installation is outside its rollout: ask again later
    Available,      // a newer release for this installation: `release` says what to download
    Failed,         // `failure` says what
    RolledBackHere, // the feed's release is the version that failed its first start here and was rolled
                    // back (last_update()): it is not offered again; a newer release will be
};

enum class CheckFailure : std::uint8_t {
    None,
    Url,         // the feed's URL cannot be used (not https:// unless allowed, or malformed): error is the
                 // Windows error
    Network,     // winhttp.dll could not be loaded, no connection, TLS, a timeout: error is the Windows
                 // error (ERROR_WINHTTP_*)
    HttpStatus,  // the server answered with another status than 200: error is the HTTP status
    Feed,        // the feed is unusable: `feed` says why
    OwnVersion,  // this program's own version resource could not be read: error is the Windows error
                 // (ERROR_RESOURCE_TYPE_NOT_FOUND when it has none)
};

struct UpdateCheck {
    Offer offer = Offer::Failed;
    CheckFailure failure = CheckFailure::None;
    std::uint32_t error = 0;
    FeedProblem feed;
    Release release;                    // what the feed names (all but Failed)
    std::uint64_t running_version = 0;  // this program's file version (all but Failed)
    explicit operator bool() const { return offer == Offer::Available; }
};

// Fetches the feed at `feed_url` (https://, or http:// where `allow_http`) with the system's proxy
// settings and tells whether its release is for this installation. Blocks for the fetch (30 s for
// each step, a minute for the feed's body at most); call it from a thread other than the user
// interface's, with about 80 KiB of stack to spare.
UpdateCheck check_for_update(const wchar_t* feed_url, bool allow_http = false);

// Called as the download goes, with the bytes there so far (those kept from an earlier call
// included) and the release's size; return false to cancel. First called once the server has
// answered, then after each block received: not while the proxy is found, the connection made or
// nothing arrives (each of those ends at its 30 s timeout), so a cancel waits for the next call.
typedef bool (*Progress)(void* context, std::uint64_t received, std::uint64_t total);

enum class Fetch : std::uint8_t {
    Staged,       // the release is staged: start_updater() as the program exits
    Cancelled,    // the progress callback said stop; what arrived is kept, the next call resumes
    Url,          // the release's URL cannot be used: error as for CheckFailure::Url
    Network,      // as CheckFailure::Network; what arrived is kept, the next call resumes
    HttpStatus,   // error is the HTTP status
    WrongSize,    // the server's file does not have the feed's size (error: 0); nothing kept
    WrongDigest,  // the file does not have the feed's SHA-256; nothing kept
    WrongVersion, // the file's own version is not the feed's (a new release every start); nothing kept
    NotWhole,     // the updater would refuse it: not a whole Windows program; nothing kept
    OtherSigner,  // the updater would refuse it: not signed by a key this installation accepts
    Older,        // the updater would refuse it: older than this installation, or without a version
    Unreadable,   // the download or this program could not be read now (error); the file is kept
    File,         // the download could not be written in the staging folder (error: disk full, ...);
                  // `step` says where (TempPath, Folder, Create, Write, Flush)
    Stage,        // the checked file could not be put at the staging path (`step`, error)
    RolledBack,   // the updater would refuse it: the version that was rolled back here; nothing kept
};

struct Download {
    Fetch outcome = Fetch::Network;
    Step step = Step::None;
    std::uint32_t error = 0;
    std::uint64_t resumed_at = 0;  // bytes kept from an earlier call and not fetched again (all of them
                                   // when it is staged already, checked again)
    explicit operator bool() const { return outcome == Fetch::Staged; }
};

// Downloads `release` into the staging folder (%TEMP%\Tarvex\tarvex.exe.part, beside it a small
// record of the server's validator), resuming what an earlier call left there when the server's file
// is unchanged (a Range request guarded by If-Range), from zero otherwise. The whole file must have
// the release's size and SHA-256; it is then judged by the updater's own rules against this
// installation (a whole program; for a signed installation its signer and version), its own file
// version must be the feed's, and only then is it renamed onto the staging path, whole, in one step. winhttp.dll is
// loaded from the system folder for the call. Blocks; not from the user interface's thread, and from
// one with about 160 KiB of stack to spare (as pending_update(), with the download's buffer). One call
// at a time: a second one meanwhile fails with Fetch::File, Step::Create, ERROR_SHARING_VIOLATION.
Download download_update(const Release& release, Progress progress, void* context, bool allow_http = false);

Message message(const UpdateCheck& check);
Message message(const Download& download);

// ---------------------------------------------------------------------------------------------------
// Probation: a release that cannot start rolls itself back.
//
// A release opts in with an RCDATA resource TARVEX_UPDATE_PROBATION holding the seconds to watch it,
// ASCII decimal 1..600 (CMake: tarvex_update_probation(<target> <seconds>)). The updater then keeps
// the program it replaces as tarvex.exe.old, starts the new one and watches it for those seconds:
//   - confirm_update() called: the probation ends, the previous program is removed;
//   - reject_update() called and the program exits, or it ends before confirming with an exit status
//     that has its top bit set (a crash, a DLL that would not load, an unhandled exception, a
//     fail-fast; not 0xC000013A, Ctrl+C or its console closed) or 3 (abort(), an uncaught C++
//     exception): the previous program is put back and started;
//   - it ends with any other status, or still runs when the time is up: nothing is rolled back; the
//     previous program stays until confirm_update() or the next update.
// A release without the resource is installed as ever, and last_update() then says None.

enum class LastUpdateState : std::uint8_t {
    None,        // no update on probation since the last update without one (or ever)
    Updated,     // from_version was replaced by to_version (this program) on probation; `confirmed`
                 // false: this is its first start, or it has not confirmed yet: check and confirm_update()
    RolledBack,  // to_version failed its first start (`rejected`, or `exit_status`) and was rolled back:
                 // this program is from_version again. Tell the user; the same version is not installed again
    Unknown,     // the record could not be read now (`error`): ask again later
};

struct LastUpdate {
    LastUpdateState state = LastUpdateState::None;
    std::uint64_t from_version = 0;  // file versions, as Release::version
    std::uint64_t to_version = 0;
    bool confirmed = false;          // Updated: confirm_update() was called
    bool rejected = false;           // RolledBack: by reject_update()
    std::uint32_t exit_status = 0;   // RolledBack, not rejected: the failed start's exit status
    std::uint32_t error = 0;         // Unknown: the Windows error
};

// What became of the last update on probation, read from the record beside this program (it stays
// until the next update). A record about another tarvex.exe than the one running (replaced by hand,
// a reinstall) is no record: None.
LastUpdate last_update();

// The new program says it is healthy: call it once it has started up and can do its work (its
// window shown, its data read). Ends the probation (a watching updater exits at once) and removes
// the previous program. Succeeds, doing nothing, where nothing is on probation, so every start may
// call it; also once the updater has found a failed start and begun to roll it back. Fails with
// Step::Record where the record cannot be written, or where another writer keeps it longer than 10 s
// (ERROR_TIMEOUT).
Result confirm_update();

// The new program says it cannot run (say, it cannot read the user's data in its new format): call
// it, then exit within a second. The previous program is put back and started: by the updater that
// watches, or, after the watch, by an updater this call starts. Fails with Step::NotOnProbation where
// nothing is on probation; Step::Record, Step::Start as their names say.
Result reject_update();

Message message(const LastUpdate& last);

}  // namespace tarvex_update
