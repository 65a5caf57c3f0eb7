#include "update_rules.h"

#include "pe_resources.h"
#include "signer_key.h"
#include "signer_pin.h"
#include "whole_image.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// The largest certificate table read: Authenticode signatures with their
// chain and timestamp take a few KiB. A larger one cannot be read, and a
// signature that cannot be read takes nothing.
constexpr std::size_t kCertificateTableLimit = 64 * 1024;

// A read that came back short has no error of its own.
constexpr DWORD kShortRead = 38;  // ERROR_HANDLE_EOF

HANDLE open_for_reading(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

// The open program the readers read, and the error of the read that failed.
struct OpenFile {
    HANDLE handle;
    DWORD error;
};

// The readers ask for a few KiB at a time: one ReadFile each.
bool read_at(void* context, std::uint64_t offset, void* into, std::size_t size) {
    OpenFile& file = *static_cast<OpenFile*>(context);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<long long>(offset);
    DWORD got = 0;
    if (offset > 0xffffffffu || size > 0xffffffffu) return file.error = kShortRead, false;
    if (!SetFilePointerEx(file.handle, at, NULL, FILE_BEGIN) ||
        !ReadFile(file.handle, into, static_cast<DWORD>(size), &got, NULL)) {
        return file.error = GetLastError(), false;
    }
    if (got != size) return file.error = kShortRead, false;
    return true;
}

bool same_key(const unsigned char (&a)[kSha256Size], const unsigned char (&b)[kSha256Size]) {
    for (std::size_t i = 0; i < kSha256Size; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The whole program open in `file`, from its start: its signer as its
// certificate table names it, its list and its version. `installation.pinned`
// is left to the caller, which decides what an ambiguous signer pins.
Reading read_program(OpenFile& file, Installation& installation, unsigned char (&buffer)[kRulesBufferSize],
                     EmbeddedSigner& signer) {
    installation.pinned = false;
    installation.refuses_all = false;
    installation.update_keys_size = 0;
    installation.versioned = false;
    signer = EmbeddedSigner::None;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    std::uint64_t size = 0;
    DWORD head_size = 0;
    if (!SetFilePointerEx(file.handle, start, NULL, FILE_BEGIN)) return Reading{Verdict::CannotTell, GetLastError()};
    const Verdict whole = check_whole(file.handle, buffer, size, head_size);
    if (whole != Verdict::Take) return Reading{whole, whole == Verdict::CannotTell ? GetLastError() : 0};

    const FileBytes bytes = {read_at, &file, size, buffer, head_size};
    unsigned char table[kCertificateTableLimit];
    std::size_t table_size = 0;
    const ResourceResult signature = read_certificate_table(bytes, table, sizeof table, table_size);
    if (signature == ResourceResult::Unreadable) return Reading{Verdict::CannotTell, file.error};
    if (signature == ResourceResult::Missing) return Reading{Verdict::Take, 0};
    signer = embedded_signer_key_digest(table, table_size, installation.signer_key);
    if (signer == EmbeddedSigner::None) return Reading{Verdict::Take, 0};
    if (read_update_keys(bytes, installation.update_keys, kUpdateKeysLimit, installation.update_keys_size) ==
        ResourceResult::Unreadable) {
        return Reading{Verdict::CannotTell, file.error};
    }
    const ResourceResult version = read_file_version(bytes, installation.version);
    if (version == ResourceResult::Unreadable) return Reading{Verdict::CannotTell, file.error};
    installation.versioned = version == ResourceResult::Found;
    return Reading{Verdict::Take, 0};
}

// The signer a successor must have: the installation's own key, or one its list names.
bool accepted(const VerifiedSigner& signer, const void* context) {
    const Installation& installation = *static_cast<const Installation*>(context);
    return same_key(signer.key, installation.signer_key) ||
           update_keys_accept(installation.update_keys, installation.update_keys_size, signer);
}

}  // namespace

bool read_handle_at(void* context, std::uint64_t offset, void* into, std::size_t size) {
    OpenFile file = {*static_cast<HANDLE*>(context), 0};
    return read_at(&file, offset, into, size);
}

Verdict check_whole(HANDLE file, unsigned char (&buffer)[kRulesBufferSize], std::uint64_t& file_size,
                    DWORD& head_size) {
    LARGE_INTEGER length;
    head_size = 0;
    if (!GetFileSizeEx(file, &length) || length.QuadPart < 0) return Verdict::CannotTell;
    file_size = static_cast<std::uint64_t>(length.QuadPart);
    const DWORD wanted = file_size < kRulesBufferSize ? static_cast<DWORD>(file_size) : kRulesBufferSize;
    if (!ReadFile(file, buffer, wanted, &head_size, NULL) || head_size != wanted) return Verdict::CannotTell;
    return is_whole_image(buffer, head_size, file_size) ? Verdict::Take : Verdict::NotWhole;
}

Reading read_installation(const wchar_t* path, Installation& installation, unsigned char (&buffer)[kRulesBufferSize]) {
    installation.pinned = false;
    installation.refuses_all = false;
    OpenFile file = {open_for_reading(path), 0};
    if (file.handle == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const bool none = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        return Reading{none ? Verdict::Take : Verdict::CannotTell, none ? 0 : error};
    }
    EmbeddedSigner signer = EmbeddedSigner::None;
    Reading reading = read_program(file, installation, buffer, signer);
    if (reading.verdict == Verdict::Take && signer == EmbeddedSigner::Ambiguous) {
        // What the readers cannot name for certain, the verifier names: its
        // signer is pinned. One that does not verify names nobody, and an
        // installation that cannot tell its signer takes no successor at all.
        const Verification verified = verify_signature(path, file.handle, NULL, NULL, installation.signer_key);
        if (verified.check == SignatureCheck::CannotTell) {
            reading = Reading{Verdict::CannotTell, verified.error};
        } else {
            installation.refuses_all = verified.check != SignatureCheck::Verified;
        }
    }
    // Pinned only once all of it was read.
    installation.pinned = reading.verdict == Verdict::Take && signer != EmbeddedSigner::None;
    CloseHandle(file.handle);
    return reading;
}

Verdict judge_successor(const Installation& installation, const wchar_t* path, HANDLE file,
                        unsigned char (&buffer)[kRulesBufferSize]) {
    if (!installation.pinned) return Verdict::Take;
    if (installation.refuses_all) return Verdict::OtherSigner;
    unsigned char signer[kSha256Size];
    switch (verify_signature(path, file, accepted, &installation, signer).check) {
    case SignatureCheck::Verified:
        break;
    case SignatureCheck::Refused:
        return Verdict::OtherSigner;
    case SignatureCheck::CannotTell:
        return Verdict::CannotTell;
    }
    // Once installed, the successor is read as it is read here, without
    // verifying it again. Its certificate table lies outside the digest just
    // verified, so anyone could have rewritten it: it must name the signer
    // the verifier found, without doubt, or it would pin another key, none,
    // or have to be verified on every run.
    Installation successor;
    OpenFile open = {file, 0};
    EmbeddedSigner named = EmbeddedSigner::None;
    const Reading read = read_program(open, successor, buffer, named);
    if (read.verdict != Verdict::Take) return read.verdict;
    if (named != EmbeddedSigner::Found || !same_key(successor.signer_key, signer)) return Verdict::OtherSigner;
    // Without a version it could be any release, the oldest included.
    if (installation.versioned && (!successor.versioned || successor.version < installation.version)) {
        return Verdict::Older;
    }
    return Verdict::Take;
}

}  // namespace tarvex_shared
