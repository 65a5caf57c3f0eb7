/*
 * Turns an UpdateRecord into the 56 bytes kept on disk and back, and holds the small pure rules of
 * a probation: which exit statuses count as a failed start, how a probation resource's digits
 * become seconds, and the per-installation event name. encode_record fills a Stored struct, whose
 * layout is the format, and copies it out byte by byte. decode_record copies the bytes back into a
 * Stored and accepts them only when every field is in range and agrees with the others.
 */
#include "update_record.h"

#include <cstddef>

#include "bounds.h"

namespace tarvex_shared {
namespace {

// The record as it lies on disk: little-endian, as Windows runs, every field
// at its natural alignment, so the struct's layout is the format's.
struct Stored {
    std::uint32_t magic;
    unsigned char format, state, confirmed, ending;
    std::uint32_t exit_status, installed_volume;
    std::uint64_t from_version, to_version, installed_index;
    std::uint32_t kept_volume, reserved;
    std::uint64_t kept_index;
};
// The asserts tie the struct to the format: a field added, resized or reordered changes an offset
// or the size, and the build stops.
static_assert(sizeof(Stored) == kRecordSize && offsetof(Stored, from_version) == 16 &&
                  offsetof(Stored, kept_index) == 48,
              "the record's layout");
constexpr std::uint32_t kMagic = 'T' | 'V' << 8 | 'X' << 16 | static_cast<std::uint32_t>('R') << 24;  // "TVXR"

// Byte loops, not memcpy/memcmp: those could be imported from the C runtime, and only kernel32.dll may be.
void copy_bytes(unsigned char* to, const unsigned char* from, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) to[i] = from[i];
}

constexpr std::uint32_t kStatusControlCExit = 0xC000013Au;
constexpr std::uint32_t kAbortStatus = 3;
// STATUS_FATAL_APP_EXIT: how abort() ends a program under older C runtimes.
constexpr std::uint32_t kFatalAppExit = 0x40000015u;

}  // namespace

void encode_record(const UpdateRecord& record, unsigned char (&bytes)[kRecordSize]) {
    Stored stored;
    stored.magic = kMagic;
    stored.format = kRecordFormat;
    stored.state = static_cast<unsigned char>(record.state);
    stored.confirmed = record.confirmed ? 1 : 0;
    stored.ending = static_cast<unsigned char>(record.ending);
    // Zeroed unless the ending is ExitStatus, since decode_record refuses a status without that
    // ending.
    stored.exit_status = record.ending == Ending::ExitStatus ? record.exit_status : 0;
    stored.installed_volume = record.installed.volume;
    stored.from_version = record.from_version;
    stored.to_version = record.to_version;
    stored.installed_index = record.installed.index;
    stored.kept_volume = record.kept.volume;
    // decode_record refuses any record whose reserved word is not zero.
    stored.reserved = 0;
    stored.kept_index = record.kept.index;
    copy_bytes(bytes, reinterpret_cast<const unsigned char*>(&stored), kRecordSize);
}

bool decode_record(const unsigned char* bytes, std::size_t size, UpdateRecord& record) {
    const Bytes all{bytes, size};
    Bytes fields;
    // Exactly 56 bytes: load_record reads up to one byte more, so a longer file arrives here with
    // 57 and is refused.
    if (size != kRecordSize || !all.part(0, kRecordSize, fields)) return false;
    Stored stored;
    copy_bytes(reinterpret_cast<unsigned char*>(&stored), fields.at, kRecordSize);
    const bool updated = stored.state == static_cast<unsigned char>(RecordState::Updated);
    // Used as updated == kept_none below: an Updated record must name a kept program, and a
    // RolledBack one must name none.
    const bool kept_none = stored.kept_volume == 0 && stored.kept_index == 0;
    const unsigned char ending = stored.ending;
    // Every field in range; a status only with its ending; a confirmed
    // probation has no ending; a roll-back keeps no program and always says why.
    if (stored.magic != kMagic || stored.format != kRecordFormat || stored.confirmed > 1 || ending > 2 || stored.reserved != 0 ||
        (!updated && stored.state != static_cast<unsigned char>(RecordState::RolledBack)) ||
        (ending != static_cast<unsigned char>(Ending::ExitStatus) && stored.exit_status != 0) ||
        (stored.confirmed && (ending != 0 || !updated)) || (updated == kept_none) || (!updated && ending == 0)) {
        return false;
    }
    record.state = static_cast<RecordState>(stored.state);
    record.confirmed = stored.confirmed == 1;
    record.ending = static_cast<Ending>(ending);
    record.exit_status = stored.exit_status;
    record.from_version = stored.from_version;
    record.to_version = stored.to_version;
    record.installed = FileIdentity{stored.installed_volume, stored.installed_index};
    record.kept = FileIdentity{stored.kept_volume, stored.kept_index};
    return true;
}

bool failed_start(std::uint32_t exit_status) {
    // Checked first because 0xC000013A has its top bit set and would otherwise count as a failed
    // start; 0xC0000005, an access violation, passes the next test and gives true.
    if (exit_status == kStatusControlCExit) return false;
    return (exit_status & 0x80000000u) != 0 || exit_status == kAbortStatus || exit_status == kFatalAppExit;
}

unsigned probation_seconds(const unsigned char* bytes, std::size_t size) {
    if (size > 0 && bytes[size - 1] == 0) --size;  // a resource compiler's closing NUL
    // Example: "120" and a NUL is 4 bytes, cut to 3 and read as 120; "0", "007" and four or more
    // digits all give 0.
    if (size == 0 || size > 3 || bytes[0] == '0') return 0;
    unsigned seconds = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return 0;
        seconds = seconds * 10 + (bytes[i] - '0');
    }
    // Three digits reach 999, so the cap is checked here: "601" gives 0, "600" gives 600.
    return seconds <= kMaxProbationSeconds ? seconds : 0;
}

void probation_event_name(const FileIdentity& kept, char (&name)[kProbationEventNameSize]) {
    static const char kPrefix[] = "Local\\TarvexProbation.";
    static_assert(sizeof kPrefix - 1 == 22, "the prefix's length, as counted in the size");
    static const char kHex[] = "0123456789ABCDEF";
    char* at = name;
    // The prefix's 22 characters without its NUL, then 8 hex digits of the volume, a dot and 16 of
    // the index: with the closing NUL, 48 characters, all of kProbationEventNameSize.
    for (std::size_t i = 0; i + 1 < sizeof kPrefix; ++i) *at++ = kPrefix[i];
    // Most significant digit first, with leading zeros: volume 0x1A2B is written 00001A2B.
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHex[(kept.volume >> shift) & 0xF];
    *at++ = '.';
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = kHex[(kept.index >> shift) & 0xF];
    *at = 0;
}

}  // namespace tarvex_shared
