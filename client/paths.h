// The paths the library works with, built in MAX_PATH buffers without the C runtime.
#pragma once

#include <cstddef>

#include "layout.h"
#include "platform.h"

namespace tarvex_update {
namespace paths {

std::size_t length_of(const wchar_t* s);

// Appends `tail` at `at` and returns the new length; the caller has checked the room.
std::size_t append(wchar_t* path, std::size_t at, const wchar_t* tail);

// The temporary directory as the updater takes it (with its closing
// backslash), and its length; 0 when it cannot be used, with `error` set:
// GetTempPathW's own, or ERROR_FILENAME_EXCED_RANGE past kMaxTempPathLength.
std::size_t temp_directory(wchar_t (&temp)[MAX_PATH + 1], DWORD& error);

// %TEMP%\Tarvex\tarvex.exe, and its length; 0 as for temp_directory.
std::size_t staging_path(wchar_t (&path)[MAX_PATH], DWORD& error);

// A download's files beside the staged program.
using tarvex_shared::layout::kPartName;
using tarvex_shared::layout::kRecordName;

// This program's folder (GetModuleFileNameW(NULL) up to its last backslash,
// which it keeps), where a name of `longest_name` characters must still fit
// MAX_PATH; its length, or 0 with `error` set. With `installed_name`, also
// whether this program's own file name is tarvex.exe.
std::size_t own_folder(wchar_t (&folder)[MAX_PATH], std::size_t longest_name, DWORD& error,
                       bool* installed_name = nullptr);

// Whether two names or paths are the same as Windows compares file names:
// ignoring case by the system's own uppercase table (CompareStringOrdinal).
bool same_name(const wchar_t* a, std::size_t a_length, const wchar_t* b, std::size_t b_length);

// The program the updater replaces and starts, in this program's folder.
constexpr const wchar_t* kInstalledName = tarvex_shared::layout::kInstalledWide;
constexpr std::size_t kInstalledNameLength = tarvex_shared::layout::length_of(tarvex_shared::layout::kInstalledWide);
using tarvex_shared::layout::kLongestName;
// The staging folder in the temporary directory, with its closing backslash.
using tarvex_shared::layout::kStagingFolder;

}  // namespace paths
}  // namespace tarvex_update
