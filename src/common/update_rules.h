#pragma once

#include <cstddef>
#include <cstdint>

#include "sha256.h"
#include "update_keys.h"
#include "win32.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
// these names out of the way of the programs that link the library.
namespace tarvex_shared {

// The rules by which a program offered as the new tarvex.exe is taken or
// refused. The updater applies them before it swaps; the client library asks
// the same code why a staged program is still waiting.
enum class Verdict : unsigned char {
    Take,         // the installation takes it
    NotWhole,     // cut short, empty, or no Windows program at all
    OtherSigner,  // the installation is signed, and this program is not signed by a key it accepts
    Older,        // the installation is signed and has a version; this one is older or has none
    CannotTell,   // a file could not be read now (held, an I/O error): refused for now, may pass later
};

// The bytes the rules read files with; the caller's, so the updater allocates nothing.
constexpr std::size_t kRulesBufferSize = 64 * 1024;

// What the installed program asks of its successor. Unsigned, it asks
// nothing. Filled by read_installation; `pinned` false asks nothing either.
// (No member initializers: the compiler would keep a 4 KiB copy to start from.)
struct Installation {
    bool pinned;       // it carries an Authenticode signature: the fields below apply
    bool refuses_all;  // ... that names no signer for certain and does not verify: nothing is taken
    unsigned char signer_key[kSha256Size];
    unsigned char update_keys[kUpdateKeysLimit];  // its TARVEX_UPDATE_KEYS list, as stored
    std::size_t update_keys_size;
    bool versioned;
    std::uint64_t version;
};

// A verdict, and Windows' error for CannotTell (0 where a call failed without one).
struct Reading {
    Verdict verdict;
    DWORD error;
};

// A ReadAt (pe_resources.h) over the file whose HANDLE `context` points at:
// exactly `size` bytes at `offset`, or false.
bool read_handle_at(void* context, std::uint64_t offset, void* into, std::size_t size);

// Whether the file open in `file` (read from its current position, which
// must be its start) holds a whole Windows program; the first bytes stay in
// `buffer` (`head_size` of them) and its size in `file_size`. NotWhole only
// for bytes actually read; CannotTell when they cannot be read now.
Verdict check_whole(HANDLE file, unsigned char (&buffer)[kRulesBufferSize], std::uint64_t& file_size,
                    DWORD& head_size);

// Reads the installed program at `path`: its signer's key, list and version,
// from its signature and resources, without hashing its image. Take when they
// were read (or there is no program at `path`), NotWhole when the program is
// not whole (it then pins nothing), CannotTell when it cannot be read now.
// A signature the readers cannot read as one certain signer is verified
// instead: the verifier's signer is pinned, or, where it does not verify,
// every successor is refused (`refuses_all`).
Reading read_installation(const wchar_t* path, Installation& installation, unsigned char (&buffer)[kRulesBufferSize]);

// The verdict on the whole program open in `file` (at `path`), flushed and
// not open for writing by anyone else, as the successor of `installation`.
// The program is read through `file` alone. For a pinned installation its
// signature is verified (the one pass over its image) and its signer must be
// the installation's own or one its list names; then it is read as
// read_installation will read it once installed, which must give the signer
// just verified without doubt, and a version no lower than the installation's.
Verdict judge_successor(const Installation& installation, const wchar_t* path, HANDLE file,
                        unsigned char (&buffer)[kRulesBufferSize]);

}  // namespace tarvex_shared
