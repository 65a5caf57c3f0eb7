#include "swap_outcome.h"

// Two boxes where the old program could not be replaced or nothing could be
// written beside it: those of a failed delete and a failed move, as ever.
// One where only the new program failed, or only its move did.
int boxes_for(Outcome outcome) {
    switch (outcome) {
    case Outcome::Done:             // installed
    case Outcome::NothingStaged:    // nothing changed
        return 0;
    case Outcome::NotReplaceable:   // nothing written or changed
    case Outcome::BackupLeft:       // the old program is not touched
    case Outcome::NotWritable:      // nothing changed, nothing left behind
    case Outcome::NoBackup:         // the old program is not touched
    case Outcome::ReplaceFailed:    // the old program stays as it was
        return 2;
    case Outcome::StagedInUse:      // nothing changes
    case Outcome::RulesUnreadable:  // refused for now
    case Outcome::NotWhole:         // nothing deleted or moved
    case Outcome::CopyBrokeOff:     // the part is removed
    case Outcome::Refused:          // the copy is removed
    case Outcome::RolledBackVersion:  // the copy is removed, as for one refused
    case Outcome::RenameFailed:     // there was no program to delete
    case Outcome::OldProgramGone:   // the backup went back before the box
        return 1;
    }
    return 0;
}
