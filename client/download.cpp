// Fetching a release into the staging folder: resumed where an earlier call
// stopped, checked against the feed's size and digest and against the
// updater's own rules, and only then renamed onto the staging path.
#include "file_digest.h"
#include "http_transport.h"
#include "own_record.h"
#include "paths.h"
#include "pe_resources.h"
#include "platform.h"
#include "sha256.h"
#include "tarvex_update.h"
#include "update_rules.h"

#include <winhttp.h>

namespace tarvex_update {

namespace {

using namespace tarvex_shared;
using paths::append;

using paths::kPartName;
using paths::kRecordName;
using paths::kInstalledName;
using paths::kLongestName;
using paths::kStagingFolder;
static_assert(sizeof kPartName / sizeof(wchar_t) - 1 == paths::kInstalledNameLength &&
                  sizeof kRecordName == sizeof kPartName,
              "the download's files must fit wherever the staging path fits");

// The server's validator of the bytes in the part file, and the release they
// belong to. A part is resumed only for the same release, with If-Range
// guarded by this validator: the server sends the rest only if its file is
// still the one the part began with.
constexpr DWORD kMaxValidator = 200;
const char kRecordMagic[8] = {'T', 'V', 'P', 'A', 'R', 'T', '1', '\n'};
struct Record {
    char magic[8];
    std::uint64_t size;
    unsigned char sha256[32];
    std::uint32_t validator_length;  // characters; 0: the server gave none, the part cannot be resumed
    wchar_t validator[kMaxValidator + 1];
};

struct Files {
    wchar_t folder[MAX_PATH];  // with its closing backslash
    wchar_t part[MAX_PATH];
    wchar_t record[MAX_PATH];
    wchar_t staged[MAX_PATH];
};

Download answer(Fetch outcome, DWORD error = 0, Step step = Step::None) {
    Download download;
    download.outcome = outcome;
    download.error = error;
    download.step = step;
    return download;
}

Download file_failure(Step step, DWORD error) {
    return answer(Fetch::File, error != 0 ? error : ERROR_GEN_FAILURE, step);
}

bool same_bytes(const void* a, const void* b, std::size_t size) {
    const unsigned char* x = static_cast<const unsigned char*>(a);
    const unsigned char* y = static_cast<const unsigned char*>(b);
    for (std::size_t i = 0; i < size; ++i) {
        if (x[i] != y[i]) return false;
    }
    return true;
}

// The staging folder, made when missing, and the download's paths in it.
Download locate(Files& files) {
    wchar_t temp[MAX_PATH + 1];
    DWORD error = 0;
    const std::size_t length = paths::temp_directory(temp, error);
    if (length == 0) return file_failure(Step::TempPath, error);
    wchar_t folder[MAX_PATH];
    const std::size_t folder_length = append(folder, append(folder, 0, temp), kStagingFolder);
    folder[folder_length - 1] = 0;  // the directory calls take it without the backslash
    if (!CreateDirectoryW(folder, NULL)) {
        error = GetLastError();
        const DWORD attributes = GetFileAttributesW(folder);
        if (error != ERROR_ALREADY_EXISTS || attributes == INVALID_FILE_ATTRIBUTES ||
            !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
            return file_failure(Step::Folder, error == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : error);
        }
    }
    folder[folder_length - 1] = L'\\';
    append(files.folder, 0, folder);
    append(files.part, append(files.part, 0, folder), kPartName);
    append(files.record, append(files.record, 0, folder), kRecordName);
    append(files.staged, append(files.staged, 0, folder), kInstalledName);
    return answer(Fetch::Staged);
}

// A validator goes into a request header as it is: printable ASCII only, so
// neither a server nor a damaged record can add a line to the request.
bool header_safe(const wchar_t* text, std::size_t length) {
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] < 0x20 || text[i] > 0x7E) return false;
    }
    return true;
}

