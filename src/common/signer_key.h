#pragma once

#include <cstddef>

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

// The key digest of the signer of an Authenticode signature, read from the
// bytes of a program's certificate table (the WIN_CERTIFICATE entries the
// certificate directory points at): the first entry of type
// WIN_CERT_TYPE_PKCS_SIGNED_DATA, its PKCS#7 SignedData, the first SignerInfo,
// and the certificate it names (issuer and serial number, or subject key
// identifier). Nothing is verified or hashed but the key: this says who
// signed, not whether the signature holds. False when the table holds no such signature.
bool embedded_signer_key_digest(const unsigned char* table, std::size_t size,
                                unsigned char (&digest)[kSha256Size]);

}  // namespace tarvex_shared
