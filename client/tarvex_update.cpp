#include "tarvex_update.h"

#include "layout.h"
#include "paths.h"
#include "platform.h"

namespace tarvex_update {

namespace {

using paths::append;
using paths::length_of;

using tarvex_shared::layout::kStagedName;
using tarvex_shared::layout::kStagingFolder;
using tarvex_shared::layout::kUpdaterWide;

// Temporary files are named "tv" + four hex digits + ".tmp": no longer than
// "tarvex.exe", so every temporary directory the updater accepts fits them,
// and distinct enough that a leftover can be told from anything else.
constexpr std::size_t kTemporaryNameLength = 10;
constexpr unsigned kNameAttempts = 16;
// ReadFile/WriteFile take a DWORD count; larger blocks go in pieces.
constexpr std::size_t kMaxBlock = 1u << 30;
constexpr DWORD kCopyBuffer = 32 * 1024;

static_assert(sizeof kStagedName / sizeof(wchar_t) - 1 == kTemporaryNameLength, "names must fit alike");
// The longest accepted temporary directory + "Tarvex\" + a file name, and a NUL, fit a MAX_PATH buffer.
static_assert(kMaxTempPathLength + tarvex_shared::layout::length_of(kStagingFolder) + kTemporaryNameLength < MAX_PATH,
              "paths must fit the buffers");

Result failed(Step step, DWORD error) {
    Result result;
    result.step = step;
    // A failing call that left no error code still must not read as success.
    result.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return result;
}

Result failed_with_last_error(Step step) { return failed(step, GetLastError()); }

// "tv" + four hex digits + ".tmp", in any case.
bool is_temporary_name(const wchar_t* name) {
    if (length_of(name) != kTemporaryNameLength) return false;
    auto lower = [](wchar_t c) { return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c; };
    if (lower(name[0]) != L't' || lower(name[1]) != L'v') return false;
    for (int i = 2; i < 6; ++i) {
        const wchar_t c = lower(name[i]);
        if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
    }
    return name[6] == L'.' && lower(name[7]) == L't' && lower(name[8]) == L'm' && lower(name[9]) == L'p';
}

void format_temporary_name(wchar_t* at, unsigned number) {
    const wchar_t digits[] = L"0123456789abcdef";
    at[0] = L't';
    at[1] = L'v';
    for (int i = 0; i < 4; ++i) at[2 + i] = digits[(number >> (12 - 4 * i)) & 0xF];
    append(at, 6, L".tmp");
}

// `folder` (ending in a backslash) exists as a directory afterwards, or the result says why not.
Result ensure_folder(wchar_t* folder, std::size_t length) {
    folder[length - 1] = 0;  // the directory calls take it without the backslash
    Result result;
    const DWORD attributes = GetFileAttributesW(folder);
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) result = failed(Step::Folder, ERROR_ALREADY_EXISTS);
    } else if (!CreateDirectoryW(folder, NULL)) {
        // Another staging may have created it just now; anything else is an error.
        const DWORD error = GetLastError();
        if (error != ERROR_ALREADY_EXISTS) result = failed(Step::Folder, error);
    }
    folder[length - 1] = L'\\';
    return result;
}

// Deletes what killed stagings left behind. A file another staging is still
// writing is open without delete sharing, so its delete fails and it stays.
void remove_leftovers(wchar_t* folder, std::size_t length) {
    append(folder, length, L"tv????.tmp");
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(folder, &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            // The pattern also matches short names and shorter names; only our own go.
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || !is_temporary_name(found.cFileName)) continue;
            append(folder, length, found.cFileName);
            DeleteFileW(folder);
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    folder[length] = 0;
}

}  // namespace

Stager::~Stager() { abort(); }

void Stager::abort() {
    if (file_) {
        CloseHandle(file_);
        DeleteFileW(temporary_);
        file_ = nullptr;
    }
    failure_ = failed(Step::NotStarted, ERROR_INVALID_HANDLE);
}

void Stager::fail(Step step, std::uint32_t error) {
    abort();
    failure_ = failed(step, error);
}

Result Stager::begin() {
    abort();
    Result result = open_temporary();
    if (!result) failure_ = result;
    return result;
}

