/*
 * Simulates the Win32 calls a program under test makes, against one shared FakeWin32 `state` that
 * stands for the machine: volumes, named entries that point at shared FakeFile objects, open
 * handles, events, mutexes and Authenticode results. Each exported call first builds a Step, which
 * records it, numbers it and may end the process there; it then checks for an injected failure and
 * works on the state. Name changes go into a per-volume log that a flush commits and power_cut
 * undoes, and a delete of a file someone holds leaves its name pending until the last handle
 * closes. Tests drive the machine between runs with kill, power_cut, release and next_run.
 */
#include "fake_win32.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>

#include "fake_internal.h"
#include "programs.h"

namespace fake_detail {

using namespace win_error;

// The single machine every call reads and writes; fake() hands it to tests, so assigning a fresh
// FakeWin32 to it resets files, handles, events and records at once.
FakeWin32 state;

// The folder GetSystemDirectoryA reports, and the only prefix LoadLibraryExA accepts for a DLL
// named by its full path.
const char kSystemDirectory[] = "C:\\Windows\\system32";
// Only their addresses are used: each one's address serves as the HMODULE of one DLL, and
// GetProcAddress tells the modules apart by comparing those addresses.
int kernel32_module, user32_module, wintrust_module, crypt32_module;

std::string str(LPCSTR s) { return s ? std::string(s) : "NULL"; }
std::string text(LPCWSTR s) { return s ? narrow(s) : "NULL"; }
// Pointers are recorded only as PTR or NULL, so a call record never depends on where memory
// happened to be.
std::string ptr(const void* p) { return p ? "PTR" : "NULL"; }
std::string num(unsigned long long n) { return std::to_string(n); }
// A handle as the record shows it: the name of the file it is open on, or what it is.
std::string hname(HANDLE h) {
    auto it = state.handles.find(h);
    // Handles opened by name carry that name (for files, as the program passed it; for mutexes,
    // the mutex's name), so the record reads the same from run to run.
    if (it != state.handles.end() && !it->second.name.empty()) return it->second.name;
    // Unknown, closed and unnamed handles are told apart only as INVALID, NULL or PTR.
    return h == INVALID_HANDLE_VALUE ? "INVALID" : ptr(h);
}

// The process dies here: with FakeCrash thrown out of the call, or by doing nothing from now on.
void die() {
    // Set before any throw, so even when a test catches FakeCrash every later Step sees a dead
    // process and does nothing.
    state.dead = true;
    // With crash_throws off, die returns and each call sees step.dead() and returns its failure
    // value, as if the process had stopped mid-call.
    if (state.crash_throws) throw FakeCrash{};
}

// Order inside a call: record it, give it the next number, maybe die before the call has any
// effect, then let on_call look at the record.
Step::Step(const char* name, std::vector<std::string> args) {
    // Another program's calls get no record and no number, so crash_at and injected failures only
    // ever name calls of this process.
    if (state.dead || state.other_program) return;  // another program's calls are not this process's
    state.calls.push_back({name, std::move(args)});
    number_ = ++state.counted_calls;
    // Numbers count from 1 within a run: crash_at = 3 without crash_after kills the process as its
    // third call begins, before that call changes anything.
    if (state.crash_at == number_ && !state.crash_after) die();
    if (state.dead) return;
    // on_call sees the record just pushed, so a test can act at the exact moment a given call
    // starts; it is skipped once the process is dead.
    if (state.on_call) state.on_call(state.calls.back());
}

// noexcept(false) lets die() throw FakeCrash out of the destructor, after the call's effects, for
// crash_after; the uncaught_exceptions check keeps it from throwing while another exception
// unwinds, which would end the test binary.
Step::~Step() noexcept(false) {
    if (number_ != 0 && state.crash_at == number_ && state.crash_after && std::uncaught_exceptions() == 0) die();
}

// Reads the newest call record, so it must run after that call's Step. Each Failure matches by
// function name and, if given, the first recorded argument; occurrence counts down on every match,
// so occurrence 2 fails the second matching call. Failures later in the list are not counted down
// for a call an earlier one fails.
bool injected_failure() {
    // Another program's calls add no record, so calls.back() would be one of this process's calls;
    // returning false keeps failures aimed at this process.
    if (state.other_program) return false;
    const FakeCall& call = state.calls.back();
    for (FakeWin32::Failure& failure : state.fail) {
        if (failure.function != call.name) continue;
        if (!failure.first_arg.empty() && (call.args.empty() || call.args[0] != failure.first_arg)) continue;
        if (--failure.occurrence == 0) {
            state.last_error = failure.error;
            return true;
        }
    }
    return false;
}

// Callers that return something other than BOOL pair it with the comma operator, as in `return
// fail(e), nullptr;`, so the error is set and the right type is returned.
BOOL fail(DWORD error) {
    state.last_error = error;
    return FALSE;
}

HANDLE fail_handle(DWORD error) {
    state.last_error = error;
    return INVALID_HANDLE_VALUE;
}

// Null where the key has no entry or its entry holds no file.
std::shared_ptr<FakeFile> find(const std::wstring& key) {
    FakeEntry* e = entry(key);
    return e ? e->file : nullptr;
}

// By a name as a program passes it, for the signature checks.
std::shared_ptr<FakeFile> find(const std::string& name) { return find(resolve(name).key); }

// The entry's state before this change, or its absence, goes into the volume's log first, so
// power_cut can put it back if no flush commits the change.
void set_entry(const std::wstring& key, FakeEntry e) {
    FakeEntry* before = entry(key);
    // Logged by volume, so a flush on one volume commits only changes on that volume.
    state.unflushed_names.push_back({volume_key(key), key, before ? std::optional<FakeEntry>(*before) : std::nullopt});
    state.entries[key] = std::move(e);
}

// Erasing a name that is not there logs nothing, so power_cut has nothing to restore for it.
void erase_entry(const std::wstring& key) {
    FakeEntry* before = entry(key);
    if (!before) return;
    state.unflushed_names.push_back({volume_key(key), key, *before});
    state.entries.erase(key);
}

// A flush of any file on a volume commits its log: the name changes made there so far stay.
void commit_names(const std::wstring& volume) {
    // Drops this volume's log entries only; entries for other volumes still roll back on a power
    // cut.
    auto& log = state.unflushed_names;
    log.erase(std::remove_if(log.begin(), log.end(), [&](const FakeWin32::NameChange& c) { return c.volume == volume; }),
              log.end());
}

// Declared here because finish_pending_delete needs it before its definition below.
bool opened_elsewhere(const std::shared_ptr<FakeFile>& file);

// Whether this name of the file was deleted while others held it: that name
// can no longer be opened or reused; the file's other names are not affected.
bool pending(const std::wstring& key, const FakeFile& file) {
    // Pending names are per name, not per file: a file with two hard links can have one pending
    // and the other still openable.
    return std::find(file.pending_names.begin(), file.pending_names.end(), key) != file.pending_names.end();
}

// A pending delete happens once nobody holds the file any more.
void finish_pending_delete(const std::shared_ptr<FakeFile>& file) {
    // Nothing happens while any handle, this process's or another program's, is still open on the
    // file.
    if (file->pending_names.empty() || opened_elsewhere(file)) return;
    for (const std::wstring& key : file->pending_names) {
        // A pending name is erased only where it still points at this file, so a name that now
        // belongs to another file is left alone.
        if (find(key) == file) erase_entry(key);
    }
    file->pending_names.clear();
}

// Returns 0 to allow, else the error: a read-only volume gives kWriteProtect before any folder
// rule; a folder entry that forbids creating (create true) or deleting (create false) gives
// kAccessDenied. A parent with no entry of its own allows both.
DWORD folder_refuses(const std::wstring& key, bool create) {
    if (state.volumes[volume_key(key)].read_only) return kWriteProtect;
    const FakeEntry* folder = entry(parent_of(key));
    if (folder && (create ? !folder->can_create : !folder->can_delete)) return kAccessDenied;
    return 0;
}

// Both the generic right and the specific data rights count, so an open for FILE_EXECUTE only
// still counts as reading for sharing and ReadFile.
bool reads(DWORD access) { return access & (GENERIC_READ | 0x1 /* FILE_READ_DATA */ | 0x20 /* FILE_EXECUTE */); }
bool writes(DWORD access) { return access & (GENERIC_WRITE | FILE_WRITE_DATA | 0x4 /* FILE_APPEND_DATA */); }
bool deletes(DWORD access) { return access & DELETE; }

// Symmetric: each side's reading, writing and deleting must be allowed by the other side's share
// mode. Example: an open for GENERIC_READ sharing only READ, against a holder with GENERIC_WRITE
// sharing READ|WRITE, conflicts, because the holder writes and the new open does not share
// writing.
bool conflict(DWORD access, DWORD share, DWORD other_access, DWORD other_share) {
    // Windows checks and records sharing only for opens that read, write or delete.
    auto shares_data = [](DWORD a) { return reads(a) || writes(a) || deletes(a); };
    // So an open that asks only for attributes (FILE_READ_ATTRIBUTES) never conflicts and is never
    // refused for sharing.
    if (!shares_data(access) || !shares_data(other_access)) return false;
    return (reads(access) && !(other_share & FILE_SHARE_READ)) ||
           (writes(access) && !(other_share & FILE_SHARE_WRITE)) ||
           (deletes(access) && !(other_share & FILE_SHARE_DELETE)) ||
           (reads(other_access) && !(share & FILE_SHARE_READ)) ||
           (writes(other_access) && !(share & FILE_SHARE_WRITE)) ||
           (deletes(other_access) && !(share & FILE_SHARE_DELETE));
}

// A running program counts as one more holder. Example: an open for DELETE sharing READ|DELETE
// passes, but one for GENERIC_WRITE fails, since the image shares no writing.
bool sharing_violation(const std::shared_ptr<FakeFile>& file, DWORD access, DWORD share) {
    // The loader maps a running program as an image shared for reading and deleting only.
    if (file->running && conflict(access, share, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE)) return true;
    // Every open handle on the file counts, whichever process holds it.
    for (const auto& [handle, open] : state.handles) {
        if (open.file == file && conflict(access, share, open.access, open.share)) return true;
    }
    return false;
}

// Held by any handle, this process's or another program's (even one that only reads attributes).
bool opened_elsewhere(const std::shared_ptr<FakeFile>& file) {
    for (const auto& [handle, open] : state.handles) {
        if (open.file == file) return true;
    }
    return false;
}

// Bytes in use on a volume: every file with a name there, and those deleted but still held open.
unsigned long long used_on(const std::wstring& volume) {
    // Each file is counted once, even with several hard links on the volume or when it is both
    // named and held open.
    std::set<const FakeFile*> counted;
    unsigned long long used = 0;
    auto count = [&](const std::wstring& key, const std::shared_ptr<FakeFile>& file) {
        if (file && volume_key(key) == volume && counted.insert(file.get()).second) used += file->data.size();
    };
    for (const auto& [key, e] : state.entries) count(key, e.file);
    // Handles count files whose names are gone but that are still held, so their bytes stay in use
    // until the last close.
    for (const auto& [handle, open] : state.handles) count(open.key, open.file);
    return used;
}

// Clamped at zero, so a volume shrunk below what it holds reports no free space rather than
// wrapping.
unsigned long long free_on(const std::wstring& volume) {
    const unsigned long long used = used_on(volume), capacity = state.volumes[volume].capacity;
    return capacity > used ? capacity - used : 0;
}

// Data about to change: what was last flushed is kept for a power cut.
void about_to_change(FakeFile& file) {
    // Only the first change after a flush takes a copy. Example: flushed "abc", then two writes
    // make "abcdefgh"; flushed stays "abc", and a power cut leaves "abc" followed by five zero
    // bytes.
    if (!file.durable) return;
    file.flushed = file.data;
    file.durable = false;
}

// Handle values start at 0x104 and grow by 4; the counter is static, so resetting the state does
// not reuse values and a stale handle from an earlier test never names a new object.
HANDLE new_handle(FakeWin32::Handle handle) {
    static std::intptr_t next = 0x100;
    // A handle made while another program acts belongs to that program, so this process cannot
    // close it and release() can.
    if (state.other_program) handle.ours = false;
    HANDLE h = reinterpret_cast<HANDLE>(next += 4);
    state.handles[h] = std::move(handle);
    return h;
}

// Null both for unknown handles and for handles of other kinds (events, mutexes, searches), so
// every file call refuses them with kInvalidHandle.
FakeWin32::Handle* file_handle(HANDLE h) {
    auto it = state.handles.find(h);
    return it == state.handles.end() || it->second.kind != FakeWin32::Handle::File ? nullptr : &it->second;
}

void close(HANDLE h) {
    // Copied before the erase, because the event count and the delete-on-close work below still
    // need the record.
    FakeWin32::Handle handle = state.handles[h];
    state.handles.erase(h);
    if (handle.kind == FakeWin32::Handle::Event) {
        auto event = state.events.find(handle.object);
        // The event lives only while some handle names it; at its last close it is erased, so
        // OpenEventA by name finds nothing afterwards.
        if (event != state.events.end() && --event->second.handles == 0) state.events.erase(event);
    }
    // Only file handles go on to the delete-on-close and pending-delete steps.
    if (!handle.file) return;
    // Deleted on close: the name is marked, and goes when the last handle on the file closes.
    if (handle.delete_on_close && find(handle.key) == handle.file && !pending(handle.key, *handle.file)) {
        handle.file->pending_names.push_back(handle.key);
    }
    // Runs on each close of a file handle, so a delete left pending by DeleteFile or
    // FileDispositionInfo also completes when the last holder closes.
    finish_pending_delete(handle.file);
}

// Shared by CreateFileA and CreateFileW: as_passed is only what the handle shows in records, path
// is what gets resolved.
HANDLE create_file(const std::string& as_passed, const std::wstring& path, DWORD access, DWORD share,
                   DWORD disposition, DWORD flags) {
    // An injected failure comes before any argument check, so a test can fail even a call the fake
    // would refuse.
    if (injected_failure()) return INVALID_HANDLE_VALUE;
    if (disposition != CREATE_NEW && disposition != CREATE_ALWAYS && disposition != OPEN_EXISTING) {
        ADD_FAILURE() << "the fake models CREATE_NEW, CREATE_ALWAYS and OPEN_EXISTING only";
        return fail_handle(kInvalidParameter);
    }
    const bool delete_on_close = flags & FILE_FLAG_DELETE_ON_CLOSE;
    // Added before the sharing and permission checks, so a delete-on-close open must itself pass
    // the checks an open for DELETE does.
    if (delete_on_close) access |= DELETE;  // as CreateFileW asks for it
    const Name name = resolve(path);
    if (name.error) return fail_handle(name.error);
    // The parent folder must exist for opening as well as creating, giving kPathNotFound rather
    // than kFileNotFound.
    if (!folder_exists(parent_of(name.key))) return fail_handle(kPathNotFound);
    const FakeEntry* e = entry(name.key);
    // A folder's name cannot be opened as a file: CREATE_NEW reports it exists, the other
    // dispositions are denied.
    if (e && e->is_folder()) return fail_handle(disposition == CREATE_NEW ? kFileExists : kAccessDenied);
    std::shared_ptr<FakeFile> file = e ? e->file : nullptr;
    const bool read_only_volume = state.volumes[volume_key(name.key)].read_only;
    if (file) {
        // A name pending deletion refuses every open with kAccessDenied, whatever the disposition.
        if (pending(name.key, *file)) return fail_handle(kAccessDenied);
        if (disposition == CREATE_NEW) return fail_handle(kFileExists);
        const bool truncate = disposition == CREATE_ALWAYS;
        // A read-only volume still allows opens that only read an existing file.
        if ((writes(access) || deletes(access) || truncate) && read_only_volume) return fail_handle(kWriteProtect);
        if (deletes(access)) {
            const FakeEntry* folder = entry(parent_of(name.key));
            if (folder && !folder->can_delete) return fail_handle(kAccessDenied);
        }
        // The read-only attribute blocks writing, truncating and delete-on-close, but a plain open
        // for DELETE access still passes here.
        if ((writes(access) || truncate || delete_on_close) && file->read_only) return fail_handle(kAccessDenied);
        // Sharing is checked last, after all permission checks, so a file that is both read-only
        // and held reports kAccessDenied.
        if (sharing_violation(file, access, share)) return fail_handle(kSharingViolation);
        if (truncate) {
            // Snapshot before truncation, so a power cut before the next flush brings back the old
            // bytes.
            about_to_change(*file);
            file->data.clear();
            // The only success that sets the last error; others leave it as it was.
            state.last_error = kAlreadyExists;  // success, and it says the file was there
        }
    } else {
        // A missing file with OPEN_EXISTING fails before any folder permission check.
        if (disposition == OPEN_EXISTING) return fail_handle(kFileNotFound);
        if (DWORD error = folder_refuses(name.key, true)) return fail_handle(error);
        // The creator gets the access it asked for, delete included, whatever the folder allows later.
        file = std::make_shared<FakeFile>();
        // A new file is not durable: if a power cut comes before a flush, its creation is still in
        // the log and the name is erased, and the data would come back as zero bytes.
        file->durable = false;
        set_entry(name.key, {name.full, file});
    }
    FakeWin32::Handle handle;
    handle.name = as_passed;
    handle.key = name.key;
    handle.file = file;
    handle.access = access;
    handle.share = share;
    handle.delete_on_close = delete_on_close;
    // The handle starts with the access and share it was granted, which later calls and sharing
    // checks rely on.
    return new_handle(handle);
}

}  // namespace fake_detail

