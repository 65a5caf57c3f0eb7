#pragma once

#include "sha256.h"
#include "win32.h"

namespace tarvex_shared {

// How the Authenticode signature of a program file stands.
enum class SignatureCheck : unsigned char {
    Verified,    // its digest and chain verify (revocation unknown from the cache counts as not revoked)
    Refused,     // unsigned, changed after signing, revoked, or a chain Windows does not trust
    CannotTell,  // the file could not be opened now, or the verifier could not be loaded
};

// Verifies the signature of the program at `path`, open in `file` (with at
// least read access), in full, with no user interface and nothing fetched
// from the network, and on Verified gives the key digest of its signer (see
// signer_key.h). The verifier reads the program through `file` only, so what
// it checks is the file the caller holds, whatever the name refers to by then.
// This is the one pass over the file's image a signed swap makes. wintrust.dll
// and crypt32.dll are loaded from the system folder for the call.
SignatureCheck verify_signature(const wchar_t* path, HANDLE file, unsigned char (&signer_key)[kSha256Size]);

}  // namespace tarvex_shared
