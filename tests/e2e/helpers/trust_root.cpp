// Makes the download tests' throwaway certificate authority trusted in their
// own Wine prefix, as an administrator's root certificate would be, or takes
// it out again: the local machine's Root store, through crypt32.
// Usage: trust_root add|remove CERTIFICATE.der   Exits 0 when done, 1 when not (with the Windows error).
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <cwchar>
#include <vector>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    const bool add = std::wcscmp(argv[1], L"add") == 0;
    HANDLE file = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 2;
    std::vector<BYTE> der(GetFileSize(file, NULL));
    DWORD got = 0;
    const BOOL read = ReadFile(file, der.data(), static_cast<DWORD>(der.size()), &got, NULL);
    CloseHandle(file);
    if (!read || got != der.size()) return 2;
    HCERTSTORE root = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
    if (!root) {
        std::fprintf(stderr, "CertOpenStore: error %lu\n", GetLastError());
        return 1;
    }
    BOOL done = FALSE;
    if (add) {
        done = CertAddEncodedCertificateToStore(root, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                                CERT_STORE_ADD_REPLACE_EXISTING, NULL);
    } else {
        PCCERT_CONTEXT wanted = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
        PCCERT_CONTEXT found = wanted ? CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                   wanted, NULL)
                                      : NULL;
        done = found ? CertDeleteCertificateFromStore(found) : TRUE;  // deleting frees `found`
        if (wanted) CertFreeCertificateContext(wanted);
    }
    if (!done) std::fprintf(stderr, "%s: error %lu\n", add ? "add" : "remove", GetLastError());
    CertCloseStore(root, 0);
    return done ? 0 : 1;
}
