// Times what checking a signed update costs, for the benchmark (bench/run.sh):
// the verification the updater makes of one file (signer_pin.cpp: WinVerifyTrust,
// Authenticode, no user interface, revocation from the cache only, state
// opened then closed) against one plain SHA-256 pass over the same file, read
// from disk with the buffer size the updater copies with.
// Usage: bench_signature_check FILE COUNT REPORT_FILE
// Runs COUNT rounds, each timing one verification and one hash pass, and
// writes per round:
//   round N first verify|sha256 verify MS result 0xHHHHHHHH sha256 MS
// and once the digest the hash passes found:  digest HEX
// As in the updater, the DLLs each needs are loaded from the system folder
// when first used. The first round verifies first, so its verification is
// what the updater's one verification costs in its fresh process, loading
// the DLLs included; later rounds take the two in a random order.
// Exits 0 when every round ran (a verification that did not pass still counts:
// its result is reported for the benchmark to judge), non-zero otherwise.
#include <windows.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

#include <cstdio>
#include <cwchar>

namespace {

typedef LONG(WINAPI* WinVerifyTrustFn)(HWND, GUID*, LPVOID);
typedef BOOL(WINAPI* AcquireContextFn)(HCRYPTPROV*, LPCWSTR, LPCWSTR, DWORD, DWORD);
typedef BOOL(WINAPI* CreateHashFn)(HCRYPTPROV, ALG_ID, HCRYPTKEY, DWORD, HCRYPTHASH*);
typedef BOOL(WINAPI* HashDataFn)(HCRYPTHASH, const BYTE*, DWORD, DWORD);
typedef BOOL(WINAPI* GetHashParamFn)(HCRYPTHASH, DWORD, BYTE*, DWORD*, DWORD);
typedef BOOL(WINAPI* DestroyHashFn)(HCRYPTHASH);
typedef BOOL(WINAPI* ReleaseContextFn)(HCRYPTPROV, DWORD);

constexpr DWORD kBufferSize = 64 * 1024;  // the updater's copy buffer
constexpr DWORD kDigestSize = 32;

LARGE_INTEGER frequency;

template <typename Function>
Function function_of(const wchar_t* library, const char* name) {
    HMODULE module = LoadLibraryExW(library, NULL, LOAD_LIBRARY_SEARCH_SYSTEM32);
    FARPROC found = module ? GetProcAddress(module, name) : NULL;
    if (!found) ExitProcess(6);  // nothing to measure without it
    return reinterpret_cast<Function>(reinterpret_cast<void*>(found));
}

struct Hashing {
    AcquireContextFn acquire;
    CreateHashFn create;
    HashDataFn data;
    GetHashParamFn get;
    DestroyHashFn destroy;
    ReleaseContextFn release;
};

// Loaded on first use, inside the first timed call.
WinVerifyTrustFn win_verify_trust() {
    static WinVerifyTrustFn found = function_of<WinVerifyTrustFn>(L"wintrust.dll", "WinVerifyTrust");
    return found;
}

const Hashing& hashing() {
    static const Hashing found = {
        function_of<AcquireContextFn>(L"advapi32.dll", "CryptAcquireContextW"),
        function_of<CreateHashFn>(L"advapi32.dll", "CryptCreateHash"),
        function_of<HashDataFn>(L"advapi32.dll", "CryptHashData"),
        function_of<GetHashParamFn>(L"advapi32.dll", "CryptGetHashParam"),
        function_of<DestroyHashFn>(L"advapi32.dll", "CryptDestroyHash"),
        function_of<ReleaseContextFn>(L"advapi32.dll", "CryptReleaseContext"),
    };
    return found;
}

double elapsed_ms(const LARGE_INTEGER& start) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart - start.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// One check as the updater makes it: open the verifier's state, then close it.
LONG verify(const wchar_t* path) {
    WINTRUST_FILE_INFO file = {};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;
    WINTRUST_DATA data = {};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const WinVerifyTrustFn verify_trust = win_verify_trust();
    const LONG result = verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return result;
}

// One SHA-256 pass over the file as read from disk; false if any step failed.
bool hash_file(const wchar_t* path, unsigned char* buffer, BYTE (&digest)[kDigestSize]) {
    const Hashing& crypt = hashing();
    HCRYPTPROV provider = 0;
    if (!crypt.acquire(&provider, NULL, NULL, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) return false;
    HCRYPTHASH hash = 0;
    bool done = false;
    if (crypt.create(provider, CALG_SHA_256, 0, 0, &hash)) {
        HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            bool failed = false;
            for (;;) {
                DWORD got = 0;
                if (!ReadFile(file, buffer, kBufferSize, &got, NULL) || (got != 0 && !crypt.data(hash, buffer, got, 0))) {
                    failed = true;
                    break;
                }
                if (got == 0) break;  // the end of the file
            }
            DWORD size = kDigestSize;
            done = !failed && crypt.get(hash, HP_HASHVAL, digest, &size, 0) && size == kDigestSize;
            CloseHandle(file);
        }
        crypt.destroy(hash);
    }
    crypt.release(provider, 0);
    return done;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) return 2;
    const wchar_t* path = argv[1];
    const int count = _wtoi(argv[2]);
    if (count < 1) return 2;
    FILE* report = _wfopen(argv[3], L"w");
    if (!report) return 3;
    QueryPerformanceFrequency(&frequency);

    static unsigned char buffer[kBufferSize];
    LARGE_INTEGER seed;
    QueryPerformanceCounter(&seed);
    unsigned state = static_cast<unsigned>(seed.QuadPart) | 1u;
    BYTE digest[kDigestSize] = {};
    for (int round = 1; round <= count; ++round) {
        state ^= state << 13;  // xorshift: which of the two goes first this round
        state ^= state >> 17;
        state ^= state << 5;
        if (round == 1) state |= 1;  // the verification first in the fresh process
        double verify_ms = 0, hash_ms = 0;
        LONG result = 0;
        bool hashed = false;
        for (int step = 0; step < 2; ++step) {
            LARGE_INTEGER start;
            QueryPerformanceCounter(&start);
            if ((step == 0) == ((state & 1) != 0)) {
                result = verify(path);
                verify_ms = elapsed_ms(start);
            } else {
                hashed = hash_file(path, buffer, digest);
                hash_ms = elapsed_ms(start);
            }
        }
        if (!hashed) {
            std::fclose(report);
            return 4;
        }
        std::fprintf(report, "round %d first %s verify %.3f result 0x%08lX sha256 %.3f\n", round,
                     (state & 1) ? "verify" : "sha256", verify_ms, static_cast<unsigned long>(result), hash_ms);
    }
    std::fprintf(report, "digest ");
    for (BYTE byte : digest) std::fprintf(report, "%02x", byte);
    std::fprintf(report, "\n");
    return std::fclose(report) == 0 ? 0 : 5;
}
