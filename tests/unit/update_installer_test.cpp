#include "update_installer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "programs.h"

namespace {

using namespace win_error;

const std::string kInstalled = "tarvex.exe";
const std::string kIncoming = "tarvex.exe.new";
const std::string kBackup = "tarvex.exe.bak";
const char kBoxText[] = "Updating failed\n\nAccess to TARVEX.EXE denied";

// Large enough that every copy takes several chunks.
constexpr std::size_t kOldSize = 3 * 65536 + 123;
constexpr std::size_t kNewSize = 4 * 65536 + 77;

// How a program is signed: by the publisher's key A; by key B under the
// same subject name; or by A with a byte changed after signing, or with a
// chain Windows does not trust, or whose revocation the cache cannot tell.
enum class Signing {
    Unsigned, KeyA, KeyBSameSubject, KeyATampered, KeyAUntrustedRoot, KeyARevocationUnknown, KeyARevoked, NotAuthenticode,
    // A cloud signing service: every certificate a fresh key, the same identity
    // OID in its extended key usage, under the service's root. Then what
    // differs from that in one way: another OID, one that merely begins with
    // the identity's, none, another root.
    Cloud1, Cloud2, CloudOtherUsage, CloudLongerUsage, CloudNoUsage, CloudOtherRoot
};

const std::string kIdentity = "1.3.6.1.4.1.311.97.990309390.766961637.901120865.1";

programs::Signer cloud(const std::string& key, const std::string& usage, const std::string& root = "cloud-root") {
    programs::Signer signer;
    signer.key = key;
    signer.subject = "CN=Tarvex Publisher (short-lived)";
    signer.usage = usage;
    signer.root = root;
    return signer;
}

std::string program(char tag, std::size_t size, Signing signing, const programs::Resources& resources = {}) {
    const std::string subject = "CN=Tarvex Publisher";
    switch (signing) {
    case Signing::Unsigned: return programs::make(tag, size, resources);
    case Signing::KeyA: return programs::make_signed(tag, "key-A", size, resources);
    case Signing::KeyBSameSubject: return programs::make_signed(tag, "key-B", size, resources);
    case Signing::KeyAUntrustedRoot: return programs::make_signed(tag, "key-A", size, subject, "untrusted-root", resources);
    case Signing::KeyARevocationUnknown:
        return programs::make_signed(tag, "key-A", size, subject, "revocation-unknown", resources);
    case Signing::KeyARevoked: return programs::make_signed(tag, "key-A", size, subject, "revoked", resources);
    case Signing::NotAuthenticode: return programs::make_signed(tag, "", size, subject, "ok", resources);
    case Signing::Cloud1: return programs::make_signed(tag, cloud("key-C1", kIdentity), size, resources);
    case Signing::Cloud2: return programs::make_signed(tag, cloud("key-C2", kIdentity), size, resources);
    case Signing::CloudOtherUsage:
        return programs::make_signed(tag, cloud("key-C3", "1.3.6.1.4.1.311.97.990309390.766961637.901120865.2"), size,
                                     resources);
    case Signing::CloudLongerUsage: return programs::make_signed(tag, cloud("key-C4", kIdentity + ".5"), size, resources);
    case Signing::CloudNoUsage: return programs::make_signed(tag, cloud("key-C5", ""), size, resources);
    case Signing::CloudOtherRoot:
        return programs::make_signed(tag, cloud("key-C6", kIdentity, "other-root"), size, resources);
    case Signing::KeyATampered: {
        std::string tampered = programs::make_signed(tag, "key-A", size, resources);
        tampered[size / 2] ^= 1;
        return tampered;
    }
    }
    return "";
}

// Key lists as a publisher writes them, and versions as MS:LS.
const std::string kListsB = programs::key_hex("key-B") + "\n";
std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}
const std::string kListsBAsWritten =
    "# Tarvex release keys\r\n\r\nkey B follows\r\n \t" + upper(programs::key_hex("key-B")) + " \t\r\n# end\r\n";
// Comments fill the first 4096 bytes; key B comes after them and is not read.
const std::string kListsBPastLimit = "#" + std::string(4094, '-') + "\n" + programs::key_hex("key-B") + "\n";
// The list as editors and shells save it: after a UTF-8 byte order mark, in
// UTF-16LE after its mark (a Windows shell's `>`), and as `sha256sum` prints it.
std::string utf16(const std::string& ascii) {
    std::string out = "\xff\xfe";
    for (char c : ascii) out += c, out += '\0';
    return out;
}
const std::string kListsBWithBom = "\xef\xbb\xbf" + kListsB;
const std::string kListsBInUtf16 = utf16("# keys\r\n" + programs::key_hex("key-B") + "\r\n");
const std::string kListsBAsSha256sum = programs::key_hex("key-B") + "  -\n";
// The cloud service's identity: its OID under its root's key.
const std::string kIdentityRule = "eku " + kIdentity + " root " + programs::key_hex("cloud-root") + "\n";
const std::string kRuleNamingIntermediate = "eku " + kIdentity + " root " + programs::key_hex("issuing-ca") + "\n";
const std::string kRuleNamingSigner = "eku " + kIdentity + " root " + programs::key_hex("key-C2") + "\n";
// Only the exact OID is an identity: one arc more is another.
const std::string kLongerRule = "eku " + kIdentity + ".5 root " + programs::key_hex("cloud-root") + "\n";
constexpr std::uint64_t kVersion1 = 0x0001000000000000ULL;  // 1.0.0.0
constexpr std::uint64_t kVersion2 = 0x0002000000000000ULL;  // 2.0.0.0
constexpr std::uint64_t kVersion2Patch = 0x0002000000000001ULL;  // 2.0.0.1

programs::Resources with(std::optional<std::uint64_t> version, std::optional<std::string> update_keys = {}) {
    programs::Resources resources;
    resources.version = version;
    resources.update_keys = update_keys;
    return resources;
}
programs::Resources listing(const std::string& update_keys) { return with(std::nullopt, update_keys); }

// The old and the new program of the case at hand.
std::string kOld = program('o', kOldSize, Signing::Unsigned);
std::string kNew = program('n', kNewSize, Signing::Unsigned);
std::string kCut = kOld.substr(0, 100000);  // what an updater that moved across volumes left behind

enum class Version { None, Old, New, Cut };

const std::string* data_of(Version v) {
    switch (v) {
    case Version::Old: return &kOld;
    case Version::New: return &kNew;
    case Version::Cut: return &kCut;
    case Version::None: break;
    }
    return nullptr;
}

std::string version_name(const std::string* data) {
    if (!data) return "none";
    if (*data == kOld) return "old";
    if (*data == kNew) return "new";
    if (*data == kCut) return "cut";
    if (std::all_of(data->begin(), data->end(), [](char c) { return c == '\0'; })) return "zeros";
    return "other (" + std::to_string(data->size()) + " bytes)";
}

enum class Installed { None, Plain, Running, ReadOnly, HeldByScanner, HeldSharingDelete, HeldAttributesOnly, Link, Cut };
enum class Staged { None, New, HeldOpen, HeldSharingDelete, BeingWritten, Truncated, Text, Empty, Folder };
enum class Left { Nothing, StaleBackup, Interrupted, SwappedNotCleaned, CutWithBackup, CutWithCutBackup, HeldIncoming,
                  HeldBackup };
