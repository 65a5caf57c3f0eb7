// The record of the last update on probation: what it keeps survives the
// round trip, and anything but a whole, consistent record of our format is
// refused, so a damaged or planted file never starts a roll-back.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "update_record.h"

using namespace tarvex_shared;

namespace {

// Builds a record on probation that is neither confirmed nor ended. The installed and kept
// identities share their first field but differ in the second, so a round trip that swapped them
// would show. An Updated record must keep a nonzero identity, as the "updated keeping nothing"
// case shows.
UpdateRecord updated() {
    UpdateRecord record{};
    record.state = RecordState::Updated;
    record.from_version = 0x0001000200030004ull;
    record.to_version = 0x0002000000000007ull;
    record.installed = FileIdentity{0xA1B2C3D4u, 0x0001000000012345ull};
    record.kept = FileIdentity{0xA1B2C3D4u, 0x0001000000012300ull};
    return record;
}

// Turns updated() into a roll-back: the kept program becomes the installed one and kept is zeroed.
// The decoder requires this, since a nonzero byte at 48 is refused as "rolled back keeping a
// program". The caller must give a real ending, because ending 0 is refused for RolledBack.
UpdateRecord rolled_back(Ending ending, std::uint32_t status) {
    UpdateRecord record = updated();
    record.state = RecordState::RolledBack;
    record.ending = ending;
    record.exit_status = status;
    record.installed = record.kept;
    record.kept = FileIdentity{0, 0};
    return record;
}

// Encodes into a buffer of exactly kRecordSize bytes, so the tests can cut, lengthen or overwrite
// a valid encoding.
std::vector<unsigned char> bytes_of(const UpdateRecord& record) {
    unsigned char bytes[kRecordSize];
    encode_record(record, bytes);
    return std::vector<unsigned char>(bytes, bytes + kRecordSize);
}

// Compares field by field, with identities through same_file, so a failure names the field that
// was lost.
TEST(UpdateRecord, EveryFieldSurvivesTheRoundTrip) {
    UpdateRecord confirmed = updated();
    confirmed.confirmed = true;
    UpdateRecord rejecting = updated();
    rejecting.ending = Ending::Rejected;
    UpdateRecord crashing = updated();
    crashing.ending = Ending::ExitStatus;
    crashing.exit_status = 0xC0000005u;
    // Covers both states, the confirmed flag, each ending, and the statuses 0, 3 and 0xFFFFFFFF,
    // so no bit of the 32-bit status is dropped.
    const UpdateRecord cases[] = {updated(), confirmed, rejecting, crashing,
                                  rolled_back(Ending::Rejected, 0), rolled_back(Ending::ExitStatus, 3),
                                  rolled_back(Ending::ExitStatus, 0xFFFFFFFFu)};
    for (const UpdateRecord& record : cases) {
        const std::vector<unsigned char> bytes = bytes_of(record);
        UpdateRecord read{};
        ASSERT_TRUE(decode_record(bytes.data(), bytes.size(), read));
        EXPECT_EQ(read.state, record.state);
        EXPECT_EQ(read.confirmed, record.confirmed);
        EXPECT_EQ(read.ending, record.ending);
        EXPECT_EQ(read.exit_status, record.exit_status);
        EXPECT_EQ(read.from_version, record.from_version);
        EXPECT_EQ(read.to_version, record.to_version);
        EXPECT_TRUE(same_file(read.installed, record.installed));
        EXPECT_TRUE(same_file(read.kept, record.kept));
    }
}

// Each case encodes a valid base and writes one byte. The offsets show the layout being checked:
// magic at 0, format at 4, state at 5, confirmed at 6, ending at 7, status from 8, reserved bytes
// at 44, and the kept identity at 48. It also checks rules that span fields: a nonzero status
// needs an ending, and a confirmed record may carry no rejection.
TEST(UpdateRecord, AnythingButAWholeConsistentRecordIsNone) {
    struct Case {
        const char* what;
        std::size_t at;  // the byte set to `value` (the record as encoded is already bad where it is unchanged)
        unsigned char value;
        UpdateRecord base;
    };
    const Case cases[] = {
        {"magic", 0, 'X', updated()},
        {"a later format", 4, 2, updated()},
        {"format 0", 4, 0, updated()},
        {"state 0", 5, 0, updated()},
        {"state 3", 5, 3, updated()},
        {"confirmed 2", 6, 2, updated()},
        {"ending 3", 7, 3, updated()},
        {"a status without its ending", 8, 1, updated()},
        {"confirmed and rejected", 7, 1, [] { UpdateRecord r = updated(); r.confirmed = true; return r; }()},
        {"reserved bytes", 44, 1, updated()},
        {"rolled back without an ending", 7, 0, rolled_back(Ending::Rejected, 0)},
        {"rolled back keeping a program", 48, 1, rolled_back(Ending::Rejected, 0)},
        {"updated keeping nothing", 0, 'T', [] { UpdateRecord r = updated(); r.kept = FileIdentity{0, 0}; return r; }()},
        {"confirmed roll-back", 6, 1, rolled_back(Ending::Rejected, 0)},
    };
    // Every case expects a refusal, including ones where each field alone is in range but the
    // fields together are not.
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes = bytes_of(c.base);
        bytes[c.at] = c.value;
        UpdateRecord read{};
        EXPECT_FALSE(decode_record(bytes.data(), bytes.size(), read)) << c.what;
    }
    // Decoding requires exactly kRecordSize bytes: empty input, 4 bytes, one byte short and one
    // byte over are all refused.
    const std::vector<unsigned char> whole = bytes_of(updated());
    UpdateRecord read{};
    for (std::size_t size : {std::size_t{0}, std::size_t{4}, kRecordSize - 1}) {
        EXPECT_FALSE(decode_record(whole.data(), size, read)) << "cut to " << size;
    }
    std::vector<unsigned char> longer = whole;
    longer.push_back(0);
    EXPECT_FALSE(decode_record(longer.data(), longer.size(), read)) << "one byte more";
}

