#pragma once

#include <cstdint>

#include "pe_resources.h"
#include "update_record.h"
#include "update_rules.h"
#include "win32.h"

// A new program that asks for probation is watched for its first seconds
// with the one it replaced kept as tarvex.exe.old, and a failed start puts
// that one back. What a run knows of it, from its start to its end.
struct Probation {
    tarvex_shared::RecordRead read;      // how the record read at the start of the run
    tarvex_shared::UpdateRecord record;  // when Found: as read, then as this run wrote it
    bool current;                        // ... and it speaks of the tarvex.exe there (not stale)
    bool previous_present;               // tarvex.exe.old may be there
    // The successor copied in, read through the run's handle on it:
    unsigned seconds;  // the probation it asks for; 0 none
    std::uint64_t version;
    tarvex_shared::FileIdentity identity;
    bool armed;  // installed on probation (P1-P3 went through): the watch follows its start
};

typedef unsigned char RunBuffer[tarvex_shared::kRulesBufferSize];

// --- probation_files.cpp: the record and the kept program ---

// The identity of the file `name` in the installation folder; false when there is none to read.
bool identity_of_file(LPCWSTR name, tarvex_shared::FileIdentity& identity);
// Reads the first bytes of the file open in `file` (`size` bytes) into
// `buffer` and makes `bytes` read the file through that handle.
bool read_head(HANDLE& file, std::uint64_t size, RunBuffer& buffer, tarvex_shared::FileBytes& bytes);
// The file version of the program open in `file` (from its start, through `buffer`); 0 when it has none.
std::uint64_t version_of(HANDLE file, RunBuffer& buffer);
// Stores `record` holding the probation mutex, as every writer of it does: 0 or Windows' error.
DWORD store_held(const tarvex_shared::UpdateRecord& record);
// Takes the probation mutex (abandoned counts as taken); NULL where it cannot be made.
HANDLE take_probation_mutex();
void let_go(HANDLE mutex);  // releases and closes it; NULL is none
// Removes tarvex.exe.old where it is the program `kept` names.
void drop_previous(const tarvex_shared::FileIdentity& kept);

// --- probation_recovery.cpp ---

// Reads the record and finishes what an earlier run or the new program left:
// a roll-back due is carried out (the run's final start then starts the
// previous program), a kept program no record keeps any more is removed.
// An unreadable record touches nothing. Runs under the swap mutex, before the swap.
void recover_probation(Probation& probation);
// R2-R4: puts tarvex.exe.old back over tarvex.exe where it is the kept
// program, through the handle that checked it, and records the roll-back.
bool put_back(Probation& probation);

// --- probation.cpp: installing on probation ---

// Reads what the copy open in `copy` (`size` bytes) asks for and is: its
// probation, its version, its identity. False when it cannot be read now.
bool read_successor(HANDLE copy, std::uint64_t size, Probation& probation, RunBuffer& buffer);
// Whether the copy is the version rolled back here: it is not installed again.
bool rolled_back_here(const Probation& probation);
// After a swap whose rename is on disk: on probation where the copy asks for it
// and the old program was backed up (P1-P3), else no record and no kept program.
void settle_probation(Probation& probation, bool backed_up, RunBuffer& buffer);

// --- probation_watch.cpp ---

// The event the new program's word arrives by, made before it starts; NULL when not armed.
HANDLE open_verdict_event(const Probation& probation);
// Watches the started program for its probation and rolls it back where it failed (R1-R5).
void watch(Probation& probation, HANDLE verdict, HANDLE process);