using namespace fake_detail;
using namespace win_error;

namespace {

int WINAPI FakeMessageBoxA(HWND owner, LPCSTR text, LPCSTR title, UINT style) {
    Step step("MessageBoxA", {ptr(owner), str(text), str(title), num(style)});
    // on_box lets a test act while the box would be showing, for example by ending another
    // program.
    if (state.on_box) state.on_box();
    // Every box is answered the same way, whatever its style.
    return 1;  // IDOK
}

// Found only through GetProcAddress, and only where the state says kernel32 has it; it records the
// flags and succeeds.
BOOL WINAPI FakeSetDefaultDllDirectories(DWORD flags) {
    Step step("SetDefaultDllDirectories", {num(flags)});
    return TRUE;
}

// Authenticode, as the fake reads the signatures the test programs carry.
constexpr LONG kTrustNoSignature = static_cast<LONG>(0x800B0100);
// Returned when the digest stored in the record does not match the body's.
constexpr LONG kTrustBadDigest = static_cast<LONG>(0x80096010);
// Returned for any action GUID other than kGenericVerifyV2, before any other check.
constexpr LONG kTrustProviderUnknown = static_cast<LONG>(0x800B0001);
const GUID kGenericVerifyV2 = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

// Owns each verification's provider data, keyed by the state handle given to the caller; a file
// that could not be opened is kept under a null key. kill and power_cut drop them all.
std::map<HANDLE, std::unique_ptr<CRYPT_PROVIDER_DATA>> trust_states;

// Reads `name=value;` pairs: for a blob "digest=42;chain=ok;", field(blob, "chain") gives "ok". It
// takes the first place `name=` appears; a missing field gives an empty string, and a value with
// no `;` after it runs to the blob's end.
std::string field(const std::string& blob, const std::string& name) {
    const std::size_t at = blob.find(name + "=");
    if (at == std::string::npos) return "";
    const std::size_t start = at + name.size() + 1;
    return blob.substr(start, blob.find(';', start) - start);
}

}  // namespace