enum class Folder { Writable, NoCreate, NoDelete, ReadOnlyVolume };
enum class Backup { None, Link, Copy };

struct Case {
    const char* name;
    // The machine before the run.
    Installed installed = Installed::Plain;
    Staged staged = Staged::New;
    Left left = Left::Nothing;
    Folder folder = Folder::Writable;
    bool hard_links = true;
    bool temp_on_folder_volume = false;
    unsigned long long folder_capacity = 0;  // 0: plenty
    bool replace_breaks_off = false;
    bool posix_delete = false;
    bool verify_locked = false;  // WinVerifyTrust finds the copy tarvex.exe.new locked when it opens it
    std::wstring temp = L"C:\\Temp\\";
    unsigned temp_length = 0;  // pads `temp` to this many characters; ~0u: GetTempPathW fails
    bool staging_folder = true;
    bool dll_directories_api = true;
    bool library_search_flags = true;
    std::vector<FakeWin32::Failure> fail = {};
    Signing installed_signing = Signing::Unsigned;
    Signing staged_signing = Signing::Unsigned;
    programs::Resources installed_has = {};  // resources of the installed program: version, key list
    programs::Resources staged_has = {};
    bool wintrust = true;
    // What the run must do.
    int boxes = 0;
    Version after = Version::New;
    bool staged_after = false;
    Backup backup = Backup::None;
    Version backup_after = Version::None;
    bool incoming_after = false;
};

constexpr unsigned kNoTemp = ~0u;
// The rename of the copy into place, through the handle it was made by.
const FakeWin32::Failure kReplaceFails = {"SetFileInformationByHandle", 1, kSharingViolation, kIncoming};
const FakeWin32::Failure kRestoreFails = {"MoveFileA", 1, kAccessDenied, kBackup};

