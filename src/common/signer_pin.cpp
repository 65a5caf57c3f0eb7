#include "signer_pin.h"

#include "signer_key.h"
#include "system_library.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

typedef LONG(WINAPI* WinVerifyTrustFn)(HWND, GUID*, LPVOID);
typedef CRYPT_PROVIDER_DATA*(WINAPI* ProviderDataFn)(HANDLE);
typedef CRYPT_PROVIDER_SGNR*(WINAPI* SignerFn)(CRYPT_PROVIDER_DATA*, DWORD, BOOL, DWORD);
typedef CRYPT_PROVIDER_CERT*(WINAPI* CertificateFn)(CRYPT_PROVIDER_SGNR*, DWORD);


// "No signature" is also the answer for a file the verifier could not open (a
// scanner holding it): only the last error tells them apart.
constexpr LONG kNoSignature = static_cast<LONG>(0x800B0100);      // TRUST_E_NOSIGNATURE
constexpr LONG kUnknownForm = static_cast<LONG>(0x800B0003);      // TRUST_E_SUBJECT_FORM_UNKNOWN
constexpr LONG kUnknownProvider = static_cast<LONG>(0x800B0001);  // TRUST_E_PROVIDER_UNKNOWN
// Revocation could not be looked up in the cache: unknown, which is not revoked.
constexpr LONG kRevocationUnknown = static_cast<LONG>(0x800B010E);  // CERT_E_REVOCATION_FAILURE

// The key digest of the certificate that signed the checked file.
bool signer_of(HMODULE wintrust, HANDLE state, unsigned char (&key)[kSha256Size]) {
    const ProviderDataFn provider_data = system_function<ProviderDataFn>(wintrust, "WTHelperProvDataFromStateData");
    const SignerFn signer_at = system_function<SignerFn>(wintrust, "WTHelperGetProvSignerFromChain");
    const CertificateFn certificate_at = system_function<CertificateFn>(wintrust, "WTHelperGetProvCertFromChain");
    if (!provider_data || !signer_at || !certificate_at) return false;
    CRYPT_PROVIDER_DATA* provider = provider_data(state);
    CRYPT_PROVIDER_SGNR* signer = provider ? signer_at(provider, 0, FALSE, 0) : NULL;
    CRYPT_PROVIDER_CERT* certificate = signer ? certificate_at(signer, 0) : NULL;
    if (!certificate || !certificate->pCert || !certificate->pCert->pbCertEncoded) return false;
    return certificate_key_digest(certificate->pCert->pbCertEncoded, certificate->pCert->cbCertEncoded, key);
}

}  // namespace

SignatureCheck verify_signature(const wchar_t* path, HANDLE file_handle, unsigned char (&signer_key)[kSha256Size]) {
    HMODULE wintrust = load_system_library("wintrust.dll");
    // WinVerifyTrust needs crypt32 itself; loading it from the system folder
    // first keeps it from being looked for anywhere else.
    if (!wintrust || !load_system_library("crypt32.dll")) return SignatureCheck::CannotTell;
    const WinVerifyTrustFn verify_trust = system_function<WinVerifyTrustFn>(wintrust, "WinVerifyTrust");
    if (!verify_trust) return SignatureCheck::CannotTell;

    WINTRUST_FILE_INFO file = WINTRUST_FILE_INFO();
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path;
    file.hFile = file_handle;
    WINTRUST_DATA data = WINTRUST_DATA();
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // The state is kept open for the signer's certificate, and closed below.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    // An offline machine does not wait: revocation comes from the cache only.
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    // WINTRUST_ACTION_GENERIC_VERIFY_V2, {00aac56b-cd44-11d0-8cc2-00c04fc295ee}:
    // Authenticode. Filled field by field, which keeps it out of the data section.
    GUID action;
    action.Data1 = 0x00aac56b;
    action.Data2 = 0xcd44;
    action.Data3 = 0x11d0;
    const BYTE tail[8] = {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee};
    for (int i = 0; i < 8; ++i) action.Data4[i] = tail[i];
    const LONG result = verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    const LONG reason = static_cast<LONG>(GetLastError());

    SignatureCheck check = SignatureCheck::Refused;
    if (result == 0 || result == kRevocationUnknown) {
        check = signer_of(wintrust, data.hWVTStateData, signer_key) ? SignatureCheck::Verified
                                                                     : SignatureCheck::Refused;
    } else if (result == kNoSignature && reason != kNoSignature && reason != kUnknownForm &&
               reason != kUnknownProvider) {
        check = SignatureCheck::CannotTell;
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    verify_trust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return check;
}

}  // namespace tarvex_shared
