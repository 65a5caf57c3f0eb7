#pragma once

#include "sha256.h"
#include "update_keys.h"
#include "win32.h"

namespace tarvex_shared {

// How the Authenticode signature of a program file stands.
enum class SignatureCheck : unsigned char {
    Verified,    // its digest and chain verify (revocation unknown from the cache counts as not revoked)
    Refused,     // unsigned, changed after signing, revoked, a chain Windows does not trust, or a signer not accepted
    CannotTell,  // the file could not be read now, or the verifier could not be loaded
};

// What a verification found, and Windows' error where it could not tell.
struct Verification {
    SignatureCheck check;
    DWORD error;
};

// Whether the signer the verifier found is the one wanted; asked while the
// verifier's state is open, so the certificate it names can be read.
typedef bool (*SignerTest)(const VerifiedSigner& signer, const void* context);

// Verifies the signature of the program open in `file`, at `path`, in full,
// with no user interface and nothing fetched from the network: the verifier
// reads the file through `file`. On Verified, `accept` (where not null) said
// yes to its signer, and `signer_key` holds the signer's key digest (see
// signer_key.h). Only the primary signature counts: one nested in it is never
// looked at. This is the one pass over the file's image a signed swap makes.
// wintrust.dll and crypt32.dll are loaded from the system folder for the call.
Verification verify_signature(const wchar_t* path, HANDLE file, SignerTest accept, const void* context,
                              unsigned char (&signer_key)[kSha256Size]);

}  // namespace tarvex_shared
