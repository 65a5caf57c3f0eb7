// last_update, confirm_update, reject_update and the refusal of a rolled-back
// release, against the fake machine: an installation on probation, its record,
// the kept previous program, and a watching updater's event.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "layout.h"
#include "own_record.h"
#include "programs.h"
#include "tarvex_update.h"
#include "update_record.h"

namespace {

using tarvex_shared::Ending;
using tarvex_shared::FileIdentity;
using tarvex_shared::RecordState;
using tarvex_shared::UpdateRecord;
using tarvex_update::LastUpdateState;
using tarvex_update::Pending;
using tarvex_update::Step;

const std::wstring kFolder = L"C:\\Program Files\\Tarvex";
const std::wstring kProgram = kFolder + L"\\tarvex.exe";
const std::wstring kUpdater = kFolder + L"\\updater.exe";
const std::wstring kRecord = kFolder + L"\\tarvex.exe.upd";
const std::wstring kTemp = kFolder + L"\\tarvex.exe.tmp";
const std::wstring kPrevious = kFolder + L"\\tarvex.exe.old";
const std::wstring kStaged = L"C:\\Temp\\Tarvex\\tarvex.exe";
constexpr std::uint64_t kFrom = 0x0002000100000007ull;  // 2.1.0.7
constexpr std::uint64_t kTo = 0x0002000200000000ull;    // 2.2.0.0
constexpr DWORD kStaleError = ERROR_FILE_EXISTS;        // left by an earlier failing call

// The new program installed on probation, the previous one kept beside it,
// updater.exe, and an empty staging folder; no record yet.
void install() {
    fake() = FakeWin32{};
    fake().full_paths_only = true;
    fake().crash_throws = false;
    fake().add_file(kProgram, programs::make('n'));
    fake().add_file(kPrevious, programs::make('o'));
    fake().add_file(kUpdater, programs::make('u'));
    fake().add_folder(L"C:\\Temp\\Tarvex");
}

// A file's identity as Windows reports it, read through the fake; the calls made for it are forgotten.
FileIdentity identity(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << narrow(path);
    FileIdentity id{};
    EXPECT_TRUE(tarvex_shared::identity_of(file, id));
    CloseHandle(file);
    fake().calls.clear();
    return id;
}

UpdateRecord updated(bool confirmed = false, Ending ending = Ending::None, std::uint32_t status = 0) {
    return UpdateRecord{RecordState::Updated, confirmed, ending,          status, kFrom, kTo,
                        identity(kProgram),   identity(kPrevious)};
}

UpdateRecord rolled_back(Ending ending, std::uint32_t status = 0, std::uint64_t to = kTo) {
    return UpdateRecord{RecordState::RolledBack, false, ending, status, kFrom, to, identity(kProgram), FileIdentity{}};
}

// The record's bytes as the updater writes them.
std::string bytes_of(const UpdateRecord& record) {
    unsigned char bytes[tarvex_shared::kRecordSize];
    tarvex_shared::encode_record(record, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

void put(const UpdateRecord& record) { fake().add_file(kRecord, bytes_of(record)); }

std::string event_name() {
    char name[tarvex_shared::kProbationEventNameSize];
    tarvex_shared::probation_event_name(identity(kPrevious), name);
    return name;
}

// A watching updater: its event exists.
// A watching updater holds the event open.
void watch() { fake().events[event_name()].handles = 1; }

std::optional<std::string> record_bytes() {
    const std::string* data = fake().data_of(kRecord);
    return data ? std::optional<std::string>(*data) : std::nullopt;
}

std::optional<UpdateRecord> record_now() {
    const std::string* data = fake().data_of(kRecord);
    if (!data) return std::nullopt;
    UpdateRecord record;
    if (!tarvex_shared::decode_record(reinterpret_cast<const unsigned char*>(data->data()), data->size(), record)) {
        ADD_FAILURE() << "the record is no longer a record";
        return std::nullopt;
    }
    return record;
}

bool same(const UpdateRecord& a, const UpdateRecord& b) { return bytes_of(a) == bytes_of(b); }

int calls_to(const std::string& function) {
    int n = 0;
    for (const FakeCall& call : fake().calls) n += call.name == function;
    return n;
}

// A file gone, as another program deletes it; the calls made for it are forgotten.
void remove_file(const std::wstring& path) {
    EXPECT_TRUE(DeleteFileW(path.c_str())) << narrow(path);
    fake().calls.clear();
}

void lock_folder(const std::wstring& folder) {
    fake().folder(folder).can_create = false;
    fake().folder(folder).can_delete = false;
}

// What every call leaves: no handle open, the mutex not owned, no temporary record.
void expect_nothing_held() {
    EXPECT_EQ(fake().our_open_handles(), 0u);
    EXPECT_EQ(fake().mutex_owners, 0);
    EXPECT_FALSE(fake().exists(kTemp));
}

// ---------------------------------------------------------------------------
// last_update: what the record beside this program says of it.

struct LastCase {
    const char* name;
    std::function<void()> setup;
    LastUpdateState state;
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    bool confirmed = false;
    bool rejected = false;
    std::uint32_t exit_status = 0;
    std::uint32_t error = 0;
};

std::string with_byte(std::string bytes, std::size_t at, char value) {
    bytes[at] = value;
    return bytes;
}

const LastCase kLastCases[] = {
    {"NoRecord", [] {}, LastUpdateState::None},
    {"UpdatedNotConfirmed", [] { put(updated()); }, LastUpdateState::Updated, kFrom, kTo},
    {"UpdatedConfirmed", [] { put(updated(true)); }, LastUpdateState::Updated, kFrom, kTo, true},
    // The updater found it failed and is rolling back; this program is still the new one.
    {"RollBackDue", [] { put(updated(false, Ending::ExitStatus, 0xC0000005u)); }, LastUpdateState::RollBackDue,
     kFrom, kTo, false, false, 0xC0000005u},
    {"RejectedRollBackDue", [] { put(updated(false, Ending::Rejected)); }, LastUpdateState::RollBackDue, kFrom, kTo,
     false, true},
    {"RolledBackRejected", [] { put(rolled_back(Ending::Rejected)); }, LastUpdateState::RolledBack, kFrom, kTo,
     false, true},
    {"RolledBackWithStatus", [] { put(rolled_back(Ending::ExitStatus, 0xC0000005u)); }, LastUpdateState::RolledBack,
     kFrom, kTo, false, false, 0xC0000005u},
    {"RolledBackByAbort", [] { put(rolled_back(Ending::ExitStatus, 3)); }, LastUpdateState::RolledBack, kFrom, kTo,
     false, false, 3},
    // tarvex.exe was replaced by hand since: the record speaks of another file.
    {"Stale",
     [] {
         UpdateRecord record = updated();
         record.installed = identity(kUpdater);
         put(record);
     },
     LastUpdateState::None},
    {"StaleRolledBack",
     [] {
         UpdateRecord record = rolled_back(Ending::Rejected);
         record.installed.index += 1;
         put(record);
     },
     LastUpdateState::None},
    {"Short", [] { fake().add_file(kRecord, bytes_of(updated()).substr(0, tarvex_shared::kRecordSize - 1)); },
     LastUpdateState::None},
    {"Longer", [] { fake().add_file(kRecord, bytes_of(updated()) + "x"); }, LastUpdateState::None},
    {"Empty", [] { fake().add_file(kRecord, ""); }, LastUpdateState::None},
    {"BadMagic", [] { fake().add_file(kRecord, with_byte(bytes_of(updated()), 0, 'X')); }, LastUpdateState::None},
    {"LaterFormat", [] { fake().add_file(kRecord, with_byte(bytes_of(updated()), 4, 2)); }, LastUpdateState::None},
    // Held by a program that lets nobody read it meanwhile.
    {"HeldWithoutReadSharing", [] {
         put(updated());
         fake().hold_open(kRecord, GENERIC_WRITE, 0);
     },
     LastUpdateState::Unknown, 0, 0, false, false, 0, ERROR_SHARING_VIOLATION},
    {"BadSector", [] {
         put(updated());
         fake().file(kRecord)->bad_from = 8;
     },
     LastUpdateState::Unknown, 0, 0, false, false, 0, ERROR_READ_FAULT},
    // Whether the record is about this program cannot be told.
    {"OwnFileUnreadable", [] {
         put(updated());
         fake().fail.push_back({"GetFileInformationByHandle", 1, ERROR_ACCESS_DENIED, ""});
     },
     LastUpdateState::Unknown, 0, 0, false, false, 0, ERROR_ACCESS_DENIED},
    {"OwnPathUnreadable", [] {
         put(updated());
         fake().module_path = L"C:\\" + std::wstring(300, L'd') + L"\\tarvex.exe";
     },
     LastUpdateState::Unknown, 0, 0, false, false, 0, ERROR_INSUFFICIENT_BUFFER},
    // A record in the current directory, not beside the program, is none of its business.
    {"RecordInAnotherFolder", [] {
         fake().add_folder(L"C:\\Work");
         fake().add_file(L"C:\\Work\\tarvex.exe.upd", bytes_of(updated()));
         fake().current_directory = L"C:\\Work";
     },
     LastUpdateState::None},
};

void PrintTo(const LastCase& c, std::ostream* os) { *os << c.name; }

class LastUpdate : public testing::TestWithParam<LastCase> {};

TEST_P(LastUpdate, SaysWhatTheRecordSays) {
    const LastCase& c = GetParam();
    install();
    c.setup();
    fake().last_error = kStaleError;
    const std::map<std::wstring, FakeEntry> before = fake().entries;
    const std::string* record = fake().data_of(kRecord);
    const std::string record_before = record ? *record : "";

    const tarvex_update::LastUpdate last = tarvex_update::last_update();
    EXPECT_EQ(last.state, c.state);
    EXPECT_EQ(last.from_version, c.from);
    EXPECT_EQ(last.to_version, c.to);
    EXPECT_EQ(last.confirmed, c.confirmed);
    EXPECT_EQ(last.rejected, c.rejected);
    EXPECT_EQ(last.exit_status, c.exit_status);
    EXPECT_EQ(last.error, c.error);
    // Asking changes nothing.
    EXPECT_EQ(fake().entries.size(), before.size());
    record = fake().data_of(kRecord);
    EXPECT_EQ(record ? *record : "", record_before);
    EXPECT_EQ(fake().our_open_handles(), 0u);
    EXPECT_TRUE(fake().verify_problems.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, LastUpdate, testing::ValuesIn(kLastCases),
                         [](const testing::TestParamInfo<LastCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// confirm_update: the probation ends, the previous program goes.

enum class After { Unchanged, Confirmed };

struct ConfirmCase {
    const char* name;
    std::function<void()> setup;
    Step step = Step::None;
    DWORD error = 0;
    After record = After::Unchanged;
    bool writes = false;             // the record is stored
    bool previous_stays = true;      // tarvex.exe.old is still there, as it was
    bool watcher = false;            // a watching updater's event exists ...
    int event_set = 0;               // ... and was set this often
    int renames = -1;                // MoveFileExW calls, where not one for a stored record and none otherwise
};

// Another program (last_update() in another copy, a scanner) reads the record,
// sharing reading and deletion, and lets go as the record's n-th rename begins
// (never, for 0).
void record_read_by_another(int let_go_at) {
    put(updated());
    HANDLE reader = fake().hold_open(kRecord, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE);
    if (let_go_at == 0) return;
    fake().on_call = [reader, let_go_at, renames = 0](const FakeCall& call) mutable {
        if (call.name == "MoveFileExW" && ++renames == let_go_at) fake().release(reader);
    };
}

const ConfirmCase kConfirmCases[] = {
    {.name = "OnProbation", .setup = [] { put(updated()); }, .record = After::Confirmed, .writes = true,
     .previous_stays = false},
    {.name = "OnProbationWatched", .setup = [] { put(updated()); }, .record = After::Confirmed, .writes = true,
     .previous_stays = false, .watcher = true, .event_set = 1},
    // Someone put another file there: not the library's to delete.
    {.name = "PreviousIsAnotherFile",
     .setup =
         [] {
             put(updated());
             fake().file(kPrevious)->index = FakeFile::next_index();
         },
     .record = After::Confirmed, .writes = true},
    {.name = "PreviousHeld",
     .setup =
         [] {
             put(updated());
             fake().hold_open(kPrevious, GENERIC_READ, FILE_SHARE_READ);
         },
     .record = After::Confirmed, .writes = true},
    {.name = "PreviousGoneAlready",
     .setup =
         [] {
             put(updated());
             remove_file(kPrevious);
         },
     .record = After::Confirmed, .writes = true, .previous_stays = false},
    {.name = "NothingOnProbation", .setup = [] {}},
    {.name = "AlreadyConfirmed", .setup = [] { put(updated(true)); }, .previous_stays = false},
    {.name = "AlreadyConfirmedWatched", .setup = [] { put(updated(true)); }, .previous_stays = false,
     .watcher = true},
    {.name = "RolledBack", .setup = [] { put(rolled_back(Ending::ExitStatus, 0xC0000005u)); }},
    // Too late: the updater has decided to roll back, and needs the previous program for it.
    {.name = "RollBackDue", .setup = [] { put(updated(false, Ending::ExitStatus, 0xC0000409u)); },
     .step = Step::RollBackDue, .error = 5023},
    {.name = "RejectedBefore", .setup = [] { put(updated(false, Ending::Rejected)); }, .step = Step::RollBackDue,
     .error = 5023},
    {.name = "Stale",
     .setup =
         [] {
             UpdateRecord record = updated();
             record.installed = identity(kUpdater);
             put(record);
         }},
    {.name = "Malformed", .setup = [] { fake().add_file(kRecord, bytes_of(updated()).substr(1)); }},
    {.name = "DiskFull",
     .setup =
         [] {
             put(updated());
             fake().set_free_space(kFolder, 10);
         },
     .step = Step::Record, .error = ERROR_DISK_FULL},
    {.name = "FolderNotWritable",
     .setup =
         [] {
             put(updated());
             lock_folder(kFolder);
         },
     .step = Step::Record, .error = ERROR_ACCESS_DENIED},
    {.name = "RecordHeld",
     .setup =
         [] {
             put(updated());
             fake().hold_open(kRecord, GENERIC_WRITE, 0);
         },
     .step = Step::Record, .error = ERROR_SHARING_VIOLATION},
    // Another writer keeps the record longer than the call waits.
    {.name = "TurnNotGiven",
     .setup =
         [] {
             put(updated());
             fake().mutexes_of_others[tarvex_shared::layout::kProbationMutex] = {};
         },
     .step = Step::Record, .error = ERROR_TIMEOUT},
    {.name = "TurnGivenWithinTheWait",
     .setup =
         [] {
             put(updated());
             fake().mutexes_of_others[tarvex_shared::layout::kProbationMutex] = {.held_ms = 2000};
         },
     .record = After::Confirmed, .writes = true, .previous_stays = false},
    // Its owner was killed holding it: the record is only ever replaced whole, so the turn is taken.
    {.name = "TurnAbandoned",
     .setup =
         [] {
             put(updated());
             fake().mutexes_of_others[tarvex_shared::layout::kProbationMutex] = {.abandoned = true};
         },
     .record = After::Confirmed, .writes = true, .previous_stays = false},
    // Replaced while another program reads it: the rename is tried again until it lets go ...
    {.name = "RecordReadMeanwhile", .setup = [] { record_read_by_another(3); }, .record = After::Confirmed,
     .writes = true, .previous_stays = false, .renames = 3},
    // ... for a while only: the old record stays whole.
    {.name = "RecordReadThroughout", .setup = [] { record_read_by_another(0); }, .step = Step::Record,
     .error = ERROR_ACCESS_DENIED, .renames = 20},
    {.name = "MutexNotCreated",
     .setup =
         [] {
             put(updated());
             fake().fail.push_back({"CreateMutexA", 1, ERROR_ACCESS_DENIED, ""});
         },
     .step = Step::Record, .error = ERROR_ACCESS_DENIED},
};

void PrintTo(const ConfirmCase& c, std::ostream* os) { *os << c.name; }

class ConfirmUpdate : public testing::TestWithParam<ConfirmCase> {};

TEST_P(ConfirmUpdate, EndsTheProbation) {
    const ConfirmCase& c = GetParam();
    install();
    c.setup();
    const std::string event = fake().exists(kPrevious) ? event_name() : "";
    if (c.watcher) watch();
    const std::optional<std::string> before = record_bytes();
    const std::string previous_before = fake().exists(kPrevious) ? *fake().data_of(kPrevious) : "";
    fake().last_error = kStaleError;

    const tarvex_update::Result result = tarvex_update::confirm_update();
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.error, c.error);

    if (c.record == After::Confirmed) {
        const std::optional<UpdateRecord> after = record_now();
        ASSERT_TRUE(before && after);
        UpdateRecord expected;
        ASSERT_TRUE(tarvex_shared::decode_record(reinterpret_cast<const unsigned char*>(before->data()),
                                                 before->size(), expected));
        expected.confirmed = true;  // and nothing else
        EXPECT_TRUE(same(*after, expected));
    } else {
        EXPECT_EQ(record_bytes(), before);
    }
    EXPECT_EQ(calls_to("MoveFileExW"), c.renames >= 0 ? c.renames : c.writes ? 1 : 0);
    EXPECT_EQ(fake().exists(kPrevious), c.previous_stays);
    if (c.previous_stays && !previous_before.empty() && fake().exists(kPrevious)) {
        EXPECT_EQ(*fake().data_of(kPrevious), previous_before);
    }
    if (c.watcher) {
        EXPECT_EQ(fake().events[event].set, c.event_set);
    }
    EXPECT_TRUE(fake().started.empty());
    // The wait for the record is bounded, never INFINITE.
    for (const FakeCall& call : fake().calls) {
        if (call.name == "WaitForSingleObject") {
            EXPECT_NE(call.args[1], std::to_string(INFINITE));
        }
    }
    if (c.step == Step::None || c.error != ERROR_TIMEOUT) {
        EXPECT_EQ(calls_to("ReleaseMutex"), calls_to("WaitForSingleObject"));
    }
    else EXPECT_EQ(calls_to("ReleaseMutex"), 0);
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Cases, ConfirmUpdate, testing::ValuesIn(kConfirmCases),
                         [](const testing::TestParamInfo<ConfirmCase>& info) { return std::string(info.param.name); });

// The record is written through its temporary file and a write-through rename, under the turn.
TEST(ConfirmUpdateOrder, RecordWrittenWholeUnderTheTurnThenTheWatcherTold) {
    install();
    put(updated());
    watch();
    const std::string name = event_name();
    ASSERT_TRUE(tarvex_update::confirm_update());
    std::vector<std::string> order;
    for (const FakeCall& call : fake().calls) {
        if (call.name == "WaitForSingleObject" || call.name == "FlushFileBuffers" || call.name == "MoveFileExW" ||
            call.name == "SetEvent" || call.name == "ReleaseMutex" || call.name == "SetFileInformationByHandle") {
            order.push_back(call.name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"WaitForSingleObject", "FlushFileBuffers", "MoveFileExW", "SetEvent",
                                               "ReleaseMutex", "SetFileInformationByHandle"}));
    for (const FakeCall& call : fake().calls) {
        if (call.name == "MoveFileExW") {
            EXPECT_EQ(call.args, (std::vector<std::string>{narrow(kTemp), narrow(kRecord),
                                                           std::to_string(MOVEFILE_REPLACE_EXISTING |
                                                                          MOVEFILE_WRITE_THROUGH)}));
        }
        if (call.name == "OpenEventA") {
            EXPECT_EQ(call.args[2], name);
        }
    }
}

// A power cut after it returned keeps the confirmation.
TEST(ConfirmUpdateOrder, ConfirmationSurvivesAPowerCut) {
    install();
    put(updated());
    ASSERT_TRUE(tarvex_update::confirm_update());
    fake().power_cut();
    const std::optional<UpdateRecord> after = record_now();
    ASSERT_TRUE(after);
    EXPECT_TRUE(after->confirmed);
}

// A roll-back is due (the program rejected itself, or the watcher saw it
// fail and recorded it) but has not happened yet (the release was still
// held when the updater came). The release runs again: confirm_update() must
// not answer success, and last_update() must not call it a first start,
// since the next updater run puts the previous program back.
TEST(ProbationEdgesLibrary, ConfirmWhileRollBackDueIsNotReportedAsSuccess) {
    for (Ending ending : {Ending::Rejected, Ending::ExitStatus}) {
        install();
        put(updated(false, ending, ending == Ending::ExitStatus ? 0xC0000005u : 0u));
        const tarvex_update::Result result = tarvex_update::confirm_update();
        EXPECT_NE(result.step, Step::None) << "ending " << static_cast<int>(ending)
                                           << ": confirm_update() says success, the roll-back stays due";
        const tarvex_update::LastUpdate last = tarvex_update::last_update();
        EXPECT_FALSE(last.state == tarvex_update::LastUpdateState::Updated && !last.confirmed)
            << "ending " << static_cast<int>(ending) << ": last_update() says 'first start of a new release'";
    }
}

// ---------------------------------------------------------------------------
// reject_update: the previous program is to come back.

struct RejectCase {
    const char* name;
    std::function<void()> setup;
    Step step = Step::None;
    DWORD error = 0;
    bool rejected_after = false;  // the record then says Rejected (else it is as it was)
    bool watcher = false;
    int event_set = 0;
    bool updater_started = false;
};

const RejectCase kRejectCases[] = {
    {.name = "Watched", .setup = [] { put(updated()); }, .rejected_after = true, .watcher = true, .event_set = 1},
    // The watch is over: an updater of its own carries it out.
    {.name = "NotWatched", .setup = [] { put(updated()); }, .rejected_after = true, .updater_started = true},
    {.name = "RejectedBeforeNotWatched", .setup = [] { put(updated(false, Ending::Rejected)); },
     .rejected_after = true, .updater_started = true},
    // Asked again where the folder cannot be written: nothing is left to write, the updater still comes.
    {.name = "RejectedBeforeFolderNotWritable",
     .setup =
         [] {
             put(updated(false, Ending::Rejected));
             lock_folder(kFolder);
         },
     .rejected_after = true, .updater_started = true},
    {.name = "NotWatchedNoUpdater",
     .setup =
         [] {
             put(updated());
             remove_file(kUpdater);
         },
     .step = Step::Start, .error = ERROR_FILE_NOT_FOUND, .rejected_after = true},
    {.name = "NoRecord", .setup = [] {}, .step = Step::NotOnProbation, .error = ERROR_NOT_FOUND},
    {.name = "Confirmed", .setup = [] { put(updated(true)); }, .step = Step::NotOnProbation, .error = ERROR_NOT_FOUND,
     .watcher = true},
    {.name = "RolledBack", .setup = [] { put(rolled_back(Ending::Rejected)); }, .step = Step::NotOnProbation,
     .error = ERROR_NOT_FOUND},
    // Started again while its roll-back is still due: the updater it starts finishes it.
    {.name = "RollBackDue", .setup = [] { put(updated(false, Ending::ExitStatus, 0xC0000005u)); },
     .updater_started = true},
    {.name = "Stale",
     .setup =
         [] {
             UpdateRecord record = updated();
             record.installed = identity(kUpdater);
             put(record);
         },
     .step = Step::NotOnProbation, .error = ERROR_NOT_FOUND},
    {.name = "Malformed", .setup = [] { fake().add_file(kRecord, with_byte(bytes_of(updated()), 4, 9)); },
     .step = Step::NotOnProbation, .error = ERROR_NOT_FOUND},
    {.name = "DiskFull",
     .setup =
         [] {
             put(updated());
             fake().set_free_space(kFolder, 0);
         },
     .step = Step::Record, .error = ERROR_DISK_FULL, .watcher = true},
    {.name = "FolderNotWritable",
     .setup =
         [] {
             put(updated());
             lock_folder(kFolder);
         },
     .step = Step::Record, .error = ERROR_ACCESS_DENIED},
    {.name = "RecordUnreadable",
     .setup =
         [] {
             put(updated());
             fake().hold_open(kRecord, GENERIC_READ, 0);
         },
     .step = Step::Record, .error = ERROR_SHARING_VIOLATION},
    {.name = "TurnNotGiven",
     .setup =
         [] {
             put(updated());
             fake().mutexes_of_others[tarvex_shared::layout::kProbationMutex] = {.held_ms = 60000};
         },
     .step = Step::Record, .error = ERROR_TIMEOUT, .watcher = true},
    {.name = "TurnAbandoned",
     .setup =
         [] {
             put(updated());
             fake().mutexes_of_others[tarvex_shared::layout::kProbationMutex] = {.abandoned = true};
         },
     .rejected_after = true, .watcher = true, .event_set = 1},
};

void PrintTo(const RejectCase& c, std::ostream* os) { *os << c.name; }

class RejectUpdate : public testing::TestWithParam<RejectCase> {};

// How start_updater() itself starts the updater on this machine.
FakeStart start_updater_alone() {
    install();
    EXPECT_TRUE(tarvex_update::start_updater());
    EXPECT_EQ(fake().started.size(), 1u);
    return fake().started.empty() ? FakeStart{} : fake().started[0];
}

TEST_P(RejectUpdate, AsksForThePreviousProgram) {
    const RejectCase& c = GetParam();
    const FakeStart alone = start_updater_alone();
    install();
    c.setup();
    if (c.watcher) watch();
    const std::optional<std::string> before = record_bytes();
    const std::string previous_before = *fake().data_of(kPrevious);
    fake().last_error = kStaleError;

    const tarvex_update::Result result = tarvex_update::reject_update();
    EXPECT_EQ(result.step, c.step);
    EXPECT_EQ(result.error, c.error);

    if (c.rejected_after) {
        const std::optional<UpdateRecord> after = record_now();
        ASSERT_TRUE(before && after);
        UpdateRecord expected;
        ASSERT_TRUE(tarvex_shared::decode_record(reinterpret_cast<const unsigned char*>(before->data()),
                                                 before->size(), expected));
        expected.ending = Ending::Rejected;  // and nothing else
        EXPECT_TRUE(same(*after, expected));
    } else {
        EXPECT_EQ(record_bytes(), before);
        EXPECT_EQ(calls_to("MoveFileExW"), 0);
    }
    if (c.watcher) {
        EXPECT_EQ(fake().events[event_name()].set, c.event_set);
    }
    if (c.updater_started) {
        ASSERT_EQ(fake().started.size(), 1u);
        EXPECT_EQ(fake().started[0].application, alone.application);
        EXPECT_EQ(fake().started[0].command_line, alone.command_line);
        EXPECT_EQ(fake().started[0].directory, alone.directory);
        EXPECT_EQ(fake().started[0].flags, alone.flags);
        EXPECT_EQ(fake().started[0].inherit_handles, alone.inherit_handles);
    } else {
        EXPECT_TRUE(fake().started.empty());
    }
    // The previous program is the updater's to put back, never touched here.
    EXPECT_TRUE(fake().exists(kPrevious));
    if (fake().exists(kPrevious)) {
        EXPECT_EQ(*fake().data_of(kPrevious), previous_before);
    }
    expect_nothing_held();
}

INSTANTIATE_TEST_SUITE_P(Cases, RejectUpdate, testing::ValuesIn(kRejectCases),
                         [](const testing::TestParamInfo<RejectCase>& info) { return std::string(info.param.name); });

// The rejection is on disk before a watcher or an updater is told.
TEST(RejectUpdateOrder, WrittenBeforeAnyoneActs) {
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "watched" : "not watched");
        install();
        put(updated());
        if (watched) watch();
        ASSERT_TRUE(tarvex_update::reject_update());
        std::vector<std::string> order;
        for (const FakeCall& call : fake().calls) {
            if (call.name == "MoveFileExW" || call.name == "SetEvent" || call.name == "CreateProcessW") {
                order.push_back(call.name);
            }
        }
        EXPECT_EQ(order, (std::vector<std::string>{"MoveFileExW", watched ? "SetEvent" : "CreateProcessW"}));
    }
}

// ---------------------------------------------------------------------------
// Killed, or cut off from power, at any call of confirm_update() or reject_update(): the record is the
// old one or the new one, whole, and calling again (the program's next start) finishes the job.

UpdateRecord decoded(const std::string& bytes) {
    UpdateRecord record{};
    EXPECT_TRUE(tarvex_shared::decode_record(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                                             record));
    return record;
}

struct CrashCase {
    const char* name;
    std::function<tarvex_update::Result()> call;
    std::function<void(UpdateRecord&)> change;  // what the call writes into the record
    bool previous_goes;                          // the call removes tarvex.exe.old
    bool updater_starts;                         // ... or starts the updater (no watcher)
};

const CrashCase kCrashCases[] = {
    {"Confirm", tarvex_update::confirm_update, [](UpdateRecord& r) { r.confirmed = true; }, true, false},
    {"Reject", tarvex_update::reject_update, [](UpdateRecord& r) { r.ending = Ending::Rejected; }, false, true},
};

void PrintTo(const CrashCase& c, std::ostream* os) { *os << c.name; }

class CrashAtEveryCall : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashAtEveryCall, RecordWholeAndTheNextCallFinishes) {
    const CrashCase& c = GetParam();
    install();
    put(updated());
    fake().counted_calls = 0;  // the calls of the setup do not count
    ASSERT_TRUE(c.call());
    const int points = fake().counted_calls;
    ASSERT_GT(points, 5);
    for (int point = 1; point <= points; ++point) {
        for (const bool after : {false, true}) {
            for (const bool power : {false, true}) {
                SCOPED_TRACE("call " + std::to_string(point) + (after ? " after" : " before") +
                             (power ? ", power cut" : ", killed"));
                install();
                const UpdateRecord before = updated();
                UpdateRecord changed = before;
                c.change(changed);
                put(before);
                fake().counted_calls = 0;
                fake().crash_at = point;
                fake().crash_after = after;
                c.call();
                ASSERT_TRUE(fake().dead);
                if (power) {
                    fake().power_cut();
                } else {
                    fake().kill();
                }
                const std::optional<std::string> between = record_bytes();
                ASSERT_TRUE(between);
                const UpdateRecord seen = decoded(*between);
                EXPECT_TRUE(same(seen, before) || same(seen, changed));

                fake().next_run();
                const tarvex_update::Result again = c.call();
                EXPECT_TRUE(again) << static_cast<int>(again.step) << "/" << again.error;
                const std::optional<UpdateRecord> now = record_now();
                ASSERT_TRUE(now);
                EXPECT_TRUE(same(*now, changed));
                EXPECT_EQ(fake().exists(kPrevious), !c.previous_goes);
                EXPECT_EQ(fake().started.size(), c.updater_starts ? 1u : 0u);
                expect_nothing_held();
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CrashAtEveryCall, testing::ValuesIn(kCrashCases),
                         [](const testing::TestParamInfo<CrashCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The release rolled back here is refused, and only that one.

constexpr std::uint64_t kOlder = 0x0002000100000009ull;
constexpr std::uint64_t kNewer = 0x0002000300000000ull;
constexpr std::uint64_t kFarFuture = 0xFFFFFFFFFFFFFFFFull;

struct RefusalCase {
    const char* name;
    std::function<void()> record;
    std::optional<std::uint64_t> staged_version;
    Pending state;
    std::function<void()> also = [] {};
};

std::string versioned(char tag, std::optional<std::uint64_t> version) {
    programs::Resources resources;
    resources.version = version;
    return programs::make(tag, 8192, resources);
}

const RefusalCase kRefusalCases[] = {
    {"SameVersion", [] { put(rolled_back(Ending::ExitStatus, 0xC0000005u)); }, kTo, Pending::RolledBack},
    {"SameVersionRejected", [] { put(rolled_back(Ending::Rejected)); }, kTo, Pending::RolledBack},
    {"OlderThanTheFailedOne", [] { put(rolled_back(Ending::Rejected)); }, kOlder, Pending::Retry},
    {"NewerThanTheFailedOne", [] { put(rolled_back(Ending::Rejected)); }, kNewer, Pending::Retry},
    {"NoVersion", [] { put(rolled_back(Ending::Rejected)); }, std::nullopt, Pending::Retry},
    // A planted record naming a far-future version refuses nothing real.
    {"FarFutureRecord", [] { put(rolled_back(Ending::Rejected, 0, kFarFuture)); }, kTo, Pending::Retry},
    {"FarFutureRecordNewer", [] { put(rolled_back(Ending::Rejected, 0, kFarFuture)); }, kNewer, Pending::Retry},
    {"Stale",
     [] {
         UpdateRecord record = rolled_back(Ending::Rejected);
         record.installed = identity(kUpdater);
         put(record);
     },
     kTo, Pending::Retry},
    // Still on probation, or confirmed: nothing was rolled back.
    {"UpdatedRecord", [] { put(updated()); }, kTo, Pending::Retry},
    {"ConfirmedRecord", [] { put(updated(true)); }, kTo, Pending::Retry},
    {"NoRecord", [] {}, kTo, Pending::Retry},
    {"MalformedRecord", [] { fake().add_file(kRecord, with_byte(bytes_of(rolled_back(Ending::Rejected)), 0, 'x')); },
     kTo, Pending::Retry},
    // A record that cannot be read now refuses nothing.
    {"RecordHeld",
     [] {
         put(rolled_back(Ending::Rejected));
         fake().hold_open(kRecord, GENERIC_WRITE, 0);
     },
     kTo, Pending::Retry},
    // The refusal is the updater's on every run; what else stands in the way does not matter then.
    {"SameVersionNoUpdater", [] { put(rolled_back(Ending::Rejected)); }, kTo, Pending::RolledBack,
     [] { remove_file(kUpdater); }},
    {"NewerVersionNoUpdater", [] { put(rolled_back(Ending::Rejected)); }, kNewer, Pending::Blocked,
     [] { remove_file(kUpdater); }},
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class RolledBackRelease : public testing::TestWithParam<RefusalCase> {};

TEST_P(RolledBackRelease, RefusedByItsExactVersionOnly) {
    const RefusalCase& c = GetParam();
    install();
    c.record();
    remove_file(kPrevious);  // put back as tarvex.exe (an Updated record still names it)
    fake().add_file(kStaged, versioned('s', c.staged_version));
    c.also();
    fake().last_error = kStaleError;

    EXPECT_EQ(tarvex_update::pending_update().state, c.state);
    // What check_for_update and download_update ask before offering or fetching a release.
    EXPECT_EQ(tarvex_update::probation::rolled_back_here(c.staged_version.value_or(0)), c.state == Pending::RolledBack);
    EXPECT_EQ(fake().our_open_handles(), 0u);
    EXPECT_TRUE(fake().exists(kStaged));  // the staged file stays, as for any refusal
}

INSTANTIATE_TEST_SUITE_P(Cases, RolledBackRelease, testing::ValuesIn(kRefusalCases),
                         [](const testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

}  // namespace
