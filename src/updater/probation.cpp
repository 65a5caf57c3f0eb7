#include "layout.h"
#include "pe_resources.h"
#include "probation.h"

using namespace tarvex_shared;
using layout::kBackup;
using layout::kPrevious;

bool read_successor(HANDLE copy, std::uint64_t size, Probation& probation, RunBuffer& buffer) {
    probation.seconds = 0;
    probation.version = 0;
    FileBytes bytes;
    // More than the longest opt-in, so a longer one never reads as a shorter one.
    unsigned char asked[8];
    std::size_t asked_size = 0;
    if (!read_head(copy, size, buffer, bytes)) return false;
    const ResourceResult opt_in = read_rcdata(bytes, "TARVEX_UPDATE_PROBATION", asked, sizeof asked, asked_size);
    const ResourceResult version = read_file_version(bytes, probation.version);
    if (opt_in == ResourceResult::Unreadable || version == ResourceResult::Unreadable) return false;
    if (version != ResourceResult::Found) probation.version = 0;
    // Without its identity the record could not speak of it: no probation then.
    if (opt_in == ResourceResult::Found && identity_of(copy, probation.identity)) {
        probation.seconds = probation_seconds(asked, asked_size);
    }
    return true;
}

// Only the very version: a record naming another (a planted far-future one) refuses nothing.
bool rolled_back_here(const Probation& probation) {
    return probation.read == RecordRead::Found && probation.current &&
           probation.record.state == RecordState::RolledBack && probation.record.to_version == probation.version &&
           probation.version != 0;  // without a version, releases cannot be told apart: none is refused
}

namespace {

// P1-P3: the backup becomes the kept program, and the record says so.
// Anything failing leaves no probation (the caller removes what was made).
bool arm(Probation& probation, RunBuffer& buffer) {
    if (!MoveFileExA(kBackup, kPrevious, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return false;
    probation.previous_present = true;
    UpdateRecord record = {RecordState::Updated, false, Ending::None, 0, 0, probation.version, probation.identity,
                           {0, 0}};
    HANDLE old = CreateFileA(kPrevious, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, NULL);
    if (old == INVALID_HANDLE_VALUE) return false;
    bool known = identity_of(old, record.kept);
    record.from_version = version_of(old, buffer);
    CloseHandle(old);
    if (!known || store_held(record) != 0) return false;
    probation.record = record;
    probation.read = RecordRead::Found;
    probation.current = probation.armed = true;
    return true;
}

}  // namespace

void settle_probation(Probation& probation, bool backed_up, RunBuffer& buffer) {
    probation.hold_start = false;  // a release installed now is started, whatever was held before
    if (probation.read == RecordRead::Unreadable) return;  // nothing is known: nothing is touched
    if (probation.seconds != 0 && backed_up && arm(probation, buffer)) return;
    // No update on probation since: the record goes first, so a kept program never outlives it unexplained.
    if (probation.read != RecordRead::Missing) DeleteFileW(layout::kUpdateRecordWide);
    if (probation.previous_present) DeleteFileA(kPrevious);
    probation.read = RecordRead::Missing;
}