// Holds every buffer its own pointers refer to (info into subject, key and algorithm; context into
// encoded), so it must stay where it is; it lives inside a heap-allocated CRYPT_PROVIDER_DATA that
// is never moved.
struct CRYPT_PROVIDER_SGNR {
    CRYPT_PROVIDER_CERT certificate;
    CERT_CONTEXT context;
    CERT_INFO info;
    std::string key, subject, encoded;  // encoded: the DER certificate the test program carries
    // A writable array because the certificate info's algorithm field is a non-const char pointer.
    char algorithm[32] = "1.2.840.113549.1.1.1";
    // The rest of the chain the verifier built: the issuing intermediate, then the root.
    CRYPT_PROVIDER_CERT chain[2];
    // Index 0 is the intermediate, index 1 the root, matching chain_encoded.
    CERT_CONTEXT chain_contexts[2];
    std::string chain_encoded[2];
};

struct CRYPT_PROVIDER_DATA {
    // False when no record with a matching digest was found, so FakeSigner returns null for such a
    // state.
    bool has_signer = false;
    CRYPT_PROVIDER_SGNR signer;
};

namespace {

// Closes a state or checks a file: notes call patterns the updater should not use, finds the file
// through the given handle or by path, then reads the certificate entry and the AUTH record to
// choose the result and fill the signer.
LONG WINAPI FakeWinVerifyTrust(HWND window, GUID* action, LPVOID data_in) {
    auto* data = static_cast<WINTRUST_DATA*>(data_in);
    // The recorded path is what the caller passed, even when the file is read through a handle.
    const std::string path = data->pFile && data->pFile->pcwszFilePath ? narrow(data->pFile->pcwszFilePath) : "NULL";
    Step step("WinVerifyTrust", {path, num(data->dwStateAction)});
    // Checked before the close branch, so even closing a state requires the expected action.
    if (std::memcmp(action, &kGenericVerifyV2, sizeof kGenericVerifyV2) != 0) return kTrustProviderUnknown;
    if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
        // Closing a state not in trust_states is noted, not refused; the count of open states
        // drops either way.
        if (!trust_states.erase(data->hWVTStateData)) state.verify_problems.push_back("closed an unknown state");
        --state.open_trust_states;
        return 0;
    }
    // These rules are collected in verify_problems rather than failing the call, so the check
    // still runs and a test can look at the list afterwards.
    if (window != static_cast<HWND>(INVALID_HANDLE_VALUE) || data->dwUIChoice != WTD_UI_NONE) {
        state.verify_problems.push_back("a check that may ask the user");
    }
    if (!(data->dwProvFlags & WTD_CACHE_ONLY_URL_RETRIEVAL)) state.verify_problems.push_back("a check that may go online");
    if (data->dwUnionChoice != WTD_CHOICE_FILE || data->dwStateAction != WTD_STATEACTION_VERIFY) {
        state.verify_problems.push_back("not a file check with state kept");
    }
    // Every checked path is listed, in order, whatever the result turns out to be.
    state.verified.push_back(path);
    // Given a handle, the verifier reads the file through it and opens nothing
    // by name; the handle must allow reading. Without one, it opens the path.
    HANDLE given = data->pFile ? data->pFile->hFile : nullptr;
    // INVALID_HANDLE_VALUE counts as no handle, so the verifier then opens the path itself.
    const bool through_handle = given && given != INVALID_HANDLE_VALUE;
    FakeWin32::Handle* held = through_handle ? file_handle(given) : nullptr;
    // A handle that is not an open file handle fails the check outright.
    if (through_handle && !held) return fail(kInvalidHandle), static_cast<LONG>(0x80070006);
    // With no handle the file is found by the path's name, resolved as any program's path would
    // be.
    std::shared_ptr<FakeFile> file = held ? held->file : find(path);
    if (!file) return fail(kFileNotFound), static_cast<LONG>(0x80070002);
    if (held && find(path) != file) state.verify_problems.push_back(path + " is not the file its handle is open on");
    // A handle without read access ends the check as unsigned, with kAccessDenied as the last
    // error.
    if (held && !reads(held->access)) return fail(kAccessDenied), kTrustNoSignature;
    // A file it cannot open is reported as unsigned; the last error tells why.
    if (!held && state.verify_cannot_open.count(path)) {
        data->hWVTStateData = nullptr;
        ++state.open_trust_states;
        trust_states[nullptr] = std::make_unique<CRYPT_PROVIDER_DATA>();
        state.last_error = kSharingViolation;
        return kTrustNoSignature;
    }
    // Another writer could change it after the check: only the handle it is read through may write.
    for (const auto& [handle, open] : state.handles) {
        // The handle the file is read through may write; any other writer on the file, in either
        // process, is noted.
        if (open.file == file && writes(open.access) && handle != given) {
            state.verify_problems.push_back(path + " checked while open for writing");
        }
    }
    // The verifier reads it through to its end, and leaves the handle's position there.
    if (held) held->position = file->data.size();
    // Data written since the last flush is noted: a power cut could still change the bytes that
    // were checked.
    if (!file->durable) state.verify_problems.push_back(path + " checked before it was flushed");

