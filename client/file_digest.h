// The SHA-256 of a whole file, read through the caller's handle.
#pragma once

#include "platform.h"
#include "update_rules.h"

namespace tarvex_update {

// Reads `file` from its current position to its end, `buffer` at a time, and
// gives the SHA-256 of what it read; 0, or the error of the read that failed.
// Windows' own SHA-256 (bcrypt.dll from the system folder; on Windows 10 and
// later its implementation uses the processor's SHA instructions where there
// are any), else the portable one of src/common where bcrypt.dll cannot serve.
DWORD file_sha256(HANDLE file, unsigned char (&buffer)[tarvex_shared::kRulesBufferSize], unsigned char (&digest)[32]);

}  // namespace tarvex_update
