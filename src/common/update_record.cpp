#include "update_record.h"

#include "bounds.h"

namespace tarvex_shared {
namespace {

// Where each field lies in the record.
constexpr std::size_t kFormatAt = 4, kStateAt = 5, kConfirmedAt = 6, kEndingAt = 7, kStatusAt = 8,
                      kInstalledVolumeAt = 12, kFromAt = 16, kToAt = 24, kInstalledIndexAt = 32,
                      kKeptVolumeAt = 40, kReservedAt = 44, kKeptIndexAt = 48;
constexpr unsigned char kMagic[4] = {'T', 'V', 'X', 'R'};

constexpr std::uint32_t kStatusControlCExit = 0xC000013Au;
constexpr std::uint32_t kAbortStatus = 3;

void put32(unsigned char* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(value >> (8 * i));
}

void put64(unsigned char* at, std::uint64_t value) {
    put32(at, static_cast<std::uint32_t>(value));
    put32(at + 4, static_cast<std::uint32_t>(value >> 32));
}

std::uint64_t le64(const unsigned char* at) {
    return static_cast<std::uint64_t>(le32(at + 4)) << 32 | le32(at);
}

}  // namespace

void encode_record(const UpdateRecord& record, unsigned char (&bytes)[kRecordSize]) {
    // Loops, not memset/memcpy: those would be imported from the C runtime, and only kernel32.dll may be.
    for (unsigned char& byte : bytes) byte = 0;
    for (std::size_t i = 0; i < sizeof kMagic; ++i) bytes[i] = kMagic[i];
    bytes[kFormatAt] = kRecordFormat;
    bytes[kStateAt] = static_cast<unsigned char>(record.state);
    bytes[kConfirmedAt] = record.confirmed ? 1 : 0;
    bytes[kEndingAt] = static_cast<unsigned char>(record.ending);
    put32(bytes + kStatusAt, record.ending == Ending::ExitStatus ? record.exit_status : 0);
    put32(bytes + kInstalledVolumeAt, record.installed.volume);
    put64(bytes + kFromAt, record.from_version);
    put64(bytes + kToAt, record.to_version);
    put64(bytes + kInstalledIndexAt, record.installed.index);
    put32(bytes + kKeptVolumeAt, record.kept.volume);
    put64(bytes + kKeptIndexAt, record.kept.index);
}

bool decode_record(const unsigned char* bytes, std::size_t size, UpdateRecord& record) {
    const Bytes all{bytes, size};
    Bytes fields;
    if (size != kRecordSize || !all.part(0, kRecordSize, fields)) return false;
    for (std::size_t i = 0; i < sizeof kMagic; ++i) {
        if (fields.at[i] != kMagic[i]) return false;
    }
    if (fields.at[kFormatAt] != kRecordFormat) return false;
    const unsigned char state = fields.at[kStateAt], confirmed = fields.at[kConfirmedAt],
                        ending = fields.at[kEndingAt];
    if (state != static_cast<unsigned char>(RecordState::Updated) &&
        state != static_cast<unsigned char>(RecordState::RolledBack)) {
        return false;
    }
    if (confirmed > 1 || ending > static_cast<unsigned char>(Ending::ExitStatus)) return false;
    if (le32(fields.at + kReservedAt) != 0) return false;
    UpdateRecord read;
    read.state = static_cast<RecordState>(state);
    read.confirmed = confirmed == 1;
    read.ending = static_cast<Ending>(ending);
    read.exit_status = le32(fields.at + kStatusAt);
    read.installed = FileIdentity{le32(fields.at + kInstalledVolumeAt), le64(fields.at + kInstalledIndexAt)};
    read.from_version = le64(fields.at + kFromAt);
    read.to_version = le64(fields.at + kToAt);
    read.kept = FileIdentity{le32(fields.at + kKeptVolumeAt), le64(fields.at + kKeptIndexAt)};
    const bool kept_none = read.kept.volume == 0 && read.kept.index == 0;
    // A status only with its ending; a confirmed probation has no ending; a
    // roll-back keeps no program and always says why.
    if (read.ending != Ending::ExitStatus && read.exit_status != 0) return false;
    if (read.confirmed && (read.ending != Ending::None || read.state != RecordState::Updated)) return false;
    if (read.state == RecordState::RolledBack && (!kept_none || read.ending == Ending::None)) return false;
    if (read.state == RecordState::Updated && kept_none) return false;
    record = read;
    return true;
}

bool failed_start(std::uint32_t exit_status) {
    if (exit_status == kStatusControlCExit) return false;
    return (exit_status & 0x80000000u) != 0 || exit_status == kAbortStatus;
}

unsigned probation_seconds(const unsigned char* bytes, std::size_t size) {
    if (size > 0 && bytes[size - 1] == 0) --size;  // a resource compiler's closing NUL
    if (size == 0 || size > 3 || bytes[0] == '0') return 0;
    unsigned seconds = 0;
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] < '0' || bytes[i] > '9') return 0;
        seconds = seconds * 10 + (bytes[i] - '0');
    }
    return seconds <= kMaxProbationSeconds ? seconds : 0;
}

void probation_event_name(const FileIdentity& kept, char (&name)[kProbationEventNameSize]) {
    static const char kPrefix[] = "Local\\TarvexProbation.";
    static_assert(sizeof kPrefix - 1 == 22, "the prefix's length, as counted in the size");
    static const char kHex[] = "0123456789ABCDEF";
    char* at = name;
    for (std::size_t i = 0; i + 1 < sizeof kPrefix; ++i) *at++ = kPrefix[i];
    for (int shift = 28; shift >= 0; shift -= 4) *at++ = kHex[(kept.volume >> shift) & 0xF];
    *at++ = '.';
    for (int shift = 60; shift >= 0; shift -= 4) *at++ = kHex[(kept.index >> shift) & 0xF];
    *at = 0;
}

}  // namespace tarvex_shared
