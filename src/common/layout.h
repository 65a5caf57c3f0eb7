// The installation's layout: the names the updater and the library use for
// the files of one installation and of the staging, and the limits on their
// paths. Defined here once, so the library asks after the very files the
// updater makes.
#pragma once

#include <cstddef>

#include "win32.h"

namespace tarvex_shared {
namespace layout {

// The program the updater replaces and starts, in its current directory
// (the installation folder, where updater.exe lies too).
constexpr char kInstalled[] = "tarvex.exe";
constexpr wchar_t kInstalledWide[] = L"tarvex.exe";
constexpr wchar_t kUpdaterWide[] = L"updater.exe";
// The staged program is copied in beside the installed one first, so a copy
// that breaks off harms nothing and the new file takes the folder's own
// permissions; the swap is then one rename within the folder.
constexpr char kIncoming[] = "tarvex.exe.new";
constexpr wchar_t kIncomingWide[] = L"tarvex.exe.new";
// The old program while it is replaced: what a failed or interrupted swap puts back.
constexpr char kBackup[] = "tarvex.exe.bak";

// Probation: a new program that asks for it is watched for its first
// seconds, and the one it replaced is kept under a name of its own (never
// taken for the backup above) until it confirms, so a failed start can be
// undone. What became of the last update on probation is recorded beside the
// program; the record is rewritten through a temporary file and one rename.
constexpr char kPrevious[] = "tarvex.exe.old";
constexpr wchar_t kPreviousWide[] = L"tarvex.exe.old";
constexpr wchar_t kUpdateRecordWide[] = L"tarvex.exe.upd";
constexpr wchar_t kUpdateRecordTempWide[] = L"tarvex.exe.tmp";
// Taken by whoever writes the record (the updater, confirm_update(),
// reject_update()), so two writers never share the temporary file and a
// rejection cannot slip past a watch that is ending. Per session, as the swap's.
constexpr char kProbationMutex[] = "Local\\TarvexProbation";
// The swap's own: two updaters started together take turns.
constexpr char kSwapMutex[] = "Local\\TarvexUpdater";

// Where the main program stages its successor: this below the temporary directory.
constexpr wchar_t kStagingFolder[] = L"Tarvex\\";
constexpr wchar_t kStagingSuffix[] = L"Tarvex\\tarvex.exe";
constexpr wchar_t kStagedName[] = L"tarvex.exe";
// A download the library has under way, beside the staged program: the bytes
// so far, and what they were fetched as. No longer than the staged program's
// name, so they fit wherever it fits.
constexpr wchar_t kPartName[] = L"tarvex.prt";
constexpr wchar_t kRecordName[] = L"tarvex.rec";

template <typename Char, std::size_t N>
constexpr std::size_t length_of(const Char (&)[N]) {
    return N - 1;
}

// The longest temporary directory path (with its closing backslash) that
// leaves room for the staging suffix and its NUL in MAX_PATH: 242.
constexpr std::size_t kMaxTempPathLength = MAX_PATH - length_of(kStagingSuffix) - 1;
static_assert(kMaxTempPathLength == 242, "the documented limit of the temporary directory");

// The longest name the updater makes beside the program: a folder where it
// does not fit MAX_PATH cannot be updated.
constexpr std::size_t kLongestName =
    length_of(kIncoming) > length_of(kBackup) ? length_of(kIncoming) : length_of(kBackup);
// On FAT a file's index may change when it is renamed to a longer name; the
// kept program is known by its index, so no rename of probation lengthens one.
static_assert(length_of(kPrevious) <= length_of(kBackup) && length_of(kInstalled) <= length_of(kPrevious),
              "the backup becomes the kept program, which becomes tarvex.exe again");
static_assert(length_of(kPrevious) <= kLongestName && length_of(kUpdateRecordWide) <= kLongestName &&
                  length_of(kUpdateRecordTempWide) <= kLongestName,
              "every name made beside the program fits where tarvex.exe.new fits");

}  // namespace layout
}  // namespace tarvex_shared
