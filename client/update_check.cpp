// Is there a release for this installation: the feed fetched and read, and
// held against this program's own version and its place in the rollout.
#include "http_transport.h"
#include "own_record.h"
#include "paths.h"
#include "pe_resources.h"
#include "platform.h"
#include "rollout.h"
#include "tarvex_update.h"
#include "update_rules.h"

#include <winhttp.h>

namespace tarvex_update {

namespace {

constexpr ULONGLONG kFeedDeadlineMs = 60 * 1000;
// The computer's name, the serial and the program's path, each with room for its NUL.
constexpr std::size_t kIdentitySize = 2 * (MAX_COMPUTERNAME_LENGTH + 1) + 4 + 2 * (MAX_PATH + 1);

UpdateCheck failed(CheckFailure failure, DWORD error) {
    UpdateCheck check;
    check.offer = Offer::Failed;
    check.failure = failure;
    check.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return check;
}

// This program's file version, from its own version resource as the updater reads it: 0, or why not.
DWORD running_version(std::uint64_t& version) {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(NULL, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    unsigned char buffer[tarvex_shared::kRulesBufferSize];
    std::uint64_t size = 0;
    DWORD head = 0;
    DWORD error = 0;
    SetLastError(0);
    const tarvex_shared::Verdict whole = tarvex_shared::check_whole(file, buffer, size, head);
    if (whole == tarvex_shared::Verdict::NotWhole) {
        error = ERROR_BAD_EXE_FORMAT;
    } else if (whole != tarvex_shared::Verdict::Take) {
        error = GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
    } else {
        const tarvex_shared::FileBytes bytes = {tarvex_shared::read_handle_at, &file, size, buffer, head};
        switch (tarvex_shared::read_file_version(bytes, version)) {
        case tarvex_shared::ResourceResult::Found:
            break;
        case tarvex_shared::ResourceResult::Missing:
            error = ERROR_RESOURCE_TYPE_NOT_FOUND;
            break;
        case tarvex_shared::ResourceResult::Unreadable:
            error = GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
            break;
        }
    }
    CloseHandle(file);
    return error;
}

// This installation's identity for the rollout (see rollout::identity), read
// here, hashed here, never sent. The program's path in its long form, so a
// start through a short name (PROGRA~1) draws as any other.
std::size_t installation_identity(unsigned char (&identity)[kIdentitySize]) {
    wchar_t module[MAX_PATH], path[MAX_PATH];
    DWORD length = GetModuleFileNameW(NULL, module, MAX_PATH);
    if (length >= MAX_PATH) length = 0;
    module[length] = 0;
    const DWORD longer = length ? GetLongPathNameW(module, path, MAX_PATH) : 0;
    const wchar_t* program = longer > 0 && longer < MAX_PATH ? path : module;
    // The \\?\ prefix names the same file.
    if (program[0] == L'\\' && program[1] == L'\\' && program[2] == L'?' && program[3] == L'\\') program += 4;
    DWORD serial = 0;
    wchar_t volume[MAX_PATH];
    if (length == 0 || !GetVolumePathNameW(module, volume, MAX_PATH) ||
        !GetVolumeInformationW(volume, NULL, 0, &serial, NULL, NULL, NULL, 0)) {
        serial = 0;  // still the same on every run
    }
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 1];
    DWORD computer_length = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(computer, &computer_length)) computer[0] = 0;
    return rollout::identity(computer, serial, program, identity, sizeof identity);
}

}  // namespace

UpdateCheck check_for_update(const wchar_t* feed_url, bool allow_http) {
    if (!feed_url || !*feed_url) return failed(CheckFailure::Url, ERROR_INVALID_PARAMETER);
    std::uint64_t running = 0;
    if (const DWORD error = running_version(running)) return failed(CheckFailure::OwnVersion, error);

    http::Connection connection;
    const http::Outcome sent = connection.get(feed_url, allow_http, nullptr);
    if (!sent) return failed(sent.failure == http::Failure::Url ? CheckFailure::Url : CheckFailure::Network, sent.error);
    if (connection.status() != 200) return failed(CheckFailure::HttpStatus, connection.status());

    // One byte more than a feed may have, to tell a feed that is too large.
    unsigned char feed[kMaxFeedSize + 1];
    std::size_t size = 0;
    // A feed that trickles in a byte at a time, each within the read timeout, still ends in time.
    const ULONGLONG deadline = GetTickCount64() + kFeedDeadlineMs;
    while (size < sizeof feed) {
        if (GetTickCount64() > deadline) return failed(CheckFailure::Network, ERROR_WINHTTP_TIMEOUT);
        DWORD got = 0;
        const http::Outcome read = connection.read(feed + size, static_cast<DWORD>(sizeof feed - size), got);
        if (!read) return failed(CheckFailure::Network, read.error);
        if (got == 0) break;
        size += got;
    }

    UpdateCheck check;
    check.feed = parse_feed(feed, size, allow_http, check.release);
    if (!check.feed) {
        check.offer = Offer::Failed;
        check.failure = CheckFailure::Feed;
        return check;
    }
    check.running_version = running;
    const Release& release = check.release;
    if (release.version <= running) {
        check.offer = Offer::UpToDate;
    } else if (probation::rolled_back_here(release.version)) {
        check.offer = Offer::RolledBackHere;  // the updater would refuse it, required or not
    } else if (release.required_below != 0 && running < release.required_below) {
        check.offer = Offer::Available;  // required: whatever the rollout
    } else {
        unsigned char identity[kIdentitySize];
        const std::size_t length = installation_identity(identity);
        const bool offered = rollout::offered(rollout::bucket(identity, length, release.version), release.rollout);
        check.offer = offered ? Offer::Available : Offer::NotOfferedYet;
    }
    return check;
}

}  // namespace tarvex_update