    auto provider = std::make_unique<CRYPT_PROVIDER_DATA>();
    HANDLE handle = provider.get();
    // The state handle is the provider's own address, so WTHelperProvDataFromStateData can find it
    // in trust_states.
    data->hWVTStateData = handle;
    ++state.open_trust_states;
    const std::string& bytes = file->data;
    // Stays the result when the file is too short for the certificate entry, the entry points
    // nowhere valid, or no AUTH record is found.
    LONG result = kTrustNoSignature;
    // The certificate entry holds two 32-bit values in the file's byte order: the signature
    // table's offset, then its length.
    if (bytes.size() > programs::kCertificateEntry + 8) {
        std::uint32_t table = 0, length = 0;
        std::memcpy(&table, &bytes[programs::kCertificateEntry], 4);
        std::memcpy(&length, &bytes[programs::kCertificateEntry + 4], 4);
        // The record lies inside the signature, wherever its DER puts it.
        const std::size_t record = length != 0 && table >= programs::kHeadersSize && std::size_t{table} + length <= bytes.size()
                                       ? bytes.substr(table, length).find("AUTH ")
                                       : std::string::npos;
        if (record != std::string::npos) {
            // The blob runs from the AUTH record to the table's end, so its fields can sit
            // anywhere after that mark.
            const std::string blob = bytes.substr(table + record, length - record);
            // The digest covers exactly the bytes from the end of the headers to the start of the
            // table.
            const std::string body = bytes.substr(programs::kHeadersSize, table - programs::kHeadersSize);
            // A mismatch gives the bad-digest result and no signer, so the caller sees no
            // certificate.
            if (field(blob, "digest") != std::to_string(programs::digest(body))) {
                result = kTrustBadDigest;
            } else {
                const std::string chain = field(blob, "chain");
                // Each known chain value has its own result; any other value falls through to the
                // last one.
                result = chain == "ok" ? 0
                         : chain == "untrusted-root" ? static_cast<LONG>(0x800B0109)
                         : chain == "revocation-unknown" ? static_cast<LONG>(0x800B010E)
                                                          : static_cast<LONG>(0x800B010C);  // revoked
                // The signer is filled whenever the digest matches, even when the chain result is
                // a failure, so a caller can read the certificate of an untrusted file.
                CRYPT_PROVIDER_SGNR& signer = provider->signer;
                provider->has_signer = true;
                signer.key = field(blob, "key");
                signer.subject = field(blob, "subject");
                // Reset so fields a test program does not set read as zero.
                signer.info = CERT_INFO();
                // These blobs point into signer.subject and signer.key, which must not change
                // while the state is open.
                signer.info.Subject = {static_cast<DWORD>(signer.subject.size()),
                                       reinterpret_cast<BYTE*>(signer.subject.data())};
                signer.info.SubjectPublicKeyInfo.Algorithm.pszObjId = signer.algorithm;
                signer.info.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(signer.key.size()),
                                                              reinterpret_cast<BYTE*>(signer.key.data()), 0};
                // The encoded certificate is built from the record's key, subject and usage
                // fields, as the DER the caller may parse.
                signer.encoded = programs::certificate(signer.key, signer.subject, field(blob, "usage"));
                signer.context = CERT_CONTEXT();
                signer.context.dwCertEncodingType = X509_ASN_ENCODING;
                signer.context.pbCertEncoded = reinterpret_cast<BYTE*>(signer.encoded.data());
                signer.context.cbCertEncoded = static_cast<DWORD>(signer.encoded.size());
                signer.context.pCertInfo = &signer.info;
                signer.certificate = {sizeof(CRYPT_PROVIDER_CERT), &signer.context};
                // The intermediate carries programs::kIssuer as its subject, and the root its own
                // fixed subject; both keys come from the record.
                signer.chain_encoded[0] = programs::certificate(field(blob, "intermediate"), programs::kIssuer);
                signer.chain_encoded[1] = programs::certificate(field(blob, "root"), "CN=Tarvex Test Root");
                for (int i = 0; i < 2; ++i) {
                    signer.chain_contexts[i] = CERT_CONTEXT();
                    signer.chain_contexts[i].dwCertEncodingType = X509_ASN_ENCODING;
                    signer.chain_contexts[i].pbCertEncoded = reinterpret_cast<BYTE*>(signer.chain_encoded[i].data());
                    signer.chain_contexts[i].cbCertEncoded = static_cast<DWORD>(signer.chain_encoded[i].size());
                    // Each chain entry is sized and points at its own context, like the signer's
                    // certificate entry above.
                    signer.chain[i] = {sizeof(CRYPT_PROVIDER_CERT), &signer.chain_contexts[i]};
                }
            }
        }
    }
    // Stored even when unsigned or failed, so the caller must close every state it opened.
    trust_states[handle] = std::move(provider);
    // On success the last error is left as it was; on failure it carries the result.
    if (result != 0) state.last_error = static_cast<DWORD>(result);
    return result;
}

CRYPT_PROVIDER_DATA* WINAPI FakeProviderData(HANDLE state_data) {
    Step step("WTHelperProvDataFromStateData", {ptr(state_data)});
    auto it = trust_states.find(state_data);
    // An unknown or already closed state gives null.
    return it == trust_states.end() ? nullptr : it->second.get();
}

CRYPT_PROVIDER_SGNR* WINAPI FakeSigner(CRYPT_PROVIDER_DATA* data, DWORD signer, BOOL counter_signer, DWORD counter) {
    Step step("WTHelperGetProvSignerFromChain", {ptr(data), num(signer), num(counter_signer), num(counter)});
    // Only the first signer exists; counter-signers and any other index give null.
    return data && data->has_signer && signer == 0 && !counter_signer ? &data->signer : nullptr;
}

CRYPT_PROVIDER_CERT* WINAPI FakeCertificate(CRYPT_PROVIDER_SGNR* signer, DWORD index) {
    Step step("WTHelperGetProvCertFromChain", {ptr(signer), num(index)});
    // Past the chain's end: NULL, as wintrust gives.
    if (!signer) return nullptr;
    // Index 0 is the signer's certificate, 1 the intermediate, 2 the root. Example: index 2 gives
    // &chain[1], index 3 gives null.
    return index == 0 ? &signer->certificate : index <= 2 ? &signer->chain[index - 1] : nullptr;
}

}  // namespace

FakeWin32& fake() { return state; }

// Encodes each wchar_t alone as UTF-8, for records and recorded paths. Example: L'ä' (0xE4) takes
// the two-byte branch and gives 0xC3 0xA4.
std::string narrow(const std::wstring& wide) {
    std::string out;
    for (wchar_t wc : wide) {
        const auto c = static_cast<std::uint32_t>(wc);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3f));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

// Closes every handle that `which` picks, as its holder ending would.
template <typename Which>
void close_all(Which which) {
    for (auto it = state.handles.begin(); it != state.handles.end();) {
        if (which(it->second)) {
            // The iterator moves past the entry before close erases it; close erases only that one
            // handle, so the loop stays valid.
            close((it++)->first);
        } else {
            ++it;
        }
    }
}

// This process ends: its handles close as they would on exit, finishing any pending deletes they
// held up, and its mutexes and trust states are forgotten. Other programs' handles, the files and
// the name log stay.
void FakeWin32::kill() {
    close_all([](const Handle& h) { return h.ours; });
    mutex_owners = open_mutexes = 0;
    mutexes_held.clear();
    trust_states.clear();
    open_trust_states = 0;
}

void FakeWin32::power_cut() {
    // Handles are dropped without close(), so no delete-on-close or pending delete finishes; all
    // pending names are cleared further down.
    handles.clear();
    events.clear();
    running.clear();  // every program ends with the machine
    mutexes_held.clear();
    // Undone newest first, so a name changed several times ends as it was before its first
    // unflushed change. Example: X created, then replaced: the replace is undone first, then the
    // creation, and X is gone.
    for (auto it = unflushed_names.rbegin(); it != unflushed_names.rend(); ++it) {
        if (it->before) {
            entries[it->key] = *it->before;
        } else {
            entries.erase(it->key);
        }
    }
    unflushed_names.clear();
    mutex_owners = open_mutexes = 0;
    trust_states.clear();
    open_trust_states = 0;
    for (auto& [key, e] : entries) {
        if (!e.file) continue;
        FakeFile& file = *e.file;
        // The file system kept the name and the size; data never flushed never reached the disk.
        if (!file.durable) {
            // The name keeps its size but only the last flushed bytes come back, the rest zero.
            // Example: flushed "abc", data "abcdef" gives "abc" and three zero bytes.
            std::string kept(file.data.size(), '\0');
            std::copy_n(file.flushed.begin(), std::min(file.flushed.size(), kept.size()), kept.begin());
            file.data = kept;
            file.flushed.clear();
        }
        // Whatever survived is now on disk, so the next change takes a fresh snapshot.
        file.durable = true;
        // The machine starts again: no program holds anything, no delete is pending.
        file.pending_names.clear();
        file.running = false;
    }
}

// Other programs let go of the named file; this process's handles on it stay open.
void FakeWin32::release(const std::string& name) {
    std::shared_ptr<FakeFile> held = file(name);
    // Closing through close() lets a delete pending on the file finish if no holder is left.
    if (held) close_all([&](const Handle& h) { return !h.ours && h.file == held; });
}

void FakeWin32::release(HANDLE handle) {
    auto it = handles.find(handle);
    // A test naming a handle of this process, or one already closed, is a mistake in the test and
    // changes nothing.
    if (it == handles.end() || it->second.ours) {
        ADD_FAILURE() << "no other program holds that handle";
        return;
    }
    close(handle);
}

// Closes only handles of other programs; this process's stay.
void FakeWin32::release_all() {
    close_all([](const Handle& h) { return !h.ours; });
}

