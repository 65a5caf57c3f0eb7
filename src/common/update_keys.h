#pragma once

#include <cstddef>

#include "sha256.h"

namespace tarvex_shared {

// The further signer keys a signed program accepts for its updates: the bytes
// of its RCDATA resource "TARVEX_UPDATE_KEYS", ASCII text, one key a line,
// each written as 64 hexadecimal digits (either case), the SHA-256 of the
// key's DER SubjectPublicKeyInfo. Spaces, tabs and a carriage return at either
// end of a line are skipped, and so are empty lines and lines that begin with
// '#'; any other line names no key. Only the first kUpdateKeysLimit bytes count.
constexpr std::size_t kUpdateKeysLimit = 4096;

// Whether the list in `text` (`size` bytes; those past the limit are ignored) names `digest`.
bool update_keys_list(const unsigned char* text, std::size_t size, const unsigned char (&digest)[kSha256Size]);

}  // namespace tarvex_shared
