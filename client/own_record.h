// The record of the last update on probation as this program sees it: the
// files beside it, and the record read only where it speaks of this very
// program (one about another tarvex.exe, replaced by hand, is no record).
#pragma once

#include <cstdint>

#include "platform.h"
#include "update_record.h"

namespace tarvex_update {
namespace probation {

// The installation's probation files, in this program's folder.
struct Files {
    wchar_t record[MAX_PATH];
    wchar_t temp[MAX_PATH];
    wchar_t previous[MAX_PATH];
};

// 0, or why this program's folder cannot be found (GetModuleFileNameW's error, a path too long).
DWORD locate(Files& files);

enum class Read {
    None,        // no record, one that is no record we know, or one about another program
    Found,       // `record` speaks of this program
    Unreadable,  // the record, or this program's own file, could not be read now (`error`)
};

struct Reading {
    Read read;
    DWORD error;
};

Reading read_record(const Files& files, tarvex_shared::UpdateRecord& record);

// The version that failed its first start here and was rolled back, where a
// record about this program says so; false for none (or a record that cannot be read).
bool rolled_back_version(std::uint64_t& version);

// Whether `version` is the one that failed its first start here and was
// rolled back, as a record about this program says: then the updater
// refuses it. Exact match only; no record, or one that cannot be read, refuses nothing.
bool rolled_back_here(std::uint64_t version);

}  // namespace probation
}  // namespace tarvex_update
