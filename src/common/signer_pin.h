#pragma once

// Whether `incoming` may replace `installed`, a program whose headers carry a
// signature. Where the installed program's signature holds (its image digest
// verifies), the incoming program must verify fully and be signed with the
// same public key: the installed program is the anchor, so a signed release
// is never replaced by an unsigned or foreign file. Where the installed
// signature is itself broken there is nothing to pin to. wintrust.dll and
// crypt32.dll are loaded from the system folder for this call only.
bool signer_pin_allows(const wchar_t* installed, const wchar_t* incoming);
