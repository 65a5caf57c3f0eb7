#include "signer_pin.h"

#include "system_library.h"

namespace {

typedef LONG(WINAPI* WinVerifyTrustFn)(HWND, GUID*, LPVOID);
typedef CRYPT_PROVIDER_DATA*(WINAPI* ProviderDataFn)(HANDLE);
typedef CRYPT_PROVIDER_SGNR*(WINAPI* SignerFn)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
typedef CRYPT_PROVIDER_CERT*(WINAPI* CertificateFn)(CRYPT_PROVIDER_SGNR*, DWORD);
typedef BOOL(WINAPI* CompareKeysFn)(DWORD, CERT_PUBLIC_KEY_INFO*, CERT_PUBLIC_KEY_INFO*);

// WINTRUST_ACTION_GENERIC_VERIFY_V2: Authenticode.
const GUID kAuthenticode = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

// Results that say the file's own signature is missing or does not match its
// bytes; any other failure concerns the chain of certificates above a digest that verified.
constexpr LONG kNoSignature = static_cast<LONG>(0x800B0100);     // TRUST_E_NOSIGNATURE
constexpr LONG kBadDigest = static_cast<LONG>(0x80096010);       // TRUST_E_BAD_DIGEST
constexpr LONG kUnknownForm = static_cast<LONG>(0x800B0003);     // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr LONG kUnknownProvider = static_cast<LONG>(0x800B0001);  // TRUST_E_PROVIDER_UNKNOWN
// Revocation could not be looked up in the cache: unknown, which is not revoked.
constexpr LONG kRevocationUnknown = static_cast<LONG>(0x800B010E);  // CERT_E_REVOCATION_FAILURE

struct Check {
    WINTRUST_FILE_INFO file;
    WINTRUST_DATA data;
    LONG result;
};

// Verifies one file and keeps the verifier's state open, for its signer's key.
// No user interface, and nothing fetched from the network: an offline machine does not wait.
void verify(WinVerifyTrustFn verify_trust, const wchar_t* path, Check& check) {
    check.file = WINTRUST_FILE_INFO();
    check.file.cbStruct = sizeof check.file;
    check.file.pcwszFilePath = path;
    check.data = WINTRUST_DATA();
    check.data.cbStruct = sizeof check.data;
    check.data.dwUIChoice = WTD_UI_NONE;
    check.data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    check.data.dwUnionChoice = WTD_CHOICE_FILE;
    check.data.pFile = &check.file;
    check.data.dwStateAction = WTD_STATEACTION_VERIFY;
    check.data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    GUID action = kAuthenticode;
    check.result = verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &check.data);
}

void close(WinVerifyTrustFn verify_trust, Check& check) {
    check.data.dwStateAction = WTD_STATEACTION_CLOSE;
    GUID action = kAuthenticode;
    verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &check.data);
}

// The public key of the certificate that signed the checked file, or null.
CERT_PUBLIC_KEY_INFO* signer_key(HMODULE wintrust, const Check& check) {
    const ProviderDataFn provider_data = system_function<ProviderDataFn>(wintrust, "WTHelperProvDataFromStateData");
    const SignerFn signer_of = system_function<SignerFn>(wintrust, "WTHelperGetProvSignerFromChain");
    const CertificateFn certificate_of = system_function<CertificateFn>(wintrust, "WTHelperGetProvCertFromChain");
    if (!provider_data || !signer_of || !certificate_of) return NULL;
    CRYPT_PROVIDER_DATA* provider = provider_data(check.data.hWVTStateData);
    CRYPT_PROVIDER_SGNR* signer = provider ? signer_of(provider, 0, FALSE, 0) : NULL;
    CRYPT_PROVIDER_CERT* certificate = signer ? certificate_of(signer, 0) : NULL;
    if (!certificate || !certificate->pCert || !certificate->pCert->pCertInfo) return NULL;
    return &certificate->pCert->pCertInfo->SubjectPublicKeyInfo;
}

}  // namespace

bool signer_pin_allows(const wchar_t* installed, const wchar_t* incoming) {
    // Without the means to check, a signed installation takes nothing.
    HMODULE wintrust = load_system_library("wintrust.dll");
    HMODULE crypt32 = wintrust ? load_system_library("crypt32.dll") : NULL;
    if (!crypt32) return false;
    const WinVerifyTrustFn verify_trust = system_function<WinVerifyTrustFn>(wintrust, "WinVerifyTrust");
    const CompareKeysFn same_key = system_function<CompareKeysFn>(crypt32, "CertComparePublicKeyInfo");
    if (!verify_trust || !same_key) return false;

    Check anchor;
    verify(verify_trust, installed, anchor);
    // "No signature" is also the answer for a file that could not be opened
    // (a scanner holding it): only the last error tells them apart.
    const DWORD reason = GetLastError();
    const bool truly_unsigned = anchor.result != kNoSignature || static_cast<LONG>(reason) == kNoSignature ||
                                static_cast<LONG>(reason) == kUnknownForm ||
                                static_cast<LONG>(reason) == kUnknownProvider;
    if ((anchor.result == kNoSignature || anchor.result == kBadDigest || anchor.result == kUnknownForm) &&
        truly_unsigned) {
        close(verify_trust, anchor);
        return true;
    }
    Check candidate;
    verify(verify_trust, incoming, candidate);
    bool allowed = false;
    if (candidate.result == 0 || candidate.result == kRevocationUnknown) {
        CERT_PUBLIC_KEY_INFO* anchor_key = signer_key(wintrust, anchor);
        CERT_PUBLIC_KEY_INFO* candidate_key = signer_key(wintrust, candidate);
        allowed = anchor_key && candidate_key &&
                  same_key(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, anchor_key, candidate_key);
    }
    close(verify_trust, candidate);
    close(verify_trust, anchor);
    return allowed;
}