Result Stager::open_temporary() {
    wchar_t temp[MAX_PATH + 1];
    DWORD error = 0;
    if (paths::temp_directory(temp, error) == 0) return failed(Step::TempPath, error);

    // temp + "Tarvex\" + a 10-character name stays below MAX_PATH for every accepted length.
    wchar_t folder[MAX_PATH];
    std::size_t length = append(folder, 0, temp);
    length = append(folder, length, kStagingFolder);
    if (Result result = ensure_folder(folder, length); !result) return result;
    remove_leftovers(folder, length);

    append(staged_, append(staged_, 0, folder), kStagedName);
    append(temporary_, 0, folder);

    // Names start at a point that differs between processes and over time; a
    // taken name (another staging under way) moves on to the next.
    const unsigned start = static_cast<unsigned>(GetTickCount() ^ (GetCurrentProcessId() << 4));
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        format_temporary_name(temporary_ + length, start + attempt);
        HANDLE file = CreateFileW(temporary_, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            file_ = file;
            return Result{};
        }
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS) return failed(Step::Create, error);
    }
    return failed(Step::Create, ERROR_FILE_EXISTS);
}

Result Stager::write(const void* data, std::size_t size) {
    if (!file_) return failure_;
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const DWORD block = static_cast<DWORD>(size < kMaxBlock ? size : kMaxBlock);
        DWORD written = 0;
        if (!WriteFile(file_, bytes, block, &written, NULL)) {
            fail(Step::Write, GetLastError());
            return failure_;
        }
        if (written == 0) {  // no progress and no error: give up rather than spin
            fail(Step::Write, ERROR_WRITE_FAULT);
            return failure_;
        }
        bytes += written;
        size -= written;
    }
    return Result{};
}

Result Stager::commit() {
    if (!file_) return failure_;
    // The data reaches the disk before the name does, so a power cut after the
    // rename cannot leave a staged file with lost contents.
    if (!FlushFileBuffers(file_)) {
        fail(Step::Flush, GetLastError());
        return failure_;
    }
    HANDLE file = file_;
    file_ = nullptr;
    if (!CloseHandle(file)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary_);
        fail(Step::Close, error);
        return failure_;
    }
    if (!MoveFileExW(temporary_, staged_, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD error = GetLastError();
        DeleteFileW(temporary_);
        fail(Step::Rename, error);
        return failure_;
    }
    failure_ = failed(Step::NotStarted, ERROR_INVALID_HANDLE);
    return Result{};
}

Result stage_file(const wchar_t* source) {
    HANDLE input = CreateFileW(source, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (input == INVALID_HANDLE_VALUE) return failed_with_last_error(Step::SourceOpen);

    Stager stager;
    Result result = stager.begin();
    unsigned char buffer[kCopyBuffer];
    while (result) {
        DWORD read = 0;
        if (!ReadFile(input, buffer, sizeof buffer, &read, NULL)) {
            result = failed_with_last_error(Step::SourceRead);
            break;
        }
        if (read == 0) break;  // end of file
        result = stager.write(buffer, read);
    }
    // Closed before the rename, in case the source is the staging path itself.
    CloseHandle(input);
    if (result) result = stager.commit();
    return result;  // a failure leaves the stager to remove its temporary file
}

Result start_updater() {
    wchar_t path[MAX_PATH];
    DWORD error = 0;
    bool installed_name = false;
    const std::size_t name =
        paths::own_folder(path, tarvex_shared::layout::length_of(kUpdaterWide), error, &installed_name);
    if (name == 0) return failed(Step::ModulePath, error);
    // The updater would install and start a tarvex.exe beside this program and leave it old for good.
    if (!installed_name) return failed(Step::NotInstalledProgram, ERROR_NOT_SUPPORTED);

    wchar_t application[MAX_PATH];
    append(application, append(application, 0, path), kUpdaterWide);

    // CreateProcessW may write to the command line, so it gets its own buffer.
    wchar_t command_line[MAX_PATH + 2];
    append(command_line, append(command_line, append(command_line, 0, L"\""), application), L"\"");

    // The folder without its last backslash, except for a drive's root ("C:\", "\\?\C:\").
    wchar_t* folder = path;
    if (!(name >= 2 && path[name - 2] == L':')) path[name - 1] = 0;

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    if (!CreateProcessW(application, command_line, NULL, NULL, FALSE, CREATE_NO_WINDOW, NULL, folder, &startup,
                        &process)) {
        return failed_with_last_error(Step::Start);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return Result{};
}

}  // namespace tarvex_update
