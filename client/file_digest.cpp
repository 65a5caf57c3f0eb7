/*
 * Computes the SHA-256 of an open file, reading from its current position to its end through a
 * buffer the caller lends. Six bcrypt.dll functions are looked up once per process into a shared
 * global under an INIT_ONCE, and every later call only reads them. When all six resolve and the
 * SHA-256 provider and hash object open, Windows hashes each block; otherwise the portable Sha256
 * runs the same read loop. The result is 0, or the Windows error of the read or hash step that
 * failed.
 */
#include "file_digest.h"

#include <bcrypt.h>

#include "sha256.h"
#include "system_library.h"

namespace tarvex_update {

namespace {

using tarvex_shared::system_function;

// bcrypt.dll's hashing calls, looked up once per process.
struct Bcrypt {
    decltype(&BCryptOpenAlgorithmProvider) open = nullptr;
    decltype(&BCryptCloseAlgorithmProvider) close = nullptr;
    decltype(&BCryptCreateHash) create = nullptr;
    decltype(&BCryptHashData) hash = nullptr;
    decltype(&BCryptFinishHash) finish = nullptr;
    decltype(&BCryptDestroyHash) destroy = nullptr;
    // True only when every one of the six pointers above resolved; file_sha256 never calls through
    // them otherwise.
    bool usable = false;
};

Bcrypt g_bcrypt;
INIT_ONCE g_loaded = INIT_ONCE_STATIC_INIT;

// Returns TRUE even when bcrypt.dll cannot be loaded, so INIT_ONCE counts the work as done,
// `usable` stays false for the rest of the process, and the load is never retried.
BOOL CALLBACK load_once(PINIT_ONCE, PVOID, PVOID*) {
    HMODULE module = tarvex_shared::load_system_library("bcrypt.dll");
    if (!module) return TRUE;
    Bcrypt& b = g_bcrypt;
    b.open = system_function<decltype(b.open)>(module, "BCryptOpenAlgorithmProvider");
    b.close = system_function<decltype(b.close)>(module, "BCryptCloseAlgorithmProvider");
    b.create = system_function<decltype(b.create)>(module, "BCryptCreateHash");
    b.hash = system_function<decltype(b.hash)>(module, "BCryptHashData");
    b.finish = system_function<decltype(b.finish)>(module, "BCryptFinishHash");
    b.destroy = system_function<decltype(b.destroy)>(module, "BCryptDestroyHash");
    b.usable = b.open && b.close && b.create && b.hash && b.finish && b.destroy;
    return TRUE;
}

// One read of the file into `buffer`: its size, 0 at the end; false with `error` set when it failed.
bool read_block(HANDLE file, unsigned char (&buffer)[tarvex_shared::kRulesBufferSize], DWORD& got, DWORD& error) {
    // Zeroed first, so a failed read also reports 0 bytes and ends the caller's loop.
    got = 0;
    if (ReadFile(file, buffer, sizeof buffer, &got, NULL)) return true;
    // A failed read whose last error is 0 still yields a nonzero code, so callers can use 0 to
    // mean success.
    error = GetLastError() != 0 ? GetLastError() : ERROR_READ_FAULT;
    return false;
}

DWORD portable_sha256(HANDLE file, unsigned char (&buffer)[tarvex_shared::kRulesBufferSize],
                      unsigned char (&digest)[32]) {
    tarvex_shared::Sha256 sha;
    DWORD got = 0, error = 0;
    while (read_block(file, buffer, got, error) && got > 0) sha.update(buffer, got);
    if (error == 0) sha.finish(digest);
    return error;
}

}  // namespace

DWORD file_sha256(HANDLE file, unsigned char (&buffer)[tarvex_shared::kRulesBufferSize], unsigned char (&digest)[32]) {
    InitOnceExecuteOnce(&g_loaded, load_once, NULL, NULL);
    const Bcrypt& b = g_bcrypt;
    BCRYPT_ALG_HANDLE algorithm = NULL;
    BCRYPT_HASH_HANDLE hash = NULL;
    // Windows 7 and later keep the hash object themselves when given none.
    if (!b.usable || b.open(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL, 0) != 0) {
        return portable_sha256(file, buffer, digest);
    }
    // The provider opened just above is closed before falling back, so it is not left open.
    if (b.create(algorithm, &hash, NULL, 0, NULL, 0, 0) != 0) {
        b.close(algorithm, 0);
        return portable_sha256(file, buffer, digest);
    }
    DWORD got = 0, error = 0;
    bool hashed = true;
    while (hashed && read_block(file, buffer, got, error) && got > 0) hashed = b.hash(hash, buffer, got, 0) == 0;
    // A read error takes precedence and leaves the digest unfinished; a refused block or a failed
    // finish is reported as ERROR_INVALID_FUNCTION.
    if (error == 0 && (!hashed || b.finish(hash, digest, sizeof digest, 0) != 0)) error = ERROR_INVALID_FUNCTION;
    // The hash object is destroyed before the provider it was created from is closed.
    b.destroy(hash);
    b.close(algorithm, 0);
    return error;
}

}  // namespace tarvex_update
