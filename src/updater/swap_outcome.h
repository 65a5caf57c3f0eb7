#pragma once

#include "win32.h"

// What a step of the swap came to. Done lets the run go on; every other
// outcome ends the run there and decides what the user is shown.
enum class Outcome : unsigned char {
    Done,             // the step went through (the last one: the new program is installed)
    NothingStaged,    // no staged program, or no temporary directory to find one in
    StagedInUse,      // the staged file is held open without read sharing, or out of reach
    NotReplaceable,   // the installed program is running, read-only, held open, a link, or not ours to replace
    RulesUnreadable,  // the installed program's signature or resources cannot be read now
    BackupLeft,       // a backup an earlier run could neither put back nor remove is still there
    NotWhole,         // the staged file is no whole Windows program, or cannot be read now
    NotWritable,      // tarvex.exe.new cannot be created in the installation folder
    CopyBrokeOff,     // the copy into the folder broke off: a full disk, a read error
    Refused,          // the installation's rules refuse the copy: its signer, its version
    RolledBackVersion,  // the copy is the version that failed its first start here and was rolled back
    NoBackup,         // no backup of the old program could be made
    ReplaceFailed,    // the rename over the old program failed; the old program is as it was
    RenameFailed,     // with no program installed, the rename into the free name failed
    OldProgramGone,   // a replace in two steps broke off between them; the backup went back
};

// A step's outcome, and Windows' error where a call of it failed (else 0).
struct StepResult {
    Outcome outcome;
    DWORD error;
};

// How many error boxes a run that ended so shows: the table in docs/swap.md.
int boxes_for(Outcome outcome);