// Readies the state for a new run of the program: the call record, counters, injected failures and
// crash settings start over, while files, volumes, events and open handles stay.
void FakeWin32::next_run() {
    calls.clear();
    error_mode = 0;  // a new process: an earlier run's SetErrorMode was that process's own
    // So crash_at counts from the first call of the new run.
    counted_calls = 0;
    started.clear();
    startup_info.clear();
    process_info.clear();
    flushed.clear();
    hard_links_made.clear();
    fail.clear();
    crash_at = 0;
    crash_after = false;
    // A process that died in the last run starts this run alive.
    dead = false;
    user32_loaded = false;
    libraries_loaded.clear();
    verified.clear();
    verify_problems.clear();
    last_error = 0;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR module_name) {
    Step step("GetModuleHandleA", {str(module_name)});
    if (step.dead()) return nullptr;
    // Only kernel32.dll, with this exact spelling, is found; any other name fails with
    // kFileNotFound.
    if (std::strcmp(module_name, "kernel32.dll") != 0) return fail(kFileNotFound), nullptr;
    return &kernel32_module;
}

HMODULE WINAPI LoadLibraryExA(LPCSTR file_name, HANDLE reserved, DWORD flags) {
    Step step("LoadLibraryExA", {str(file_name), ptr(reserved), num(flags)});
    if (step.dead() || injected_failure()) return nullptr;
    // Models a system that lacks the search flag: it is refused with kInvalidParameter, so a
    // caller must load by full path.
    if (flags == LOAD_LIBRARY_SEARCH_SYSTEM32 && !state.has_library_search_flags) return fail(kInvalidParameter), nullptr;
    // Only DLLs of the system folder: by the search flag, or by their full path.
    std::string name = file_name;
    const std::string folder = std::string(kSystemDirectory) + "\\";
    if (flags == 0 && name.compare(0, folder.size(), folder) == 0) {
        name = name.substr(folder.size());
    } else if (flags != LOAD_LIBRARY_SEARCH_SYSTEM32) {
        return fail(kModNotFound), nullptr;  // nothing planted beside the program is taken
    }
    HMODULE module = nullptr;
    if (name == "user32.dll") module = &user32_module;
    // wintrust.dll exists only where the state says so, so a test can model a system without it.
    if (name == "wintrust.dll" && state.has_wintrust) module = &wintrust_module;
    if (name == "crypt32.dll") module = &crypt32_module;
    if (!module) return fail(kModNotFound), nullptr;
    // Set once user32 is loaded and kept for the rest of the run; next_run clears it.
    state.user32_loaded |= module == &user32_module;
    state.libraries_loaded.push_back(name);
    return module;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR function_name) {
    Step step("GetProcAddress", {ptr(module), str(function_name)});
    if (step.dead()) return nullptr;
    const std::string name = function_name;
    // kernel32 offers SetDefaultDllDirectories only where the state says the system has it.
    if (module == &kernel32_module && name == "SetDefaultDllDirectories" && state.has_set_default_dll_directories) {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeSetDefaultDllDirectories));
    }
    if (module == &user32_module && name == "MessageBoxA") {
        return reinterpret_cast<FARPROC>(reinterpret_cast<void*>(&FakeMessageBoxA));
    }
    void* trust = nullptr;
    if (module == &wintrust_module && name == "WinVerifyTrust") trust = reinterpret_cast<void*>(&FakeWinVerifyTrust);
    if (module == &wintrust_module && name == "WTHelperProvDataFromStateData") {
        trust = reinterpret_cast<void*>(&FakeProviderData);
    }
    if (module == &wintrust_module && name == "WTHelperGetProvSignerFromChain") trust = reinterpret_cast<void*>(&FakeSigner);
    if (module == &wintrust_module && name == "WTHelperGetProvCertFromChain") trust = reinterpret_cast<void*>(&FakeCertificate);
    // Only the four wintrust helpers are given out; any other name falls through to kProcNotFound.
    if (trust) return reinterpret_cast<FARPROC>(trust);
    return fail(kProcNotFound), nullptr;
}

UINT WINAPI GetSystemDirectoryA(LPSTR buffer, UINT capacity) {
    Step step("GetSystemDirectoryA", {ptr(buffer), num(capacity)});
    if (step.dead()) return 0;
    const UINT length = sizeof kSystemDirectory - 1;
    // Too small: returns the size needed with the null and writes nothing. The path has 19
    // characters, so capacity 19 returns 20 and capacity 20 copies it and returns 19.
    if (capacity <= length) return length + 1;
    std::memcpy(buffer, kSystemDirectory, sizeof kSystemDirectory);
    return length;
}

void WINAPI Sleep(DWORD milliseconds) {
    Step step("Sleep", {num(milliseconds)});
    // Time passes only through run_programs, which lets started programs act up to the new moment.
    if (!step.dead()) state.run_programs(state.now + milliseconds);
}

// Makes no Step: it is never recorded or counted, so crash_at cannot land on it and it still
// answers after the process has died.
DWORD WINAPI GetLastError() { return state.last_error; }

void WINAPI SetLastError(DWORD error) {
    Step step("SetLastError", {num(error)});
    if (!step.dead()) state.last_error = error;
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES security, BOOL initial_owner, LPCSTR name) {
    Step step("CreateMutexA", {ptr(security), num(initial_owner), str(name)});
    if (step.dead() || injected_failure()) return nullptr;
    // Counts open mutex handles; CloseHandle takes one off, kill and power_cut set it to zero.
    ++state.open_mutexes;
    FakeWin32::Handle mutex;
    mutex.kind = FakeWin32::Handle::Mutex;
    mutex.name = str(name);
    // The mutex object is its name, so every handle made with the same name shares one ownership
    // count, and unnamed ones share the object "NULL".
    mutex.object = str(name);
    return new_handle(mutex);
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds) {
    Step step("WaitForSingleObject", {hname(handle), num(milliseconds)});
    if (step.dead()) return 0xffffffffu;
    auto it = state.handles.find(handle);
    // An unknown or closed handle fails at once, with kInvalidHandle as the last error.
    if (it == state.handles.end()) return fail(kInvalidHandle), 0xffffffffu;  // WAIT_FAILED
    // Events and processes go to wait_for, which may run started programs while the time passes.
    if (it->second.kind != FakeWin32::Handle::Mutex) return wait_for(1, &handle, milliseconds);
    // Where the helper settles the wait, its result is returned as is; an abandoned mutex is
    // counted as held by this process.
    if (DWORD result = 0; wait_for_other_owner(handle, milliseconds, result)) {
        if (result == WAIT_ABANDONED) ++state.mutexes_held[it->second.object];
        return result;
    }
    // Another program's wait is granted at once, without changing any count.
    if (state.other_program) {
        // Another program taking a mutex this process holds would wait for it; the fake cannot.
        if (state.mutexes_held[it->second.object] > 0) ADD_FAILURE() << "a mutex held by the updater: " << it->second.object;
        return 0;
    }
    // Ownership is counted: each granted wait adds one and each ReleaseMutex takes one off, so a
    // mutex taken twice must be released twice.
    ++state.mutex_owners;
    ++state.mutexes_held[it->second.object];
    return 0;  // WAIT_OBJECT_0
}

BOOL WINAPI ReleaseMutex(HANDLE mutex) {
    Step step("ReleaseMutex", {hname(mutex)});
    if (step.dead()) return FALSE;
    // Another program's release always succeeds and changes nothing.
    if (state.other_program) return TRUE;
    auto it = state.handles.find(mutex);
    if (it == state.handles.end()) return fail(kInvalidHandle);
    // Refused where no mutex is held by this process or this one has no holds left.
    if (state.mutex_owners == 0 || state.mutexes_held[it->second.object] == 0) return fail(288);  // ERROR_NOT_OWNER
    --state.mutex_owners;
    --state.mutexes_held[it->second.object];
    return TRUE;
}

DWORD WINAPI GetTempPathW(DWORD capacity, LPWSTR buffer) {
    Step step("GetTempPathW", {num(capacity), ptr(buffer)});
    if (step.dead()) return 0;
    // A test can make the call fail with a chosen error.
    if (state.temp_path_error) return fail(state.temp_path_error);
    const std::wstring& path = state.temp_path;
    // Fits: copies with the null and returns the length without it. Example: a five-character path
    // fits capacity 6 and returns 5; with capacity 5 the buffer is filled with 'X' and 6 is
    // returned.
    if (path.size() < capacity) {
        std::wmemcpy(buffer, path.c_str(), path.size() + 1);
        return static_cast<DWORD>(path.size());
    }
    // Too small: Windows reports the size it needs, and the buffer holds nothing usable.
    std::wmemset(buffer, L'X', capacity);
    return static_cast<DWORD>(path.size() + 1);
}

HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
    Step step("CreateFileA", {str(path), num(access), num(share), ptr(security), num(disposition), num(flags),
                              ptr(template_file)});
    if (step.dead()) return INVALID_HANDLE_VALUE;
    // The path is widened for resolving, but the handle keeps the narrow name as passed.
    return create_file(path, widen(path), access, share, disposition, flags);
}

HANDLE WINAPI CreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                          DWORD disposition, DWORD flags, HANDLE template_file) {
    const std::string name = narrow(path);
    Step step("CreateFileW", {name, num(access), num(share), ptr(security), num(disposition), num(flags),
                              ptr(template_file)});
    if (step.dead()) return INVALID_HANDLE_VALUE;
    // check_full_path sees the path before the open, so the record and its checks come first.
    check_full_path("CreateFileW", path);
    return create_file(name, path, access, share, disposition, flags);
}

BOOL WINAPI GetFileSizeEx(HANDLE file, LARGE_INTEGER* size) {
    Step step("GetFileSizeEx", {hname(file), ptr(size)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    // The size of the file's data now, with no regard to the handle's access.
    size->QuadPart = static_cast<long long>(open->file->data.size());
    return TRUE;
}

BOOL WINAPI SetFilePointerEx(HANDLE file, LARGE_INTEGER distance, LARGE_INTEGER* new_position, DWORD method) {
    Step step("SetFilePointerEx", {hname(file), num(static_cast<unsigned long long>(distance.QuadPart)),
                                   ptr(new_position), num(method)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    long long base = 0;
    // Method 0 counts from the start, 1 from the handle's position, 2 from the end; others are
    // refused.
    if (method == 1) base = static_cast<long long>(open->position);
    else if (method == 2) base = static_cast<long long>(open->file->data.size());
    else if (method != 0) return fail(kInvalidParameter);
    // Windows allows a position past the end (reads there return nothing), not before the start.
    if (distance.QuadPart < -base) return fail(kNegativeSeek);
    // Example: in a 100-byte file at position 10, method 1 with -20 would go below zero and fails;
    // method 2 with 50 gives 150, past the end.
    open->position = static_cast<unsigned long long>(base + distance.QuadPart);
    if (new_position) new_position->QuadPart = static_cast<long long>(open->position);
    return TRUE;
}

BOOL WINAPI ReadFile(HANDLE file, LPVOID buffer, DWORD to_read, LPDWORD read, LPOVERLAPPED overlapped) {
    Step step("ReadFile", {hname(file), ptr(buffer), num(to_read), ptr(read), ptr(overlapped)});
    // The count is zeroed before any check, so even a failed read reports nothing read.
    if (read) *read = 0;
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    if (!reads(open->access)) return fail(kAccessDenied);
    const std::string& data = open->file->data;
    // A position at or past the end reads nothing and still succeeds.
    const unsigned long long available = open->position < data.size() ? data.size() - open->position : 0;
    const DWORD n = static_cast<DWORD>(std::min<unsigned long long>(to_read, available));
    // bad_from is the first unreadable byte. Example: bad_from 100 at position 90: a 10-byte read
    // succeeds, an 11-byte read fails and moves nothing.
    if (n > 0 && open->file->bad_from < open->position + n) return fail(kReadFault);
    std::memcpy(buffer, data.data() + open->position, n);
    open->position += n;
    *read = n;
    return TRUE;
}

BOOL WINAPI WriteFile(HANDLE file, LPCVOID buffer, DWORD to_write, LPDWORD written, LPOVERLAPPED overlapped) {
    Step step("WriteFile", {hname(file), ptr(buffer), num(to_write), ptr(written), ptr(overlapped)});
    // Zeroed first, like ReadFile, so a failed write reports nothing written.
    if (written) *written = 0;
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    if (!writes(open->access)) return fail(kAccessDenied);
    std::string& data = open->file->data;
    DWORD n = to_write;
    bool full = false;
    const unsigned long long growth = open->position + n > data.size() ? open->position + n - data.size() : 0;
    // Free space already counts this file's current bytes, so only growth past its end needs room.
    const unsigned long long free = free_on(volume_key(open->key));
    if (growth > free) {
        // What fits is written; the rest is refused.
        n = static_cast<DWORD>(n - (growth - free));
        full = true;
    }
    // Snapshot before the bytes change; after it the file is not durable until flushed.
    about_to_change(*open->file);
    if (open->position + n > data.size()) data.resize(open->position + n);
    std::memcpy(&data[open->position], buffer, n);
    open->position += n;
    *written = n;
    // A partial write moves the position and reports its count, yet the call still fails.
    return full ? fail(kDiskFull) : TRUE;
}

BOOL WINAPI FlushFileBuffers(HANDLE file) {
    Step step("FlushFileBuffers", {hname(file)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    // Only a handle opened for writing may flush.
    if (!writes(open->access)) return fail(kAccessDenied);
    open->file->durable = true;
    open->file->flushed.clear();
    // The flush is recorded by the handle's name, for tests to check which files were flushed.
    state.flushed.push_back(open->name);
    commit_names(volume_key(open->key));  // the volume's log went to disk with it
    return TRUE;
}

namespace {

// Whether the name `key` of a file about to be replaced may go: the checks a
// rename over it makes (MoveFileEx, or FileRenameInfo), or the error. With
// `posix`, a name held open by others who share deleting goes at once.
DWORD target_refuses(const std::wstring& key, const FakeEntry& target, bool posix) {
    // Checked in order: folders and read-only, running or pending targets are denied; a holder not
    // sharing deleting gives a sharing violation; then any remaining holder denies the replace
    // unless `posix`.
    if (target.is_folder()) return kAccessDenied;
    const std::shared_ptr<FakeFile>& old = target.file;
    if (old->read_only || old->running || pending(key, *old)) return kAccessDenied;
    if (sharing_violation(old, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) return kSharingViolation;
    if (opened_elsewhere(old) && !posix) return kAccessDenied;
    return 0;
}

// A replace done in two steps that breaks off after the first: the old name
// went (or, where others hold the file, was left pending); the rename never came.
BOOL break_off_replace(const std::wstring& key, const std::shared_ptr<FakeFile>& old, bool posix) {
    // Without POSIX semantics a held file keeps its name as pending, so it goes at the last close;
    // otherwise the name goes at once.
    if (!posix && opened_elsewhere(old)) {
        old->pending_names.push_back(key);
    } else {
        erase_entry(key);
    }
    // The source is left as it was, so after this the target name is gone and the rename never
    // happened.
    return fail(kDiskFull);
}

// FileRenameInfo, as SetFileInformationByHandle renames the file a handle is
// open on: the handle must hold DELETE access; the new name is a full path or
// one relative to the current directory, on the file's own volume. A name
// that exists is replaced only with ReplaceIfExists, and then not while
// anyone holds it open, even sharing deleting: POSIX semantics come only with
// FileRenameInfoEx (`ex`) and its flag, where the volume has them (the fake's
// posix_delete volumes; elsewhere the class is refused as one it does not
// know). Other holders of the renamed file must share deleting.
BOOL rename_by_handle(HANDLE handle, FakeWin32::Handle& open, const void* info_in, DWORD info_size, bool ex) {
    const auto* info = static_cast<const FILE_RENAME_INFO*>(info_in);
    constexpr DWORD kReplaceIfExists = 0x1, kPosixSemantics = 0x2;  // FileRenameInfoEx's flags
    const std::size_t name_at = offsetof(FILE_RENAME_INFO, FileName);
    // The whole structure must be present, and the name a non-empty even number of bytes within
    // the buffer. Example: a FileNameLength of 7 is refused.
    if (info_size < sizeof(FILE_RENAME_INFO) || info->FileNameLength % sizeof(wchar_t) != 0 ||
        info->FileNameLength > info_size - name_at || info->FileNameLength == 0) {
        return fail(kInvalidParameter);
    }
    if (info->RootDirectory) {
        // A rename relative to a root directory handle is refused and reported as a mistake.
        ADD_FAILURE() << "the fake models renames without a root directory only";
        return fail(kInvalidParameter);
    }
    DWORD flags = 0;  // in the place of ReplaceIfExists
    // FileRenameInfoEx keeps a DWORD of flags where FileRenameInfo keeps its ReplaceIfExists, so
    // the first four bytes are read raw; they are used as flags only for `ex`.
    std::memcpy(&flags, info_in, sizeof flags);
    // FileRenameInfoEx is refused on volumes without posix_delete and when flags other than its
    // two are set.
    if (ex && (!state.volumes[volume_key(open.key)].posix_delete || (flags & ~(kReplaceIfExists | kPosixSemantics)))) {
        return fail(kInvalidParameter);
    }
    const bool replace = ex ? (flags & kReplaceIfExists) != 0 : info->ReplaceIfExists != 0;
    const bool posix = ex && (flags & kPosixSemantics);
    // The handle itself must hold DELETE access, whatever was shared.
    if (!deletes(open.access)) return fail(kAccessDenied);
    const FakeEntry* source = entry(open.key);
    // The handle's name must still lead to its file and not be pending, else the rename is denied.
    if (!source || source->file != open.file || pending(open.key, *open.file)) return fail(kAccessDenied);
    // The name is not null-terminated; its length is in bytes, so it is divided into characters.
    const std::wstring name(reinterpret_cast<const wchar_t*>(reinterpret_cast<const unsigned char*>(info) + name_at),
                            info->FileNameLength / sizeof(wchar_t));
    const Name to = resolve(name);
    if (to.error) return fail(to.error);
    if (!folder_exists(parent_of(to.key))) return fail(kPathNotFound);
    const std::wstring volume = volume_key(open.key);
    // Renames never leave the volume, unlike move_file with MOVEFILE_COPY_ALLOWED.
    if (volume_key(to.key) != volume) return fail(kNotSameDevice);
    std::shared_ptr<FakeFile> file = open.file;
    // Renaming a file to its own name is not a replace, so it needs no ReplaceIfExists.
    const FakeEntry* target = to.key == open.key ? nullptr : entry(to.key);
    if (target && !replace) return fail(kAlreadyExists);
    // The folder gaining the name is checked before the one losing it, so a read-only volume gives
    // kWriteProtect from the first.
    if (DWORD error = folder_refuses(to.key, true)) return fail(error);
    if (DWORD error = folder_refuses(open.key, false)) return fail(error);
    for (const auto& [other, held] : state.handles) {
        // The renaming handle itself is exempt; every other holder of the file must share
        // deleting.
        if (other != handle && held.file == file &&
            conflict(DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, held.access, held.share)) {
            return fail(kSharingViolation);
        }
    }
    if (target) {
        const std::wstring old_key = to.key;
        if (target->is_folder()) return fail(kAccessDenied);
        std::shared_ptr<FakeFile> old = target->file;
        if (old->read_only || old->running || pending(old_key, *old)) return fail(kAccessDenied);
        // A break-off is chosen before target_refuses runs, so it takes the old name even where
        // that check would have refused the replace.
        if (state.replace_breaks_off) return break_off_replace(old_key, old, posix);
        if (DWORD error = target_refuses(old_key, *target, posix)) return fail(error);
    }
    const std::wstring from_key = open.key;
    // The old name goes first, then the new one is set; both changes go into the volume's log.
    erase_entry(from_key);
    set_entry(to.key, {to.full, file});
    for (auto& [h, held] : state.handles) {
        // Handles open on the file under its old name now carry the new one, so a later
        // delete-on-close marks the name the file has.
        if (held.file == file && held.key == from_key) held.key = to.key;
    }
    return TRUE;
}

}  // namespace

BOOL WINAPI SetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS info_class, LPVOID info,
                                       DWORD info_size) {
    Step step("SetFileInformationByHandle", {hname(file), num(info_class), ptr(info), num(info_size)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    constexpr int kFileRenameInfoEx = 22;
    if (info_class == FileRenameInfo || info_class == kFileRenameInfoEx) {
        // Both rename classes share one path, told apart only by `ex`.
        return rename_by_handle(file, *open, info, info_size, info_class == kFileRenameInfoEx);
    }
    // FileDispositionInfo is the only other class the fake takes; anything else, or too short a
    // buffer, is refused.
    if (info_class != FileDispositionInfo || info_size < sizeof(FILE_DISPOSITION_INFO)) return fail(kInvalidParameter);
    // Needs DELETE access on the handle and a file that is neither read-only nor running.
    if (!deletes(open->access) || open->file->read_only || open->file->running) return fail(kAccessDenied);
    if (DWORD error = folder_refuses(open->key, false)) return fail(error);
    // From now on the name cannot be opened; it goes when the last handle on the file closes.
    std::vector<std::wstring>& names = open->file->pending_names;
    // Removed before it is added, so DeleteFile true marks the name once and false cancels a
    // pending delete of this name.
    names.erase(std::remove(names.begin(), names.end(), open->key), names.end());
    if (static_cast<FILE_DISPOSITION_INFO*>(info)->DeleteFile) names.push_back(open->key);
    return TRUE;
}

BOOL WINAPI CloseHandle(HANDLE handle) {
    Step step("CloseHandle", {hname(handle)});
    if (step.dead()) return FALSE;
    auto it = state.handles.find(handle);
    // When this process calls, only its own handles can be closed; when another program acts, only
    // that program's. Searches are refused here too.
    if (it == state.handles.end() || it->second.ours == (state.other_program > 0) ||
        it->second.kind == FakeWin32::Handle::Search) {
        // Closing a handle twice can close one that another part of the program opened since.
        ADD_FAILURE() << "CloseHandle on a handle the process does not hold (or a search)";
        return fail(kInvalidHandle);
    }
    // Only mutex handles change the count of open mutexes; event and file handles are tracked in
    // close().
    if (it->second.kind == FakeWin32::Handle::Mutex) --state.open_mutexes;
    close(handle);
    return TRUE;
}

DWORD attributes_of(const std::wstring& path) {
    const Name name = resolve(path);
    if (name.error) return fail(name.error), INVALID_FILE_ATTRIBUTES;
    // A folder answers only as a directory, with no other attributes.
    if (folder_exists(name.key)) return FILE_ATTRIBUTE_DIRECTORY;
    std::shared_ptr<FakeFile> file = find(name.key);
    if (!file) return fail(missing_error(name.key)), INVALID_FILE_ATTRIBUTES;
    // A name pending deletion cannot be queried, as it cannot be opened.
    if (pending(name.key, *file)) return fail(kAccessDenied), INVALID_FILE_ATTRIBUTES;
    constexpr DWORD kArchive = 0x20;
    // Every file carries the archive attribute, plus read-only and reparse-point where set.
    return kArchive | (file->read_only ? FILE_ATTRIBUTE_READONLY : 0) |
           (file->reparse_point ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
}

BOOL WINAPI GetFileInformationByHandle(HANDLE file, BY_HANDLE_FILE_INFORMATION* information) {
    Step step("GetFileInformationByHandle", {hname(file), ptr(information)});
    if (step.dead() || injected_failure()) return FALSE;
    FakeWin32::Handle* open = file_handle(file);
    if (!open) return fail(kInvalidHandle);
    // Reading attributes needs that right (GENERIC_READ includes it); an open with no access has not.
    if (!(open->access & (FILE_READ_ATTRIBUTES | GENERIC_READ))) return fail(kAccessDenied);
    const FakeFile& data = *open->file;
    *information = {};
    constexpr DWORD kArchive = 0x20;
    information->dwFileAttributes = kArchive | (data.read_only ? FILE_ATTRIBUTE_READONLY : 0) |
                                    (data.reparse_point ? FILE_ATTRIBUTE_REPARSE_POINT : 0);
    // The volume's serial number, the same for every name on it.
    const std::wstring volume = volume_key(open->key);
    // Derived from the volume key, so every name on one volume reports the same serial.
    information->dwVolumeSerialNumber = static_cast<DWORD>(std::hash<std::wstring>{}(volume));
    information->nFileSizeHigh = static_cast<DWORD>(data.data.size() >> 32);
    information->nFileSizeLow = static_cast<DWORD>(data.data.size());
    // Counts the entries that lead to this file; a file deleted while still held reports zero, a
    // pending name still counts until it goes.
    for (const auto& [key, e] : state.entries) information->nNumberOfLinks += e.file == open->file ? 1 : 0;
    information->nFileIndexHigh = static_cast<DWORD>(data.index >> 32);
    // With the serial, the index lets a caller tell whether two names lead to the same file.
    information->nFileIndexLow = static_cast<DWORD>(data.index);
    return TRUE;
}

DWORD WINAPI GetFileAttributesA(LPCSTR path) {
    Step step("GetFileAttributesA", {str(path)});
    if (step.dead()) return INVALID_FILE_ATTRIBUTES;
    return attributes_of(widen(path));
}

DWORD WINAPI GetFileAttributesW(LPCWSTR path) {
    Step step("GetFileAttributesW", {text(path)});
    if (step.dead()) return INVALID_FILE_ATTRIBUTES;
    check_full_path("GetFileAttributesW", path);
    return attributes_of(path);
}

BOOL WINAPI CreateHardLinkA(LPCSTR new_name, LPCSTR existing_name, LPSECURITY_ATTRIBUTES security) {
    Step step("CreateHardLinkA", {str(new_name), str(existing_name), ptr(security)});
    if (step.dead() || injected_failure()) return FALSE;
    const Name link = resolve(new_name), existing = resolve(existing_name);
    if (link.error || existing.error) return fail(link.error ? link.error : existing.error);
    std::shared_ptr<FakeFile> file = find(existing.key);
    // The existing name must lead to a file; a missing one gets whichever error missing_error
    // chooses for it.
    if (!file) return fail(missing_error(existing.key));
    if (pending(existing.key, *file)) return fail(kAccessDenied);
    // Any entry at the new name, file or folder, refuses the link.
    if (entry(link.key)) return fail(kAlreadyExists);
    if (!folder_exists(parent_of(link.key))) return fail(kPathNotFound);
    if (volume_key(link.key) != volume_key(existing.key)) return fail(kNotSameDevice);
    // Volumes without hard links refuse with kInvalidFunction after all name checks have passed.
    if (!state.volumes[volume_key(link.key)].hard_links) return fail(kInvalidFunction);
    if (DWORD error = folder_refuses(link.key, true)) return fail(error);
    // The new name shares the same FakeFile, so writes through either name show under both.
    set_entry(link.key, {link.full, file});
    // Recorded as passed, for tests to check which links were made.
    state.hard_links_made.push_back(new_name);
    return TRUE;
}

BOOL delete_file(const std::wstring& path) {
    // Used by DeleteFileA and DeleteFileW after their Steps; injected failures come before any
    // path checks.
    if (injected_failure()) return FALSE;
    const Name name = resolve(path);
    if (name.error) return fail(name.error);
    const FakeEntry* e = entry(name.key);
    if (!e) return fail(missing_error(name.key));
    if (e->is_folder()) return fail(kAccessDenied);
    std::shared_ptr<FakeFile> file = e->file;
    if (DWORD error = folder_refuses(name.key, false)) return fail(error);
    // Read-only, running and pending files are denied before sharing is checked.
    if (file->read_only || file->running || pending(name.key, *file)) return fail(kAccessDenied);
    // Every holder must share deleting, or the delete is a sharing violation.
    if (sharing_violation(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return fail(kSharingViolation);
    }
    // Without posix_delete a held file keeps its name as pending; on a posix_delete volume the
    // name goes at once while holders keep the file and its bytes count as used.
    if (!state.volumes[volume_key(name.key)].posix_delete && opened_elsewhere(file)) {
        // Reported as done; the name goes when the last holder lets go.
        file->pending_names.push_back(name.key);
        return TRUE;
    }
    // Nobody holds the file: the name goes now, and the file's bytes go with its last name.
    erase_entry(name.key);
    return TRUE;
}

BOOL WINAPI DeleteFileA(LPCSTR path) {
    Step step("DeleteFileA", {str(path)});
    if (step.dead()) return FALSE;
    return delete_file(widen(path));
}

BOOL WINAPI DeleteFileW(LPCWSTR path) {
    Step step("DeleteFileW", {text(path)});
    if (step.dead()) return FALSE;
    check_full_path("DeleteFileW", path);
    return delete_file(path);
}

// MoveFile, MoveFileEx: a rename within a volume; across volumes, where
// allowed, a copy and a delete, and a copy that breaks off stays where it got to.
BOOL move_file(const std::wstring& from_path, const std::wstring& to_path, DWORD flags) {
    if (injected_failure()) return FALSE;
    // Any other MOVEFILE flag is reported as a mistake and refused.
    if (flags & ~(MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH)) {
        ADD_FAILURE() << "the fake models MOVEFILE_REPLACE_EXISTING, MOVEFILE_COPY_ALLOWED and MOVEFILE_WRITE_THROUGH only";
        return fail(kInvalidParameter);
    }
    const Name from = resolve(from_path), to = resolve(to_path);
    if (from.error || to.error) return fail(from.error ? from.error : to.error);
    const FakeEntry* source = entry(from.key);
    if (!source) return fail(missing_error(from.key));
    if (source->is_folder()) {
        ADD_FAILURE() << "the fake does not move folders";
        return fail(kAccessDenied);
    }
    std::shared_ptr<FakeFile> file = source->file;
    // A name pending deletion cannot be moved.
    if (pending(from.key, *file)) return fail(kAccessDenied);
    if (!folder_exists(parent_of(to.key))) return fail(kPathNotFound);
    const std::wstring from_volume = volume_key(from.key), to_volume = volume_key(to.key);
    const bool same_volume = from_volume == to_volume;
    // Crossing volumes needs MOVEFILE_COPY_ALLOWED; MoveFileA always passes it.
    if (!same_volume && !(flags & MOVEFILE_COPY_ALLOWED)) return fail(kNotSameDevice);
    // Moving a file onto its own name is not a replace.
    const FakeEntry* target = to.key == from.key ? nullptr : entry(to.key);
    if (target && !(flags & MOVEFILE_REPLACE_EXISTING)) return fail(kAlreadyExists);
    if (DWORD error = folder_refuses(to.key, true)) return fail(error);
    // The destination folder is checked first, then the source's folder for deleting.
    if (DWORD error = folder_refuses(from.key, false)) return fail(error);
    // Every holder of the source must share deleting, even for a copy across volumes.
    if (sharing_violation(file, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE)) {
        return fail(kSharingViolation);
    }
    if (target) {
        if (target->is_folder()) return fail(kAccessDenied);
        std::shared_ptr<FakeFile> old = target->file;
        // The name replaced goes with its file unless another name still holds it. A read-only
        // or running target is refused; one open elsewhere is too: by a sharing violation where
        // one holder does not share deleting, else unless a delete takes its name at once.
        if (old->read_only || old->running || pending(to.key, *old)) return fail(kAccessDenied);
        // MoveFileEx replaces the plain way on every volume: never over a name someone holds open
        // (only a rename through a handle may ask for POSIX semantics).
        const bool posix = false;
        // Plain semantics: with holders, the old name is left pending rather than erased.
        if (state.replace_breaks_off) return break_off_replace(to.key, old, posix);
        // Reached only when no break-off is set, so a held target is denied here.
        if (DWORD error = target_refuses(to.key, *target, posix)) return fail(error);
    }
    if (same_volume) {
        // A rename: the same file under its new name; handles open on it follow.
        erase_entry(from.key);
        set_entry(to.key, {to.full, file});
        for (auto& [handle, open] : state.handles) {
            if (open.file == file && open.key == from.key) open.key = to.key;
        }
    } else {
        // Across volumes the file is copied into a new FakeFile, not durable unless written
        // through.
        auto copy = std::make_shared<FakeFile>();
        copy->durable = false;
        copy->read_only = file->read_only;
        // The new name is set before the space check, so a disk-full copy stays under the new name
        // with the bytes that fit, while the source keeps its name. Example: 10 bytes free and a
        // 25-byte file leave a 10-byte copy.
        set_entry(to.key, {to.full, copy});
        const unsigned long long free = free_on(to_volume);
        if (file->data.size() > free) {
            copy->data = file->data.substr(0, free);
            return fail(kDiskFull);
        }
        copy->data = file->data;
        // Write-through makes the copied data durable at once; otherwise a power cut leaves zero
        // bytes.
        if (flags & MOVEFILE_WRITE_THROUGH) copy->durable = true;
        // The source's name goes only after the whole copy is in place.
        erase_entry(from.key);
    }
    // Write-through commits both volumes' logs, so a power cut keeps the move, including the new
    // name.
    if (flags & MOVEFILE_WRITE_THROUGH) {  // not back before the move is on disk
        commit_names(from_volume);
        commit_names(to_volume);
    }
    return TRUE;
}

BOOL WINAPI MoveFileA(LPCSTR from, LPCSTR to) {
    Step step("MoveFileA", {str(from), str(to)});
    if (step.dead()) return FALSE;
    // MoveFileA always allows a copy across volumes, but never replaces an existing name.
    return move_file(widen(from), widen(to), MOVEFILE_COPY_ALLOWED);
}

BOOL WINAPI MoveFileExA(LPCSTR from, LPCSTR to, DWORD flags) {
    Step step("MoveFileExA", {str(from), str(to), num(flags)});
    if (step.dead()) return FALSE;
    // The flags go through as given, so a flag the fake does not model is refused in move_file.
    return move_file(widen(from), widen(to), flags);
}

BOOL WINAPI MoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
    Step step("MoveFileExW", {text(from), text(to), num(flags)});
    if (step.dead()) return FALSE;
    // Both paths go to check_full_path before the move, source first.
    check_full_path("MoveFileExW", from);
    check_full_path("MoveFileExW", to);
    return move_file(from, to, flags);
}
