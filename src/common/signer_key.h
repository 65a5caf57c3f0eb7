#pragma once

#include <cstddef>
#include <cstdint>

#include "bounds.h"
#include "sha256.h"

namespace tarvex_shared {

// Signer keys are compared by the SHA-256 of their DER-encoded
// SubjectPublicKeyInfo, the digest that
//   openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
// prints. Every reader below stays inside the bytes it is given, whatever they hold.

// The key digest of an X.509 certificate in DER (`certificate`, `size` bytes).
// False when the bytes are no certificate.
bool certificate_key_digest(const unsigned char* certificate, std::size_t size,
                            unsigned char (&digest)[kSha256Size]);

// What a program's certificate table says of its signer.
enum class EmbeddedSigner : unsigned char {
    None,       // no PKCS#7 entry at all: the program is not signed
    Found,      // one signer, read without doubt: its key digest is given
    Ambiguous,  // a PKCS#7 entry this reader cannot read as one certain signer
};

// The key digest of the signer of an Authenticode signature, read from the
// bytes of a program's certificate table (the WIN_CERTIFICATE entries the
// certificate directory points at): the first entry of type
// WIN_CERT_TYPE_PKCS_SIGNED_DATA, its PKCS#7 SignedData, its one SignerInfo,
// and the one certificate it names (issuer and serial number, or subject key
// identifier). Nothing is verified or hashed but the key: this says who
// signed, not whether the signature holds. Ambiguous where what a verifier
// would take could differ from what is read here: entries that do not follow
// one another as they should, a PKCS#7 entry of another revision first, an
// encoding other than DER, more than one SignerInfo, a certificate that does
// not read, or no certificate or more than one with the signer's name.
EmbeddedSigner embedded_signer_key_digest(const unsigned char* table, std::size_t size,
                                          unsigned char (&digest)[kSha256Size]);

// An object identifier as its arcs, for the list's identity rules.
constexpr unsigned kOidArcLimit = 32;
struct Oid {
    std::uint64_t arcs[kOidArcLimit];
    unsigned count;  // at least 2
};

// Whether the certificate (DER) carries `oid` in its extended key usage
// extension, compared arc by arc. False without that extension, with two of
// them, or for bytes that are no certificate.
bool certificate_has_usage(const Bytes& certificate, const Oid& oid);

}  // namespace tarvex_shared