// Seeded mutations of good records, read with the sanitizers watching.
TEST(UpdateRecord, MutatedRecordsAreReadWithinTheirBytes) {
    // The fixed seed makes any failing round reproducible.
    std::mt19937 random(20261213);
    const std::vector<unsigned char> seeds[] = {bytes_of(updated()), bytes_of(rolled_back(Ending::ExitStatus, 3))};
    for (int round = 0; round < 20000; ++round) {
        std::vector<unsigned char> bytes = seeds[round % 2];
        // Sizes run from 0 to kRecordSize + 1, so short, exact and one-too-long inputs all occur.
        bytes.resize(random() % (kRecordSize + 2));
        // Overwrites zero to three random bytes; the emptiness guard keeps the modulo away from a
        // zero size.
        for (int flips = random() % 4; flips > 0 && !bytes.empty(); --flips) {
            bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
        }
        // Exactly sized, so a read past the end is a heap overflow the sanitizer reports.
        std::unique_ptr<unsigned char[]> exact(new unsigned char[bytes.size() ? bytes.size() : 1]);
        // An empty input still gets a one-byte allocation, so decode_record sees a non-null
        // pointer with size 0.
        if (!bytes.empty()) std::memcpy(exact.get(), bytes.data(), bytes.size());
        UpdateRecord read{};
        // Since bytes_of always yields kRecordSize bytes, this also checks that anything accepted
        // had exactly that length.
        if (decode_record(exact.get(), bytes.size(), read)) {
            // What is taken re-encodes to the very bytes read.
            EXPECT_EQ(bytes_of(read), bytes);
        }
    }
}

// As the cases show, a status with the top bit set counts as a failed start, except 0xC000013A.
// Besides those, 3 and 0x40000015 count as failures, while 0, the other small statuses and
// 0x7FFFFFFF do not.
TEST(FailedStart, TopBitStatusesAndAbortFailOthersDoNot) {
    struct Case {
        std::uint32_t status;
        bool failed;
        const char* what;
    };
    const Case cases[] = {
        {0xC0000005u, true, "access violation"},
        {0xC0000135u, true, "a DLL not found"},
        {0xC0000142u, true, "a DLL's initialisation failed"},
        {0xC0000409u, true, "fail-fast"},
        {0xE06D7363u, true, "an unhandled C++ exception (MSVC, unwound to the system)"},
        {0x80000003u, true, "a breakpoint"},
        {0x80000000u, true, "the top bit alone"},
        {0xFFFFFFFFu, true, "-1"},
        {3, true, "abort()"},
        {0x40000015u, true, "abort() under an older C runtime"},
        {0xC000013Au, false, "Ctrl+C or its console closed"},
        {0, false, "a second instance that handed over"},
        {1, false, "ended from the task manager"},
        {2, false, "an ordinary error status"},
        {4, false, "an ordinary error status"},
        {259, false, "STILL_ACTIVE as a real status"},
        {0x7FFFFFFFu, false, "the top bit clear"},
    };
    // The description is streamed so that a failure names the status it stands for.
    for (const Case& c : cases) EXPECT_EQ(failed_start(c.status), c.failed) << c.what;
}

// Accepts only plain decimal digits for 1 to 600, with no leading zero, sign, blank or line end.
// One trailing NUL is allowed ("45\0" gives 45), but two are not. Anything else gives 0, including
// a value too long to fit in an integer.
TEST(ProbationSeconds, DecimalOneToSixHundredOrNoOptIn) {
    struct Case {
        std::string bytes;
        unsigned seconds;
    };
    const Case cases[] = {
        {"1", 1}, {"30", 30}, {"600", 600}, {std::string("45\0", 3), 45},
        {"0", 0}, {"601", 0}, {"1000", 0}, {"", 0}, {std::string("\0", 1), 0},
        {"030", 0}, {"+30", 0}, {"-1", 0}, {" 30", 0}, {"30 ", 0}, {"30\n", 0},
        {std::string("30\0\0", 4), 0}, {"3a", 0}, {"99999999999999999999", 0},
        {"\xd9\xa3", 0},  // an Arabic-Indic digit
    };
    for (const Case& c : cases) {
        // The explicit length means embedded NULs take part in the parse rather than ending the
        // string.
        EXPECT_EQ(probation_seconds(reinterpret_cast<const unsigned char*>(c.bytes.data()), c.bytes.size()),
                  c.seconds)
            << "\"" << c.bytes << "\"";
    }
}

TEST(ProbationEvent, NamedAfterTheKeptProgramWhole) {
    // Filled with 'x' first, so EXPECT_STREQ also proves that the terminating NUL is written.
    char name[kProbationEventNameSize];
    std::memset(name, 'x', sizeof name);
    probation_event_name(FileIdentity{0x0A1B2C3Du, 0x00010000FEDCBA98ull}, name);
    // The two identity fields appear as uppercase hex, zero-padded to 8 and 16 digits after a
    // fixed prefix.
    EXPECT_STREQ(name, "Local\\TarvexProbation.0A1B2C3D.00010000FEDCBA98");
    // All-ones fields give the longest name, which must still fit in kProbationEventNameSize.
    probation_event_name(FileIdentity{0xFFFFFFFFu, ~0ull}, name);
    EXPECT_STREQ(name, "Local\\TarvexProbation.FFFFFFFF.FFFFFFFFFFFFFFFF");
}

}  // namespace