bool read_record(const wchar_t* path, Record& record) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD got = 0;
    const bool read = ReadFile(file, &record, sizeof record, &got, NULL) && got == sizeof record;
    CloseHandle(file);
    if (!read || !same_bytes(record.magic, kRecordMagic, sizeof kRecordMagic) ||
        record.validator_length > kMaxValidator) {
        return false;
    }
    record.validator[record.validator_length] = 0;
    return header_safe(record.validator, record.validator_length);
}

bool write_record(const wchar_t* path, const Record& record) {
    // Made anew, never written through a link someone left at its name.
    DeleteFileW(path);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const bool ok = WriteFile(file, &record, sizeof record, &written, NULL) && written == sizeof record;
    CloseHandle(file);
    return ok;
}

// Nothing kept: the next call starts from zero.
void discard(const Files& files) {
    DeleteFileW(files.part);
    DeleteFileW(files.record);
}

std::size_t append_number(wchar_t* at, std::size_t length, std::uint64_t value) {
    wchar_t digits[24];
    std::size_t n = 0;
    do {
        digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (n > 0) at[length++] = digits[--n];
    at[length] = 0;
    return length;
}

// A decimal number at `text`, moved past; false when there is none or it overflows.
bool parse_number(const wchar_t*& text, std::uint64_t& value) {
    value = 0;
    const wchar_t* start = text;
    while (*text >= L'0' && *text <= L'9') {
        const std::uint64_t digit = static_cast<std::uint64_t>(*text - L'0');
        if (value > (~std::uint64_t{0} - digit) / 10) return false;
        value = value * 10 + digit;
        ++text;
    }
    return text != start;
}

// "bytes FIRST-LAST/TOTAL", as a 206 response gives its part.
bool parse_content_range(const wchar_t* text, std::uint64_t& first, std::uint64_t& last, std::uint64_t& total) {
    const wchar_t prefix[] = L"bytes ";
    for (std::size_t i = 0; prefix[i]; ++i) {
        if (text[i] != prefix[i]) return false;
    }
    text += sizeof prefix / sizeof prefix[0] - 1;
    if (!parse_number(text, first) || *text++ != L'-') return false;
    if (!parse_number(text, last) || *text++ != L'/') return false;
    return parse_number(text, total) && *text == 0 && first <= last && last < total;
}

constexpr std::uint64_t kOneSecond = 10 * 1000 * 1000;  // in FILETIME's 100 ns

std::uint64_t to_number(const FILETIME& time) {
    return static_cast<std::uint64_t>(time.dwHighDateTime) << 32 | time.dwLowDateTime;
}

// The validator If-Range may carry: a strong ETag, else a strong Last-Modified (a weak one may not be used).
DWORD read_validator(const http::Connection& connection, wchar_t (&validator)[kMaxValidator + 1]) {
    if (connection.header(WINHTTP_QUERY_ETAG, validator, kMaxValidator + 1) && validator[0] == L'"' &&
        header_safe(validator, paths::length_of(validator))) {
        return static_cast<DWORD>(paths::length_of(validator));
    }
    // A date is a strong validator only when the file had not changed for a second when it was sent.
    FILETIME modified, sent;
    const bool strong = connection.header_time(WINHTTP_QUERY_LAST_MODIFIED, modified) &&
                        connection.header_time(WINHTTP_QUERY_DATE, sent) &&
                        to_number(sent) >= to_number(modified) + kOneSecond;
    if (strong && connection.header(WINHTTP_QUERY_LAST_MODIFIED, validator, kMaxValidator + 1) && validator[0] != 0 &&
        header_safe(validator, paths::length_of(validator))) {
        return static_cast<DWORD>(paths::length_of(validator));
    }
    validator[0] = 0;
    return 0;
}

bool write_all(HANDLE file, const unsigned char* data, DWORD size, DWORD& error) {
    while (size > 0) {
        DWORD written = 0;
        if (!WriteFile(file, data, size, &written, NULL) || written == 0) {
            error = written == 0 && GetLastError() == 0 ? ERROR_WRITE_FAULT : GetLastError();
            return false;
        }
        data += written;
        size -= written;
    }
    return true;
}

// The part file, open for appending and for nobody else to write.
struct Part {
    HANDLE file = INVALID_HANDLE_VALUE;
    ~Part() {
        if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    }
};

// The part file, opened or made, for appending and for nobody else to
// write. A link left at its name (a hard link, or a reparse point) is removed
// with the record, never written through: the part is made anew.
HANDLE open_part(const Files& files) {
    const DWORD access = GENERIC_READ | GENERIC_WRITE;
    HANDLE file = CreateFileW(files.part, access, FILE_SHARE_READ, NULL, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, NULL);
    if (file == INVALID_HANDLE_VALUE) return file;
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(file, &info)) {
        const DWORD error = GetLastError();
        CloseHandle(file);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && info.nNumberOfLinks <= 1) return file;
    CloseHandle(file);
    discard(files);
    return CreateFileW(files.part, access, FILE_SHARE_READ, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
}

// Empties the part file and records the release and validator it is now fetched as.
Download restart(const Files& files, HANDLE part, const Release& release, const http::Connection& connection) {
    LARGE_INTEGER zero = {};
    if (!SetFilePointerEx(part, zero, NULL, FILE_BEGIN) || !SetEndOfFile(part)) {
        return file_failure(Step::Write, GetLastError());
    }
    Record record = {};
    for (std::size_t i = 0; i < sizeof record.magic; ++i) record.magic[i] = kRecordMagic[i];
    record.size = release.size;
    for (std::size_t i = 0; i < sizeof record.sha256; ++i) record.sha256[i] = release.sha256[i];
    record.validator_length = read_validator(connection, record.validator);
    // Written before any byte of the new file: a part never holds bytes its record does not describe.
    if (!write_record(files.record, record)) return file_failure(Step::Write, GetLastError());
    return answer(Fetch::Staged);
}

// The response's status and headers against what was asked: where the body
// goes in the part file (`offset`), or why it cannot be used.
Download accept_response(const Files& files, HANDLE part, const Release& release,
                         const http::Connection& connection, std::uint64_t& offset) {
    wchar_t header[128];
    if (connection.status() == 206 && offset > 0) {
        std::uint64_t first = 0, last = 0, total = 0;
        if (!connection.header(WINHTTP_QUERY_CONTENT_RANGE, header, 128) ||
            !parse_content_range(header, first, last, total)) {
            return answer(Fetch::HttpStatus, 206);
        }
        if (total != release.size) return answer(Fetch::WrongSize);
        if (first != offset || last != total - 1) return answer(Fetch::HttpStatus, 206);
        return answer(Fetch::Staged);
    }
    // The rest of a file shorter than the part, its validator unchanged: the server contradicts the feed.
    if (connection.status() == 416 && offset > 0) return answer(Fetch::WrongSize);
    if (connection.status() != 200) return answer(Fetch::HttpStatus, connection.status());
    // The whole file (the server ignored the range, or its file changed): from zero.
    offset = 0;
    if (connection.header(WINHTTP_QUERY_CONTENT_LENGTH, header, 128)) {
        const wchar_t* text = header;
        std::uint64_t length = 0;
        if (parse_number(text, length) && *text == 0 && length != release.size) return answer(Fetch::WrongSize);
    }
    return restart(files, part, release, connection);
}

// Fetches what the part file lacks. On success the part holds `release.size`
// bytes, flushed; on failure it keeps what may be resumed.
Download fetch(const Files& files, const Release& release, const wchar_t* url, bool allow_http, Progress progress,
               void* context, unsigned char (&buffer)[kRulesBufferSize], std::uint64_t& resumed_at) {
    Part part;
    part.file = open_part(files);
    if (part.file == INVALID_HANDLE_VALUE) return file_failure(Step::Create, GetLastError());
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(part.file, &length)) return file_failure(Step::Create, GetLastError());

    Record record;
    const bool resumable = read_record(files.record, record) && record.size == release.size &&
                           same_bytes(record.sha256, release.sha256, sizeof record.sha256) &&
                           record.validator_length > 0 && static_cast<std::uint64_t>(length.QuadPart) <= release.size;
    std::uint64_t offset = resumable ? static_cast<std::uint64_t>(length.QuadPart) : 0;
    resumed_at = offset;
    if (offset == release.size) return answer(Fetch::Staged);  // all there from an earlier call, which could not stage it

    // Room for the rest, asked before a byte is fetched: a feed's size must not fill the disk.
    ULARGE_INTEGER room = {};
    if (GetDiskFreeSpaceExW(files.folder, &room, NULL, NULL) && room.QuadPart < release.size - offset) {
        return file_failure(Step::Write, ERROR_DISK_FULL);
    }

    // Range and If-Range: the rest, or the whole file if it is no longer the one the part began with.
    wchar_t headers[64 + kMaxValidator];
    std::size_t at = 0;
    if (offset > 0) {
        at = append(headers, at, L"Range: bytes=");
        at = append_number(headers, at, offset);
        at = append(headers, at, L"-\r\nIf-Range: ");
        at = append(headers, at, record.validator);
        at = append(headers, at, L"\r\n");
    }
    http::Connection connection;
    const http::Outcome sent = connection.get(url, allow_http, offset > 0 ? headers : nullptr);
    if (!sent) return answer(sent.failure == http::Failure::Url ? Fetch::Url : Fetch::Network, sent.error);
    Download accepted = accept_response(files, part.file, release, connection, offset);
    resumed_at = offset;
    if (accepted.outcome != Fetch::Staged) return accepted;

    LARGE_INTEGER end = {};
    if (!SetFilePointerEx(part.file, end, NULL, FILE_END)) return file_failure(Step::Write, GetLastError());
    std::uint64_t received = offset;
    if (progress && !progress(context, received, release.size)) return answer(Fetch::Cancelled);
    for (;;) {
        DWORD got = 0;
        const http::Outcome read = connection.read(buffer, sizeof buffer, got);
        if (!read) return answer(Fetch::Network, read.error);
        if (got == 0) break;
        if (got > release.size - received) return answer(Fetch::WrongSize);
        DWORD error = 0;
        if (!write_all(part.file, buffer, got, error)) return file_failure(Step::Write, error);
        received += got;
        if (progress && !progress(context, received, release.size)) return answer(Fetch::Cancelled);
    }
    // The server ended early (the connection was cut): what came is kept for the next call.
    if (received < release.size) return answer(Fetch::Network, ERROR_WINHTTP_CONNECTION_ERROR);
    if (!FlushFileBuffers(part.file)) return file_failure(Step::Flush, GetLastError());
    return answer(Fetch::Staged);
}

