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

HANDLE open_for_reading(const wchar_t* path) {
    return CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
}

// The readers ask for a few KiB at a time: one ReadFile each.
bool read_at(void* context, std::uint64_t offset, void* into, std::size_t size) {
    HANDLE file = *static_cast<HANDLE*>(context);
    LARGE_INTEGER at;
    at.QuadPart = static_cast<long long>(offset);
    DWORD got = 0;
    return offset <= 0xffffffffu && size <= 0xffffffffu && SetFilePointerEx(file, at, NULL, FILE_BEGIN) &&
           ReadFile(file, into, static_cast<DWORD>(size), &got, NULL) && got == size;
}

bool same_key(const unsigned char (&a)[kSha256Size], const unsigned char (&b)[kSha256Size]) {
    for (std::size_t i = 0; i < kSha256Size; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

Verdict from(ResourceResult result) { return result == ResourceResult::Unreadable ? Verdict::CannotTell : Verdict::Take; }

// Reads the signer, the key list and the version of the whole program open in `file`.
Verdict read_rules(const FileBytes& bytes, Installation& installation) {
    unsigned char table[kCertificateTableLimit];
    std::size_t table_size = 0;
    const ResourceResult signature = read_certificate_table(bytes, table, sizeof table, table_size);
    if (signature != ResourceResult::Found) return from(signature);
    // A certificate table that holds no Authenticode signature names no signer to pin to.
    if (!embedded_signer_key_digest(table, table_size, installation.signer_key)) return Verdict::Take;
    const ResourceResult keys =
        read_update_keys(bytes, installation.update_keys, kUpdateKeysLimit, installation.update_keys_size);
    if (keys == ResourceResult::Unreadable) return Verdict::CannotTell;
    const ResourceResult version = read_file_version(bytes, installation.version);
    if (version == ResourceResult::Unreadable) return Verdict::CannotTell;
    installation.versioned = version == ResourceResult::Found;
    installation.pinned = true;
    return Verdict::Take;
}

}  // namespace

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

namespace {

// Reads the program open in `file` from its position, its start: whole, then its rules.
Verdict read_installation_from(HANDLE file, Installation& installation, unsigned char (&buffer)[kRulesBufferSize]) {
    installation.pinned = false;
    installation.update_keys_size = 0;
    installation.versioned = false;
    std::uint64_t size = 0;
    DWORD head_size = 0;
    Verdict verdict = check_whole(file, buffer, size, head_size);
    if (verdict == Verdict::Take) {
        const FileBytes bytes = {read_at, &file, size, buffer, head_size};
        // Pinned only once all of it was read.
        verdict = read_rules(bytes, installation);
    }
    return verdict;
}

}  // namespace

Verdict read_installation(const wchar_t* path, Installation& installation,
                          unsigned char (&buffer)[kRulesBufferSize]) {
    installation.pinned = false;
    installation.update_keys_size = 0;
    installation.versioned = false;
    HANDLE file = open_for_reading(path);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Verdict::Take : Verdict::CannotTell;
    }
    const Verdict verdict = read_installation_from(file, installation, buffer);
    CloseHandle(file);
    return verdict;
}

Verdict judge_successor(const Installation& installation, const wchar_t* path, HANDLE file,
                        unsigned char (&buffer)[kRulesBufferSize]) {
    if (!installation.pinned) return Verdict::Take;
    unsigned char signer[kSha256Size];
    switch (verify_signature(path, file, signer)) {
    case SignatureCheck::Verified:
        break;
    case SignatureCheck::Refused:
        return Verdict::OtherSigner;
    case SignatureCheck::CannotTell:
        return Verdict::CannotTell;
    }
    if (!same_key(signer, installation.signer_key) &&
        !update_keys_list(installation.update_keys, installation.update_keys_size, signer)) {
        return Verdict::OtherSigner;
    }
    // Once installed, the successor is read as it is read here, without
    // verifying it again. Its certificate table lies outside the digest just
    // verified, so anyone could have rewritten it: it must read as the signer
    // the verifier found, or it would pin another key, or none, or block.
    Installation successor;
    LARGE_INTEGER start;
    start.QuadPart = 0;
    if (!SetFilePointerEx(file, start, NULL, FILE_BEGIN)) return Verdict::CannotTell;
    const Verdict read = read_installation_from(file, successor, buffer);
    if (read != Verdict::Take) return read;
    if (!successor.pinned || !same_key(successor.signer_key, signer)) return Verdict::OtherSigner;
    // Without a version it could be any release, the oldest included.
    if (installation.versioned && (!successor.versioned || successor.version < installation.version)) {
        return Verdict::Older;
    }
    return Verdict::Take;
}

}  // namespace tarvex_shared