const Case kCases[] = {
    {.name = "NothingStaged", .staged = Staged::None, .after = Version::Old},
    {.name = "NoStagingFolder", .staged = Staged::None, .staging_folder = false, .after = Version::Old},
    {.name = "NeitherFilePresent", .installed = Installed::None, .staged = Staged::None, .after = Version::None},
    {.name = "NormalSwap", .backup = Backup::Link},
    {.name = "NoHardLinks", .hard_links = false, .backup = Backup::Copy},
    {.name = "HardLinkRefused", .fail = {{"CreateHardLinkA", 1, kAccessDenied, kBackup}}, .backup = Backup::Copy},
    {.name = "StagedOnSameVolume", .temp_on_folder_volume = true, .backup = Backup::Link},
    // Nothing to delete is no failure: no box, and the new program is installed.
    {.name = "NoInstalledProgram", .installed = Installed::None},
    // The delete fails, and the rename then finds the old program in its way: two boxes, as ever.
    {.name = "InstalledRunning", .installed = Installed::Running, .boxes = 2, .after = Version::Old,
     .staged_after = true},
    {.name = "InstalledReadOnly", .installed = Installed::ReadOnly, .boxes = 2, .after = Version::Old,
     .staged_after = true},
    {.name = "InstalledHeldByScanner", .installed = Installed::HeldByScanner, .boxes = 2, .after = Version::Old,
     .staged_after = true},
    // A reader that shares deleting: a plain DeleteFile would report success and the program vanish
    // once the reader lets go, after the rename had failed against the name still there.
    {.name = "InstalledHeldSharingDelete", .installed = Installed::HeldSharingDelete, .boxes = 2,
     .after = Version::Old, .staged_after = true, .backup = Backup::Link},
    // A handle that only reads attributes (an indexer, a security filter) shares with everyone, yet
    // keeps the name from being replaced.
    {.name = "InstalledHeldAttributesOnly", .installed = Installed::HeldAttributesOnly, .boxes = 2,
     .after = Version::Old, .staged_after = true, .backup = Backup::Link},
    // Where a delete takes the name at once, the rename through the handle asks for POSIX semantics
    // (FileRenameInfoEx) and replaces the held program: its holder keeps the old file.
    {.name = "NormalSwapPosix", .posix_delete = true, .backup = Backup::Link},
    {.name = "InstalledHeldSharingDeletePosix", .installed = Installed::HeldSharingDelete, .posix_delete = true,
     .backup = Backup::Link},
    // A handle on its attributes alone takes no part in sharing: a POSIX rename replaces past it too.
    {.name = "InstalledHeldAttributesOnlyPosix", .installed = Installed::HeldAttributesOnly, .posix_delete = true,
     .backup = Backup::Link},
    // A link to a program elsewhere is left alone.
    {.name = "InstalledIsLink", .installed = Installed::Link, .boxes = 2, .after = Version::Old, .staged_after = true},
    // The backup of an interrupted run cannot be put back (held open): nothing is built on top of it.
    {.name = "BackupCannotBeRestored", .installed = Installed::None, .left = Left::HeldBackup, .boxes = 2,
     .after = Version::None, .staged_after = true, .backup_after = Version::Old},
    // Files may be created but not deleted: nothing is written that could not be removed again.
    {.name = "FolderNoDelete", .folder = Folder::NoDelete, .boxes = 2, .after = Version::Old, .staged_after = true},
    // Nothing can be written in the folder: the two boxes of a failed delete and move, nothing changed.
    {.name = "FolderNoCreate", .folder = Folder::NoCreate, .boxes = 2, .after = Version::Old, .staged_after = true},
    {.name = "FolderOnReadOnlyVolume", .folder = Folder::ReadOnlyVolume, .boxes = 2, .after = Version::Old,
     .staged_after = true},
    // The copy into the folder breaks off: removed again, one box, the old program untouched.
    {.name = "DiskFullWhileCopying", .folder_capacity = 3 * 65536 + 123 + 100000, .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "FlushFails", .fail = {{"FlushFileBuffers", 1, kDiskFull, kIncoming}}, .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "ReadBreaksOffMidCopy", .fail = {{"ReadFile", 3, 23 /* ERROR_CRC */, ""}}, .boxes = 1,
     .after = Version::Old, .staged_after = true},
    // Room for the new copy but not for a copied backup: without a backup nothing is deleted.
    {.name = "DiskFullForBackupCopy", .hard_links = false, .folder_capacity = 2 * (3 * 65536 + 123) + 4 * 65536,
     .boxes = 2, .after = Version::Old, .staged_after = true},
    // The rename over the old program fails: it stays as it was, and the boxes of a failed delete and move.
    {.name = "ReplaceFails", .fail = {kReplaceFails}, .boxes = 2, .after = Version::Old, .staged_after = true,
     .backup = Backup::Link},
    // A file system that replaces in two steps breaks off between them (FAT has no links either):
    // the old program is back before the one box of the failed move.
    {.name = "ReplaceBreaksOffHalfway", .hard_links = false, .replace_breaks_off = true, .boxes = 1,
     .after = Version::Old, .staged_after = true, .backup = Backup::Copy},
    // Over a program another one holds, a replace that breaks off leaves the name only marked for
    // deletion: the program vanishes once that one lets go, and the backup stays.
    {.name = "ReplaceBreaksOffOverHeldProgram", .installed = Installed::HeldSharingDelete, .hard_links = false,
     .replace_breaks_off = true, .boxes = 1, .after = Version::None, .staged_after = true, .backup = Backup::Copy,
     .backup_after = Version::Old},
    // Should even the restore fail, the backup is all the user has: it stays.
    {.name = "RestoreFailsToo", .hard_links = false, .replace_breaks_off = true, .fail = {kRestoreFails}, .boxes = 1,
     .after = Version::None, .staged_after = true, .backup = Backup::Copy, .backup_after = Version::Old},
    // The staged file is not a whole program: nothing deleted or moved, one box.
    {.name = "StagedTruncated", .staged = Staged::Truncated, .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "StagedText", .staged = Staged::Text, .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "StagedEmpty", .staged = Staged::Empty, .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "StagedSizeUnknown", .fail = {{"GetFileSizeEx", 1, kAccessDenied, "C:\\Temp\\Tarvex\\tarvex.exe"}}, .boxes = 1,
     .after = Version::Old, .staged_after = true},
    // A staged file in use cannot be moved: one box, the old program stays.
    {.name = "StagedHeldOpen", .staged = Staged::HeldOpen, .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "StagedStillBeingWritten", .staged = Staged::BeingWritten, .boxes = 1, .after = Version::Old,
     .staged_after = true},
    {.name = "StagedHeldSharingDelete", .staged = Staged::HeldSharingDelete, .backup = Backup::Link},
    // Installed, but the staged file could not be removed: the same program is installed again next time.
    {.name = "StagedNotRemovable", .fail = {{"SetFileInformationByHandle", 1, kAccessDenied, "C:\\Temp\\Tarvex\\tarvex.exe"}},
     .staged_after = true, .backup = Backup::Link},
    // Until the rename is known to be on disk, the staged file is kept.
    {.name = "RenameNotFlushed", .fail = {{"FlushFileBuffers", 2, kAccessDenied, kIncoming}}, .staged_after = true,
     .backup = Backup::Link, .backup_after = Version::Old},
    {.name = "StagedPathIsFolder", .staged = Staged::Folder, .after = Version::Old},
    // A copy an earlier run left behind and nobody can remove: nothing is built on it.
    {.name = "HeldLeftoverCopy", .left = Left::HeldIncoming, .boxes = 2, .after = Version::Old, .staged_after = true,
     .incoming_after = true},
    // Reading the program fails now (a lock, an I/O error): that is no sign of a broken program.
    {.name = "ReadErrorKeepsNewProgram", .installed = Installed::None, .staged = Staged::None,
     .left = Left::SwappedNotCleaned, .fail = {{"ReadFile", 1, 33 /* ERROR_LOCK_VIOLATION */, kInstalled}},
     .backup_after = Version::Old},
    // What interrupted runs leave behind.
    {.name = "StaleBackup", .left = Left::StaleBackup, .backup = Backup::Link},
    {.name = "Interrupted", .installed = Installed::None, .left = Left::Interrupted, .backup = Backup::Link},
    {.name = "InterruptedNothingStaged", .installed = Installed::None, .staged = Staged::None,
     .left = Left::Interrupted, .after = Version::Old},
    {.name = "SwappedNotCleanedUp", .installed = Installed::None, .staged = Staged::None,
     .left = Left::SwappedNotCleaned},
    {.name = "CutProgramWithBackup", .installed = Installed::Cut, .staged = Staged::None, .left = Left::CutWithBackup,
     .after = Version::Old},
    // A backup no better than the program is no reason to delete anything.
    {.name = "CutProgramWithCutBackup", .installed = Installed::Cut, .staged = Staged::None,
     .left = Left::CutWithCutBackup, .after = Version::Cut, .backup_after = Version::Cut},
    // Two updaters at once take turns; without the lock the swap still goes on.
    {.name = "NoMutex", .fail = {{"CreateMutexA", 1, kAccessDenied, ""}}, .backup = Backup::Link},
    // Older Windows: no DLL search restriction, and user32.dll by its full path.
    {.name = "NoSetDefaultDllDirectories", .dll_directories_api = false, .backup = Backup::Link},
    {.name = "NoLibrarySearchFlags", .installed = Installed::Running, .library_search_flags = false, .boxes = 2,
     .after = Version::Old, .staged_after = true},
    // A signed installation takes only a program signed with the same key.
    {.name = "SignedSameKey", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .backup = Backup::Link},
    {.name = "SignedOtherKeySameSubject", .installed_signing = Signing::KeyA,
     .staged_signing = Signing::KeyBSameSubject, .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "SignedChangedAfterSigning", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyATampered,
     .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "UnsignedOverSigned", .installed_signing = Signing::KeyA, .boxes = 1, .after = Version::Old,
     .staged_after = true},
    {.name = "RevokedOverSigned", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyARevoked,
     .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "RevocationUnknownOverSigned", .installed_signing = Signing::KeyA,
     .staged_signing = Signing::KeyARevocationUnknown, .backup = Backup::Link},
    // The staged program must verify fully: a chain Windows does not trust is refused.
    {.name = "UntrustedRootOverSigned", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyAUntrustedRoot,
     .boxes = 1, .after = Version::Old, .staged_after = true},
    // A certificate table that holds no Authenticode signature anchors nothing.
    {.name = "UnsignedOverNonAuthenticodeTable", .installed_signing = Signing::NotAuthenticode, .backup = Backup::Link},
    // The anchor's own chain need not be trusted: its key is read, not verified.
    {.name = "SignedOverUntrustedRootSigned", .installed_signing = Signing::KeyAUntrustedRoot,
     .staged_signing = Signing::KeyA, .backup = Backup::Link},
    {.name = "OtherKeyOverUntrustedRootSigned", .installed_signing = Signing::KeyAUntrustedRoot,
     .staged_signing = Signing::KeyBSameSubject, .boxes = 1, .after = Version::Old, .staged_after = true},
    // Nor need its image still match its signature: whoever could change it could replace it, so it still pins.
    {.name = "UnsignedOverBrokenSignature", .installed_signing = Signing::KeyATampered, .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "OtherKeyOverBrokenSignature", .installed_signing = Signing::KeyATampered,
     .staged_signing = Signing::KeyBSameSubject, .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "SignedOverBrokenSignature", .installed_signing = Signing::KeyATampered, .staged_signing = Signing::KeyA,
     .backup = Backup::Link},
    {.name = "UnsignedOverUnsigned", .backup = Backup::Link},
    {.name = "SignedOverUnsigned", .staged_signing = Signing::KeyA, .backup = Backup::Link},
    {.name = "SignedNoInstalledProgram", .installed = Installed::None, .staged_signing = Signing::KeyA},
    // A signed program that cannot be read now cannot tell its signer, its list or its version: nothing is taken.
    {.name = "SignedInstalledUnreadable", .fail = {{"ReadFile", 1, 33 /* ERROR_LOCK_VIOLATION */, kInstalled}},
     .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject, .boxes = 1,
     .after = Version::Old, .staged_after = true},
    // The copy is checked through the run's own handle, so nothing is opened by name: a scanner that
    // would keep the verifier from opening it by name does not stop the check.
    {.name = "SignedCopyLockedForCheck", .verify_locked = true, .installed_signing = Signing::KeyA,
     .staged_signing = Signing::KeyA, .backup = Backup::Link},
    // Without the means to check, a signed installation takes nothing.
    {.name = "SignedNoWintrust", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .wintrust = false, .boxes = 1, .after = Version::Old, .staged_after = true},
    // Key renewal: a signed installation also takes the keys its own TARVEX_UPDATE_KEYS lists.
    {.name = "SignedListedKey", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .installed_has = listing(kListsB), .backup = Backup::Link},
    {.name = "SignedListAsWritten", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .installed_has = listing(kListsBAsWritten), .backup = Backup::Link},
    {.name = "SignedListedPastLimit", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .installed_has = listing(kListsBPastLimit), .boxes = 1, .after = Version::Old, .staged_after = true},
    // Lists as editors and shells save them, and as sha256sum prints a digest.
    {.name = "SignedListWithByteOrderMark", .installed_signing = Signing::KeyA,
     .staged_signing = Signing::KeyBSameSubject, .installed_has = listing(kListsBWithBom), .backup = Backup::Link},
    {.name = "SignedListInUtf16", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .installed_has = listing(kListsBInUtf16), .backup = Backup::Link},
    {.name = "SignedListAsSha256sumPrints", .installed_signing = Signing::KeyA,
     .staged_signing = Signing::KeyBSameSubject, .installed_has = listing(kListsBAsSha256sum), .backup = Backup::Link},
    // Identity rules: a signer whose certificate carries the OID, under the root named.
    {.name = "IdentityRule", .installed_signing = Signing::KeyA, .staged_signing = Signing::Cloud2,
     .installed_has = listing(kIdentityRule), .backup = Backup::Link},
    {.name = "IdentityRuleRenewal", .installed_signing = Signing::Cloud1, .staged_signing = Signing::Cloud2,
     .installed_has = listing(kIdentityRule), .backup = Backup::Link},
    {.name = "IdentityRuleOwnKeyWithout", .installed_signing = Signing::Cloud1, .staged_signing = Signing::Cloud1,
     .backup = Backup::Link},
    {.name = "FreshKeyWithoutIdentityRule", .installed_signing = Signing::Cloud1, .staged_signing = Signing::Cloud2,
     .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "IdentityRuleOtherRoot", .installed_signing = Signing::Cloud1, .staged_signing = Signing::CloudOtherRoot,
     .installed_has = listing(kIdentityRule), .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "IdentityRuleOtherUsage", .installed_signing = Signing::Cloud1, .staged_signing = Signing::CloudOtherUsage,
     .installed_has = listing(kIdentityRule), .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "IdentityRuleOidPrefixOfCertificates", .installed_signing = Signing::Cloud1,
     .staged_signing = Signing::CloudLongerUsage, .installed_has = listing(kIdentityRule), .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "IdentityRuleLongerThanCertificates", .installed_signing = Signing::Cloud1,
     .staged_signing = Signing::Cloud2, .installed_has = listing(kLongerRule), .boxes = 1, .after = Version::Old,
     .staged_after = true},
    {.name = "IdentityRuleNoUsage", .installed_signing = Signing::Cloud1, .staged_signing = Signing::CloudNoUsage,
     .installed_has = listing(kIdentityRule), .boxes = 1, .after = Version::Old, .staged_after = true},
    // The root is the chain's last certificate: a rule naming the issuing intermediate's key, or
    // the signer's own, names no root.
    {.name = "IdentityRuleNamingTheIntermediate", .installed_signing = Signing::Cloud1,
     .staged_signing = Signing::Cloud2, .installed_has = listing(kRuleNamingIntermediate), .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "IdentityRuleNamingTheSigner", .installed_signing = Signing::Cloud1, .staged_signing = Signing::Cloud2,
     .installed_has = listing(kRuleNamingSigner), .boxes = 1, .after = Version::Old, .staged_after = true},
    // The rule names the identity's root, not a key: a key line with that digest does not do.
    {.name = "RootKeyListedAsKey", .installed_signing = Signing::Cloud1, .staged_signing = Signing::Cloud2,
     .installed_has = listing(programs::key_hex("cloud-root") + "\n"), .boxes = 1, .after = Version::Old,
     .staged_after = true},
    // A program cannot vouch for its own key: only the installed program's list counts.
    {.name = "SignedListOnlyInStaged", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .staged_has = listing(kListsB), .boxes = 1, .after = Version::Old, .staged_after = true},
    // The list names keys, not programs: an unsigned one is still refused.
    {.name = "UnsignedOverSignedWithList", .installed_signing = Signing::KeyA,
     .installed_has = listing(kListsB), .boxes = 1, .after = Version::Old, .staged_after = true},
    // An unsigned installation pins nothing, list or not.
    {.name = "UnsignedInstallationWithList", .installed_has = listing(kListsB), .backup = Backup::Link},
    // No downgrades of a signed installation with a version.
    {.name = "SignedOlder", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .installed_has = with(kVersion2), .staged_has = with(kVersion1), .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "SignedOlderByLowHalf", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .installed_has = with(kVersion2Patch), .staged_has = with(kVersion2), .boxes = 1,
     .after = Version::Old, .staged_after = true},
    {.name = "SignedSameVersion", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .installed_has = with(kVersion2), .staged_has = with(kVersion2), .backup = Backup::Link},
    {.name = "SignedNewer", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .installed_has = with(kVersion1), .staged_has = with(kVersion2Patch), .backup = Backup::Link},
    {.name = "SignedStagedWithoutVersion", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .installed_has = with(kVersion1), .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "SignedInstallationWithoutVersion", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyA,
     .staged_has = with(kVersion1), .backup = Backup::Link},
    {.name = "SignedListedKeyOlder", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .installed_has = with(kVersion2, kListsB), .staged_has = with(kVersion1),
     .boxes = 1, .after = Version::Old, .staged_after = true},
    {.name = "SignedListedKeyNewer", .installed_signing = Signing::KeyA, .staged_signing = Signing::KeyBSameSubject,
     .installed_has = with(kVersion1, kListsB), .staged_has = with(kVersion2),
     .backup = Backup::Link},
    // Anyone can write a number into an unsigned program: an unsigned installation installs what is staged.
    {.name = "UnsignedOlder", .installed_has = with(kVersion2), .staged_has = with(kVersion1),
     .backup = Backup::Link},
    // Temporary directories of every length and script.
    {.name = "NoTemporaryDirectory", .temp_length = kNoTemp, .after = Version::Old, .staged_after = true},
    {.name = "TempPathWithCjk", .temp = L"C:\\Users\\\u6e2c\u8a66\u30e6\u30fc\u30b6\u30fc\\AppData\\Local\\Temp\\",
     .backup = Backup::Link},
    {.name = "TempPath127", .temp_length = 127, .backup = Backup::Link},
    {.name = "TempPath242", .temp_length = 242, .backup = Backup::Link},
    // The staging path no longer fits the buffer: treated as nothing staged.
    {.name = "TempPath243", .temp_length = 243, .after = Version::Old, .staged_after = true},
    {.name = "TempPath259", .temp_length = 259, .after = Version::Old, .staged_after = true},
    {.name = "TempPath260", .temp_length = 260, .after = Version::Old, .staged_after = true},
    {.name = "TempPath400", .temp_length = 400, .after = Version::Old, .staged_after = true},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::wstring temp_path_of(const Case& c) {
    if (c.temp_length == 0 || c.temp_length == kNoTemp) return c.temp;
    return L"C:\\Temp" + std::wstring(c.temp_length - 8, L'x') + L"\\";
}

std::string staging_of(const Case& c) { return narrow(temp_path_of(c)) + "Tarvex\\tarvex.exe"; }

// Another program holds the file open: a scanner, the main program, an indexer.
void hold(const std::string& name, DWORD access, DWORD share) { fake().hold_open(name, access, share); }

// Lays out the machine a case starts from.
void set_up(const Case& c) {
    FakeWin32& f = fake();
    f = FakeWin32{};
    f.next_run();
    kOld = program('o', kOldSize, c.installed_signing, c.installed_has);
    kNew = program('n', kNewSize, c.staged_signing, c.staged_has);
    kCut = kOld.substr(0, 100000);
    f.has_wintrust = c.wintrust;
    if (c.temp_length == kNoTemp) f.temp_path_error = kPathNotFound;
    f.temp_path = temp_path_of(c);
    const std::string staging = staging_of(c);
    // The temporary directory: a volume of its own, or a folder on the installation's.
    if (c.temp_length != kNoTemp && !c.temp_on_folder_volume) f.add_volume(f.temp_path);
    if (c.staging_folder) f.add_folder(widen(staging.substr(0, staging.rfind('\\'))));
    f.has_set_default_dll_directories = c.dll_directories_api;
    f.has_library_search_flags = c.library_search_flags;
    FakeVolume& installation = f.volume(f.current_directory);
    installation.hard_links = c.hard_links;
    installation.posix_delete = c.posix_delete;
    installation.read_only = c.folder == Folder::ReadOnlyVolume;
    if (c.folder_capacity) installation.capacity = c.folder_capacity;
    f.replace_breaks_off = c.replace_breaks_off;
    if (c.verify_locked) f.verify_cannot_open = {kIncoming};
    f.folder(f.current_directory).can_create = c.folder != Folder::NoCreate;
    f.folder(f.current_directory).can_delete = c.folder != Folder::NoDelete;
    f.fail = c.fail;

    if (c.installed != Installed::None) {
        FakeFile& program = f.add_file(kInstalled, c.installed == Installed::Cut ? kCut : kOld);
        program.running = c.installed == Installed::Running;
        program.read_only = c.installed == Installed::ReadOnly;
        program.reparse_point = c.installed == Installed::Link;
        if (c.installed == Installed::HeldAttributesOnly) hold(kInstalled, 0x80 /* FILE_READ_ATTRIBUTES */, 0);
        if (c.installed == Installed::HeldByScanner) hold(kInstalled, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
        if (c.installed == Installed::HeldSharingDelete) {
            hold(kInstalled, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        }
    }
    switch (c.left) {
    case Left::Nothing: break;
    case Left::StaleBackup: f.add_file(kBackup, programs::make('s')); break;
    case Left::Interrupted:
        f.add_file(kBackup, kOld);
        f.add_file(kIncoming, kNew.substr(0, 70000));
        break;
    case Left::SwappedNotCleaned:
        f.add_file(kInstalled, kNew);
        f.add_file(kBackup, kOld);
        break;
    case Left::CutWithBackup: f.add_file(kBackup, kOld); break;
    case Left::CutWithCutBackup: f.add_file(kBackup, kCut); break;
    case Left::HeldBackup:
        f.add_file(kBackup, kOld);
        hold(kBackup, GENERIC_READ, FILE_SHARE_READ);
        break;
    case Left::HeldIncoming:
        f.add_file(kIncoming, kNew.substr(0, 5000));
        hold(kIncoming, GENERIC_READ, FILE_SHARE_READ);
        break;
    }

    std::string staged;
    switch (c.staged) {
    case Staged::None: return;
    case Staged::Folder: f.add_folder(widen(staging)); return;
    case Staged::Truncated: staged = kNew.substr(0, kNew.size() / 2); break;
    case Staged::Text: staged = "Tarvex 2.0 release notes\r\n"; break;
    case Staged::Empty: break;
    default: staged = kNew;
    }
    f.add_file(staging, staged);
    if (c.staged == Staged::HeldOpen || c.staged == Staged::HeldSharingDelete || c.staged == Staged::BeingWritten) {
        // A writer that lets others delete: only refusing to share writing keeps it out.
        hold(staging, c.staged == Staged::BeingWritten ? GENERIC_WRITE : GENERIC_READ,
             FILE_SHARE_READ | FILE_SHARE_WRITE | (c.staged != Staged::HeldOpen ? FILE_SHARE_DELETE : 0));
    }
}

std::vector<std::string> call(const FakeCall& c) {
    std::vector<std::string> all = {c.name};
    all.insert(all.end(), c.args.begin(), c.args.end());
    return all;
}

// Index of the first call (after the one at `after`) whose name and first arguments are these, or -1.
int find_call(const std::vector<FakeCall>& calls, std::vector<std::string> prefix, int after = -1) {
    for (std::size_t i = static_cast<std::size_t>(after + 1); i < calls.size(); ++i) {
        std::vector<std::string> c = call(calls[i]);
        if (c.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), c.begin())) return static_cast<int>(i);
    }
    return -1;
}

// The user's program is whole at this instant: the old or the new one as
// tarvex.exe, or, between the delete and the rename, the old one as the backup.
// A cut program from an earlier updater counts while its backup is there.
// While a box waits for the user, tarvex.exe itself must be there.
std::string whole_program_problem(bool had_program, bool box_shown = false) {
    const FakeWin32& f = fake();
    const std::string* installed = f.data_of(kInstalled);
    const std::string* backup = f.data_of(kBackup);
    if (installed) {
        if (*installed == kOld || *installed == kNew) return "";
        if (*installed == kCut && backup && *backup == kOld) return "";
        return "tarvex.exe is " + version_name(installed) + ", backup " + version_name(backup);
    }
    if (!had_program || (backup && *backup == kOld && !box_shown)) return "";
    return "no tarvex.exe, and the backup is " + version_name(backup);
}

bool had_program(const Case& c) { return c.installed != Installed::None || c.left != Left::Nothing; }

class InstallUpdate : public testing::TestWithParam<Case> {};

TEST_P(InstallUpdate, Run) {
    const Case& c = GetParam();
    set_up(c);
    FakeWin32& f = fake();
    const std::string staging = staging_of(c);
    const std::string staged_before = f.exists(staging) ? *f.data_of(staging) : "";
    std::vector<std::string> box_problems;
    f.on_box = [&] {
        // Only a restore that failed as well leaves the user with nothing but the backup during the box.
        std::string problem = whole_program_problem(had_program(c), c.backup_after == Version::None);
        if (!problem.empty()) box_problems.push_back(problem);
    };

    ASSERT_EQ(install_update(), 0);
    EXPECT_EQ(box_problems, std::vector<std::string>{}) << "while a box was shown";
    // Later the other programs let go of what they held: a delete left pending happens now.
    f.release_all();

    // Before anything else, DLLs are restricted to the system folder where Windows can; then the wait.
    std::vector<std::vector<std::string>> start = {{"GetModuleHandleA", "kernel32.dll"},
                                                   {"GetProcAddress", "PTR", "SetDefaultDllDirectories"}};
    if (c.dll_directories_api) start.push_back({"SetDefaultDllDirectories", "2048"});
    start.push_back({"Sleep", "1000"});
    start.push_back({"CreateMutexA", "NULL", "0", "Local\\TarvexUpdater"});
    if (c.fail.empty() || c.fail[0].function != "CreateMutexA") {
        start.push_back({"WaitForSingleObject", "Local\\TarvexUpdater", "4294967295"});
    }
    ASSERT_GT(f.calls.size(), start.size());
    for (std::size_t i = 0; i < start.size(); ++i) EXPECT_EQ(call(f.calls[i]), start[i]);

    // The launch comes last, once, after the lock is given back.
    const std::vector<std::string> launch = {"CreateProcessA", kInstalled, "NULL", "NULL", "NULL", "0",
                                             "0",              "NULL",     "NULL", "PTR",  "PTR"};
    EXPECT_EQ(call(f.calls.back()), launch);
    EXPECT_EQ(std::count_if(f.calls.begin(), f.calls.end(), [](const FakeCall& k) { return k.name == "CreateProcessA"; }), 1);
    EXPECT_EQ(f.mutex_owners, 0);
    EXPECT_EQ(f.open_mutexes, 0);
    // The started program's process and thread handles are the system's to close when the updater ends.
    EXPECT_EQ(f.our_open_handles(), 2 * f.started.size()) << "a handle was left open";

    // STARTUPINFOA: cb holds the record's size, every other byte is zero;
    // PROCESS_INFORMATION is all zero when handed over.
    ASSERT_EQ(f.startup_info.size(), sizeof(STARTUPINFOA));
    DWORD cb;
    std::memcpy(&cb, f.startup_info.data(), sizeof cb);
    EXPECT_EQ(cb, sizeof(STARTUPINFOA));
    EXPECT_EQ(std::vector<unsigned char>(f.startup_info.begin() + sizeof cb, f.startup_info.end()),
              std::vector<unsigned char>(sizeof(STARTUPINFOA) - sizeof cb, 0));
    EXPECT_EQ(f.process_info, std::vector<unsigned char>(sizeof(PROCESS_INFORMATION), 0));

    // The boxes, and user32.dll loaded from the system folder only when one is due.
    int boxes = 0;
    for (const FakeCall& k : f.calls) {
        if (k.name != "MessageBoxA") continue;
        ++boxes;
        EXPECT_EQ(k.args, (std::vector<std::string>{"NULL", kBoxText, "Tarvex Update", "16"}));
    }
    EXPECT_EQ(boxes, c.boxes);
    EXPECT_EQ(f.user32_loaded, c.boxes > 0);
    for (const FakeCall& k : f.calls) {
        if (k.name != "LoadLibraryExA") continue;
        const bool by_flag = k.args[0].find('\\') == std::string::npos && k.args[2] == "2048";
        const bool by_path = k.args[0].rfind("C:\\Windows\\system32\\", 0) == 0 && k.args[2] == "0";
        EXPECT_TRUE(by_flag || by_path) << k.args[0] << " " << k.args[2];
    }

    // Signatures: only where the installed program carries one, with DLLs from
    // the system folder, and only one file verified, the flushed and closed
    // copy in the folder: the installed program's key is read, never its image hashed.
    const bool pinned = c.installed_signing != Signing::Unsigned && c.installed_signing != Signing::NotAuthenticode &&
                        c.installed != Installed::None && c.staged == Staged::New && c.fail.empty() &&
                        c.folder == Folder::Writable;
    std::set<std::string> libraries;
    if (pinned && c.wintrust) libraries = {"wintrust.dll", "crypt32.dll"};
    if (c.boxes > 0) libraries.insert("user32.dll");
    EXPECT_EQ(std::set<std::string>(f.libraries_loaded.begin(), f.libraries_loaded.end()), libraries);
    EXPECT_EQ(f.verified, pinned && c.wintrust ? std::vector<std::string>{kIncoming} : std::vector<std::string>{});
    EXPECT_EQ(f.verify_problems, std::vector<std::string>{});
    EXPECT_EQ(f.open_trust_states, 0);

    // The files afterwards.
    EXPECT_EQ(version_name(f.data_of(kInstalled)), version_name(data_of(c.after)));
    EXPECT_EQ(version_name(f.data_of(kBackup)), version_name(data_of(c.backup_after)));
    EXPECT_EQ(f.exists(kIncoming), c.incoming_after) << "the copy in the folder";
    if (c.installed == Installed::ReadOnly) {
        EXPECT_TRUE(f.file(kInstalled)->read_only) << "no longer read-only";
    }
    EXPECT_EQ(f.exists(staging), c.staged_after);
    if (c.staged_after && f.exists(staging)) {
        EXPECT_EQ(*f.data_of(staging), staged_before) << "the staged file was changed";
    }
    std::vector<std::string> names;
    for (const std::wstring& name : f.names_in(f.current_directory)) names.push_back(narrow(name));
    std::vector<std::string> wanted;
    if (c.after != Version::None) wanted.push_back(kInstalled);
    if (c.backup_after != Version::None) wanted.push_back(kBackup);
    if (c.incoming_after) wanted.push_back(kIncoming);
    std::sort(wanted.begin(), wanted.end());
    EXPECT_EQ(names, wanted) << "files in the installation folder";
    std::vector<std::string> started;
    for (const FakeStart& program : f.started) started.push_back(version_name(&program.data));
    EXPECT_EQ(started, c.after == Version::None ? std::vector<std::string>{}
                                                 : std::vector<std::string>{version_name(data_of(c.after))});

    // The staged file is never moved: a copy in the folder takes the folder's permissions.
    EXPECT_EQ(find_call(f.calls, {"MoveFileA", staging}), -1);
    // How the old program was kept while it was replaced: a backup on disk before the one rename over it.
    // The rename that took: FileRenameInfoEx where the volume has it, else FileRenameInfo after it.
    const int replaced = std::max(find_call(f.calls, {"SetFileInformationByHandle", kIncoming, "22"}),
                                  find_call(f.calls, {"SetFileInformationByHandle", kIncoming, "3"}));
    EXPECT_EQ(find_call(f.calls, {"DeleteFileA", kInstalled}), -1) << "tarvex.exe deleted by name";
    EXPECT_EQ(f.hard_links_made, c.backup == Backup::Link ? std::vector<std::string>{kBackup} : std::vector<std::string>{});
    const int backup_flushed = find_call(f.calls, {"FlushFileBuffers", kBackup});
    EXPECT_EQ(backup_flushed != -1, c.backup == Backup::Copy);
    if (c.backup == Backup::Copy) {
        EXPECT_LT(backup_flushed, replaced) << "the backup was not on disk before the old program was replaced";
    }
    if (had_program(c) && c.backup == Backup::None) {
        EXPECT_EQ(replaced, -1) << "replaced without a backup";
    }

    // A new program: flushed before the old one goes, its rename flushed before the staged file is removed.
    if (c.after == Version::New && had_program(c) && c.left != Left::SwappedNotCleaned) {
        const int flushed = find_call(f.calls, {"FlushFileBuffers", kIncoming});
        const int removed = find_call(f.calls, {"SetFileInformationByHandle", staging, "4"});
        ASSERT_NE(flushed, -1);
        ASSERT_NE(replaced, -1);
        EXPECT_LT(flushed, replaced);
        if (!c.staged_after) {
            const int rename_flushed = find_call(f.calls, {"FlushFileBuffers", kIncoming}, replaced);
            EXPECT_GT(rename_flushed, replaced);
            EXPECT_GT(removed, rename_flushed);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, InstallUpdate, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Runs the renewal case once for each call of `functions` on `file` that its
// successful run makes, that call failing with `error`: each run must refuse
// with one box, the old program in place and nothing left behind.
void every_failed_call_refuses(const std::string& file, std::initializer_list<const char*> functions, DWORD error) {
    const Case& base = *std::find_if(std::begin(kCases), std::end(kCases),
                                     [](const Case& c) { return std::string(c.name) == "SignedListedKeyNewer"; });
    const bool installed = file == kInstalled;
    for (const char* function : functions) {
        set_up(base);
        install_update();
        int calls = 0;
        for (const FakeCall& k : fake().calls) calls += k.name == function && !k.args.empty() && k.args[0] == file;
        // The installed program's head, its certificate table, its key list and its version, each read apart.
        const int least = !installed ? (std::string(function) == "CreateFileA" ? 2 : 1)
                                     : std::string(function) == "ReadFile" ? 4 : 3;
        ASSERT_GE(calls, least) << function;
        // The copy's first open creates it: a failure there is no failed read.
        const int first = !installed && std::string(function) == "CreateFileA" ? 2 : 1;
        for (int occurrence = first; occurrence <= calls; ++occurrence) {
            Case c = base;
            c.fail = {{function, occurrence, error, file}};
            set_up(c);
            const std::string staging = staging_of(c);
            const std::string staged_before = *fake().data_of(staging);
            install_update();
            const std::string where = std::string(function) + " #" + std::to_string(occurrence);
            int boxes = 0;
            for (const FakeCall& k : fake().calls) boxes += k.name == "MessageBoxA";
            EXPECT_EQ(boxes, 1) << where;
            EXPECT_EQ(version_name(fake().data_of(kInstalled)), "old") << where;
            ASSERT_TRUE(fake().exists(staging)) << where;
            if (installed) {
                EXPECT_EQ(*fake().data_of(staging), staged_before) << where;
                // Nothing is verified before what the installation accepts is known.
                EXPECT_EQ(fake().verified, std::vector<std::string>{}) << where;
            }
            EXPECT_FALSE(fake().exists(kIncoming) || fake().exists(kBackup)) << where << ": left behind";
            // The started program's process and thread handles are the system's to close.
            EXPECT_EQ(fake().our_open_handles(), 2 * fake().started.size()) << where;
            EXPECT_EQ(fake().open_trust_states, 0) << where;
        }
    }
}

// A signed installation whose signature, key list or version cannot be read
// at the moment takes nothing: whichever read or seek of the installed
// program fails, the update is refused with one box and nothing changes.
TEST(InstalledRules, EveryFailedReadRefuses) {
    every_failed_call_refuses(kInstalled, {"ReadFile", "SetFilePointerEx"}, 23 /* ERROR_CRC */);
}

// The same for the copy in the folder, read again through the run's handle
// after its signature verified: whichever read or seek of it fails, the copy is removed.
TEST(InstalledRules, EveryFailedReadOfTheCopyRefuses) {
    every_failed_call_refuses(kIncoming, {"ReadFile", "SetFilePointerEx", "GetFileSizeEx"},
                              33 /* ERROR_LOCK_VIOLATION */);
}

// Killed, or with the power cut, just before or just after any call of a run:
// the folder holds a whole program, and the next run (with the staged file
// held open by a scanner, or not) ends with the right program, whole, and no
// file left over.
const char* const kCrashBases[] = {"NormalSwap", "SignedSameKey", "NoHardLinks", "NoInstalledProgram",
                                   "InstalledRunning", "InstalledReadOnly", "ReplaceFails", "ReplaceBreaksOffHalfway",
                                   "Interrupted",  "CutProgramWithBackup", "StaleBackup",
                                   "StagedTruncated", "SignedListedKeyNewer",
                                   // The rename with POSIX semantics, as on Windows 10 and later on NTFS.
                                   "NormalSwapPosix", "InstalledHeldSharingDeletePosix"};

const Case& case_named(const std::string& name) {
    return *std::find_if(std::begin(kCases), std::end(kCases), [&](const Case& c) { return name == c.name; });
}

class CrashPoints : public testing::TestWithParam<const char*> {};

TEST_P(CrashPoints, EveryCall) {
    const Case& base = case_named(GetParam());
    set_up(base);
    install_update();
    const int points = fake().counted_calls;
    ASSERT_GT(points, 5);

    int tried = 0;
    for (int point = 1; point <= points; ++point) {
        for (bool after : {false, true}) {
            for (bool power_cut : {false, true}) {
                for (bool held_next_time : {false, true}) {
                    const std::string where = std::string(GetParam()) + ": " + (power_cut ? "power cut " : "killed ") +
                                              (after ? "just after" : "just before") + " call " +
                                              std::to_string(point) + (held_next_time ? ", staged file held open" : "");
                    set_up(base);
                    FakeWin32& f = fake();
                    const std::string staging = staging_of(base);
                    std::vector<std::string> problems;
                    f.on_box = [&] {
                        std::string problem = whole_program_problem(had_program(base), true);
                        if (!problem.empty()) problems.push_back("while a box was shown: " + problem);
                    };
                    f.crash_at = point;
                    f.crash_after = after;
                    bool crashed = false;
                    try {
                        install_update();
                    } catch (const FakeCrash&) {
                        crashed = true;
                    }
                    if (!crashed) problems.push_back("the run did not reach the crash point");
                    const std::string at = f.calls.empty() ? "" : f.calls.back().name;
                    if (power_cut) {
                        f.power_cut();
                    } else {
                        f.kill();
                    }
                    if (std::string problem = whole_program_problem(had_program(base)); !problem.empty()) {
                        problems.push_back("after the crash at " + at + ": " + problem);
                    }

                    // The next run: the user has closed the program; a scanner may hold the staged file.
                    const std::string* before = f.data_of(kInstalled);
                    const std::string* backup = f.data_of(kBackup);
                    const bool staged_present = f.exists(staging);
                    const bool staged_whole = staged_present && *f.data_of(staging) == kNew;
                    const bool held = held_next_time && staged_present;
                    Version expected = Version::New;
                    if (held || (staged_present && !staged_whole)) {
                        // Nothing can be installed: whatever whole program there was stays.
                        expected = before && *before == kNew ? Version::New
                                   : (before && *before == kOld) || (backup && *backup == kOld) ? Version::Old
                                                                                                 : Version::None;
                    } else if (!staged_present && base.staged != Staged::New) {
                        expected = base.after;
                    }
                    f.next_run();
                    f.replace_breaks_off = false;  // like the injected failures, it does not come back
                    if (f.exists(kInstalled)) {
                        f.file(kInstalled)->running = false;
                        f.file(kInstalled)->read_only = false;
                    }
                    if (held) hold(staging, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE);
                    install_update();
                    const int boxes = static_cast<int>(std::count_if(
                        f.calls.begin(), f.calls.end(), [](const FakeCall& k) { return k.name == "MessageBoxA"; }));
                    const int expected_boxes = held || (staged_present && !staged_whole) ? 1 : 0;
                    if (version_name(f.data_of(kInstalled)) != version_name(data_of(expected))) {
                        problems.push_back("next run left tarvex.exe " + version_name(f.data_of(kInstalled)) +
                                           ", wanted " + version_name(data_of(expected)));
                    }
                    if (boxes != expected_boxes) {
                        problems.push_back("next run showed " + std::to_string(boxes) + " boxes, wanted " +
                                           std::to_string(expected_boxes));
                    }
                    if (f.exists(kIncoming) || f.exists(kBackup)) problems.push_back("next run left a file behind");
                    if (f.exists(staging) != (held || (staged_present && !staged_whole))) {
                        problems.push_back("staged file afterwards: " + std::to_string(f.exists(staging)));
                    }
                    if (f.our_open_handles() != 2 * f.started.size()) problems.push_back("next run left a handle open");
                    const std::vector<std::string> started =
                        f.exists(kInstalled) ? std::vector<std::string>{*f.data_of(kInstalled)} : std::vector<std::string>{};
                    std::vector<std::string> started_now;
                    for (const FakeStart& program : f.started) started_now.push_back(program.data);
                    if (started_now != started) problems.push_back("next run did not start the installed program");
                    EXPECT_EQ(problems, std::vector<std::string>{}) << where;
                    ++tried;
                }
            }
        }
    }
    EXPECT_EQ(tried, points * 8);
}

INSTANTIATE_TEST_SUITE_P(Bases, CrashPoints, testing::ValuesIn(kCrashBases),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

}  // namespace

namespace {

// What another process of the user tries on tarvex.exe.new while a run has it.
// Link: a hard link to it, which Windows makes without asking the sharing rules
// (it opens the file for its attributes only), and then writes through the link.
enum class Tamper { Write, Delete, Replace, Link };

struct TamperCase {
    const char* base;
    Tamper tamper;
};

const TamperCase kTamperCases[] = {
    {"NormalSwap", Tamper::Write},          {"NormalSwap", Tamper::Delete},
    {"NormalSwap", Tamper::Replace},        {"NoHardLinks", Tamper::Write},
    {"NoInstalledProgram", Tamper::Replace}, {"SignedSameKey", Tamper::Write},
    {"SignedSameKey", Tamper::Replace},     {"SignedListedKeyNewer", Tamper::Write},
    {"SignedListedKeyNewer", Tamper::Delete}, {"NormalSwap", Tamper::Link},
    {"SignedSameKey", Tamper::Link},
};

class HeldCopy : public testing::TestWithParam<TamperCase> {};

// From the creation of tarvex.exe.new to its rename into place, at the start
// of every call the run makes, another process tries to rewrite the copy,
// delete it, or rename a program of its own over it, each as Windows' sharing
// rules allow it (a write, a delete and a rename over all open the file for
// writing or deleting, sharing everything). None may get through at any
// step, and what is installed and started is the staged program; a reader,
// a scanner say, may still open it. A hard link to it can be made, but no
// write through it gets in either: sharing is the file's, whatever its name.
TEST_P(HeldCopy, NoOtherProcessChangesTheCopy) {
    const TamperCase& t = GetParam();
    const Case& base = case_named(t.base);
    set_up(base);
    FakeWin32& f = fake();
    const std::wstring incoming = widen(kIncoming);
    const std::wstring link = L"C:\\Program Files\\Tarvex\\linked.exe";
    const std::string evil = programs::make('e', kNewSize);
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    int steps = 0;
    std::vector<std::string> got_through;
    f.on_call = [&](const FakeCall& call) {
        if (!f.exists(kIncoming)) return;
        ++steps;
        const std::string at = call.name + " #" + std::to_string(f.counted_calls);
        if (!f.could_open(incoming, GENERIC_READ, kShareAll)) got_through.push_back("a reader was kept out at " + at);
        if (t.tamper == Tamper::Link && !f.exists(link)) {
            f.add_file(link, "");
            for (auto& [key, named] : f.entries) {
                if (named.path == link) named.file = f.file(kIncoming);
            }
        }
        const DWORD access = t.tamper == Tamper::Write || t.tamper == Tamper::Link ? GENERIC_WRITE : DELETE;
        if (!f.could_open(t.tamper == Tamper::Link ? link : incoming, access, kShareAll)) return;
        got_through.push_back(at);
        switch (t.tamper) {
        case Tamper::Write:
        case Tamper::Link: f.file(kIncoming)->data = evil; break;
        case Tamper::Delete:
            std::erase_if(f.entries, [&](const auto& named) { return named.second.file == f.file(kIncoming); });
            break;
        case Tamper::Replace: f.add_file(kIncoming, evil); break;
        }
    };
    ASSERT_EQ(install_update(), 0);
    f.on_call = nullptr;
    EXPECT_GE(steps, 5) << "the copy was not seen between its creation and its rename";
    EXPECT_EQ(got_through, std::vector<std::string>{});
    EXPECT_EQ(version_name(f.data_of(kInstalled)), "new");
    ASSERT_EQ(f.started.size(), 1u);
    EXPECT_EQ(version_name(&f.started[0].data), "new");
    EXPECT_FALSE(f.exists(kIncoming));
}

// Where no program was installed, the rename into place replaces nothing: a
// tarvex.exe that another program put there meanwhile stays, and the run
// ends as a failed move (one box), its copy removed.
TEST(HeldCopyRename, TakesNoProgramThatAppearedMeanwhile) {
    set_up(case_named("NoInstalledProgram"));
    FakeWin32& f = fake();
    const std::string other = programs::make('x', 5000);
    f.on_call = [&](const FakeCall& call) {
        if (call.name == "SetFileInformationByHandle" && call.args[0] == kIncoming && call.args[1] == "3") {
            f.add_file(kInstalled, other);
        }
    };
    ASSERT_EQ(install_update(), 0);
    f.on_call = nullptr;
    EXPECT_EQ(*f.data_of(kInstalled), other);
    EXPECT_FALSE(f.exists(kIncoming));
    EXPECT_EQ(std::count_if(f.calls.begin(), f.calls.end(), [](const FakeCall& k) { return k.name == "MessageBoxA"; }),
              1);
}

std::string tamper_case_name(const testing::TestParamInfo<TamperCase>& info) {
    const char* const what[] = {"Write", "Delete", "Replace", "Link"};
    return std::string(info.param.base) + what[static_cast<int>(info.param.tamper)];
}

INSTANTIATE_TEST_SUITE_P(Cases, HeldCopy, testing::ValuesIn(kTamperCases), tamper_case_name);

}  // namespace
