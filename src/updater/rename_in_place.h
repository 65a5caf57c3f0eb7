#pragma once

#include "win32.h"

// Renames the file open in `file` (opened with DELETE) to tarvex.exe in the
// current directory, through that handle: over an existing program where
// `replace` is set, else only into a free name. False with Windows' error set.
bool rename_to_installed(HANDLE file, bool replace);