// Renames the file open in `file` (with DELETE access) over `target`, a full
// path, as FILE_RENAME_INFO documents it; where a system takes only its own
// form of the path (\??\C:\..., \??\UNC\server\...), in that form: 0, or the error.
DWORD rename_held(HANDLE file, const wchar_t* target) {
    constexpr std::size_t kRoom = MAX_PATH + 8;
    union {
        FILE_RENAME_INFO info;
        unsigned char bytes[sizeof(FILE_RENAME_INFO) + kRoom * sizeof(wchar_t)];
    } rename = {};
    rename.info.ReplaceIfExists = TRUE;
    rename.info.RootDirectory = NULL;
    wchar_t* name = rename.info.FileName;
    DWORD error = 0;
    for (int form = 0; form < 2; ++form) {
        const wchar_t* rest = target;
        std::size_t length = 0;
        if (form == 1) {
            if (rest[0] == L'\\' && rest[1] == L'\\' && rest[2] == L'?' && rest[3] == L'\\') {
                length = append(name, 0, L"\\??\\");
                rest += 4;
            } else if (rest[0] == L'\\' && rest[1] == L'\\') {
                length = append(name, 0, L"\\??\\UNC\\");
                rest += 2;
            } else {
                length = append(name, 0, L"\\??\\");
            }
        }
        if (length + paths::length_of(rest) >= kRoom) return ERROR_FILENAME_EXCED_RANGE;
        length = append(name, length, rest);
        rename.info.FileNameLength = static_cast<DWORD>(length * sizeof(wchar_t));
        if (SetFileInformationByHandle(file, FileRenameInfo, &rename, sizeof rename)) return 0;
        error = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
        // Only a path the call could not take is tried again in the other form.
        if (error != ERROR_INVALID_PARAMETER && error != ERROR_INVALID_NAME && error != ERROR_PATH_NOT_FOUND &&
            error != ERROR_BAD_PATHNAME) {
            return error;
        }
    }
    return error;
}

