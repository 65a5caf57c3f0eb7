#pragma once

#include <cstddef>

#include "bounds.h"
#include "sha256.h"

namespace tarvex_shared {

// The further signers a signed program accepts for its updates: the bytes of
// its RCDATA resource "TARVEX_UPDATE_KEYS", text, one entry a line:
//
//   <64 hex digits>                          a key: the SHA-256 of its DER SubjectPublicKeyInfo
//   eku <dotted OID> root <64 hex digits>    an identity: a signer whose certificate carries
//                                            the OID in its extended key usage, under a chain
//                                            ending at the certificate with that key digest
//
// Digits in either case; words and fields apart by spaces or tabs; after the
// last digits of a line, anything once a space or tab separates it (so
// `sha256sum` output works as it stands). Spaces, tabs and a carriage return
// at either end of a line are skipped, and so are empty lines and lines that
// begin with '#'; any other line names nothing. The text is ASCII or UTF-8
// (a byte order mark is skipped) or UTF-16LE after its byte order mark. Only
// the first kUpdateKeysLimit bytes count.
constexpr std::size_t kUpdateKeysLimit = 4096;

// The signer of a release as the verifier found it, which the list's lines are held against.
struct VerifiedSigner {
    unsigned char key[kSha256Size];       // the signer's key digest
    bool has_root;                        // the chain the verifier built has a last certificate
    unsigned char root_key[kSha256Size];  // ... with this key digest
    Bytes certificate;                    // the signer's certificate, DER
};

// Whether the list in `text` (`size` bytes; those past the limit are ignored) names `signer`.
bool update_keys_accept(const unsigned char* text, std::size_t size, const VerifiedSigner& signer);

}  // namespace tarvex_shared