// Renames the checked file, held open in `checked`, onto the staging path
// through a handle of its own with DELETE access, opened by name and then
// made sure to be that same file (volume and file index): 0, or the error.
DWORD rename_checked(HANDLE checked, const Files& files) {
    HANDLE file = CreateFileW(files.part, DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
    BY_HANDLE_FILE_INFORMATION a = {}, b = {};
    DWORD error = 0;
    if (!GetFileInformationByHandle(checked, &a) || !GetFileInformationByHandle(file, &b)) {
        error = GetLastError() != 0 ? GetLastError() : ERROR_GEN_FAILURE;
    } else if (a.dwVolumeSerialNumber != b.dwVolumeSerialNumber || a.nFileIndexHigh != b.nFileIndexHigh ||
               a.nFileIndexLow != b.nFileIndexLow) {
        error = ERROR_FILE_INVALID;  // another file was put at its name
    } else {
        error = rename_held(file, files.staged);
    }
    CloseHandle(file);
    return error;
}

Download from_verdict(Verdict verdict, DWORD error) {
    switch (verdict) {
    case Verdict::Take:
        return answer(Fetch::Staged);
    case Verdict::NotWhole:
        return answer(Fetch::NotWhole);
    case Verdict::OtherSigner:
        return answer(Fetch::OtherSigner);
    case Verdict::Older:
        return answer(Fetch::Older);
    case Verdict::CannotTell:
        break;
    }
    return answer(Fetch::Unreadable, error != 0 ? error : ERROR_GEN_FAILURE);
}

// The whole download, open in `file`, against the feed's size and digest,
// then against the updater's rules for this installation.
Download check(HANDLE file, const wchar_t* path, const Release& release, unsigned char (&buffer)[kRulesBufferSize]) {
    LARGE_INTEGER length = {};
    if (!GetFileSizeEx(file, &length)) return answer(Fetch::Unreadable, GetLastError());
    if (static_cast<std::uint64_t>(length.QuadPart) != release.size) return answer(Fetch::WrongSize);
    unsigned char sha256[kSha256Size];
    if (const DWORD error = file_sha256(file, buffer, sha256)) return answer(Fetch::Unreadable, error);
    if (!same_bytes(sha256, release.sha256, kSha256Size)) return answer(Fetch::WrongDigest);

    // The updater's own rules, in its own order: a whole program, then what this installation asks of it.
    LARGE_INTEGER start = {};
    if (!SetFilePointerEx(file, start, NULL, FILE_BEGIN)) return answer(Fetch::Unreadable, GetLastError());
    std::uint64_t size = 0;
    DWORD head = 0;
    SetLastError(0);
    Verdict verdict = check_whole(file, buffer, size, head);
    if (verdict != Verdict::Take) return from_verdict(verdict, GetLastError());
    // Judged against the tarvex.exe the updater replaces, whatever this program is called.
    wchar_t installed[MAX_PATH];
    DWORD error = 0;
    const std::size_t folder = paths::own_folder(installed, kLongestName, error);
    if (folder == 0) return answer(Fetch::Unreadable, error);
    append(installed, folder, kInstalledName);
    Installation installation;
    const Reading reading = read_installation(installed, installation, buffer);
    // A program that is not whole pins nothing, as the updater sees it too.
    if (reading.verdict != Verdict::Take && reading.verdict != Verdict::NotWhole) {
        return from_verdict(reading.verdict, reading.error);
    }
    SetLastError(0);
    verdict = judge_successor(installation, path, file, buffer);
    if (verdict != Verdict::Take) return from_verdict(verdict, GetLastError());
    // Its own version must be the feed's, or the next check would offer it again after every update.
    if (!SetFilePointerEx(file, start, NULL, FILE_BEGIN)) return answer(Fetch::Unreadable, GetLastError());
    SetLastError(0);
    verdict = check_whole(file, buffer, size, head);
    if (verdict != Verdict::Take) return from_verdict(verdict, GetLastError());
    std::uint64_t version = 0;
    const FileBytes bytes = {read_handle_at, &file, size, buffer, head};
    switch (read_file_version(bytes, version)) {
    case ResourceResult::Found:
        return version == release.version ? answer(Fetch::Staged) : answer(Fetch::WrongVersion);
    case ResourceResult::Missing:
        return answer(Fetch::WrongVersion);
    case ResourceResult::Unreadable:
        break;
    }
    return answer(Fetch::Unreadable, GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT);
}

// Whether an earlier call staged this very release, still as it was checked: then nothing is fetched.
bool already_staged(const Files& files, const Release& release, unsigned char (&buffer)[kRulesBufferSize]) {
    HANDLE file = CreateFileW(files.staged, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER length = {};
    const bool same = GetFileSizeEx(file, &length) && static_cast<std::uint64_t>(length.QuadPart) == release.size &&
                      check(file, files.staged, release, buffer).outcome == Fetch::Staged;
    CloseHandle(file);
    return same;
}

}  // namespace

Download download_update(const Release& release, Progress progress, void* context, bool allow_http) {
    if (release.size == 0) return answer(Fetch::WrongSize);
    wchar_t url[kMaxUrlLength + 1];
    std::size_t length = 0;
    for (; release.url[length] != 0 && length < kMaxUrlLength; ++length) {
        const unsigned char c = static_cast<unsigned char>(release.url[length]);
        if (c <= 0x20 || c >= 0x7F) return answer(Fetch::Url, ERROR_WINHTTP_INVALID_URL);
        url[length] = static_cast<wchar_t>(c);
    }
    url[length] = 0;
    if (length == 0 || release.url[length] != 0) return answer(Fetch::Url, ERROR_WINHTTP_INVALID_URL);
    // The updater would refuse it: not a byte is fetched.
    if (probation::rolled_back_here(release.version)) return answer(Fetch::RolledBack);

    Files files;
    Download result = locate(files);
    if (!result) return result;
    unsigned char buffer[kRulesBufferSize];
    if (already_staged(files, release, buffer)) {
        result.resumed_at = release.size;
        return result;
    }
    std::uint64_t resumed_at = 0;
    result = fetch(files, release, url, allow_http, progress, context, buffer, resumed_at);
    if (result) {
        // Held from the digest to the rename, which goes through a handle to
        // this same file: what is checked is what is staged, whatever is done
        // to the name meanwhile. Nobody may write it; the signature check opens
        // it by name, so this handle shares it for reading and renaming.
        HANDLE file = CreateFileW(files.part, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                  FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (file == INVALID_HANDLE_VALUE) return answer(Fetch::Unreadable, GetLastError());
        result = check(file, files.part, release, buffer);
        if (result) {
            if (const DWORD error = rename_checked(file, files)) result = answer(Fetch::Stage, error, Step::Rename);
        }
        CloseHandle(file);
    }
    switch (result.outcome) {
    case Fetch::Staged:
        DeleteFileW(files.record);
        break;
    case Fetch::WrongSize:
    case Fetch::WrongDigest:
    case Fetch::WrongVersion:
    case Fetch::NotWhole:
    case Fetch::OtherSigner:
    case Fetch::Older:
        discard(files);  // the updater would refuse it: never kept, never staged
        break;
    case Fetch::HttpStatus:
        // A 206 that does not answer the range asked: the part cannot be resumed from that server.
        if (result.error == 206) discard(files);
        break;
    default:
        break;  // kept: the next call checks it again without fetching it
    }
    result.resumed_at = resumed_at;
    return result;
}

}  // namespace tarvex_update
