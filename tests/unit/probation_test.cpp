// Probation: a release that asks for it is watched for its first seconds and
// rolled back where it fails to start (the machine: probation_machine.h).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "probation_machine.h"

namespace {

using namespace probation_machine;

std::optional<UpdateRecord> record_now() {
    const std::string* bytes = fake().data_of(kRecord);
    UpdateRecord record;
    if (!bytes) return std::nullopt;
    if (!decode_record(reinterpret_cast<const unsigned char*>(bytes->data()), bytes->size(), record)) {
        ADD_FAILURE() << "the record is malformed";
        return std::nullopt;
    }
    return record;
}

std::string folder_now() {
    std::string names;
    for (const std::wstring& n : fake().names_in(fake().current_directory)) names += (names.empty() ? "" : " ") + narrow(n);
    return names;
}

std::uint64_t index_of(const std::string& name) {
    auto file = fake().file(name);
    return file ? file->index : 0;
}

// What a record is expected to say.
struct Expected {
    std::optional<RecordState> state;  // none: no record
    bool confirmed = false;
    Ending ending = Ending::None;
    DWORD status = 0;
    std::uint64_t from = v(1), to = v(2);
};

void expect_record(const Expected& e, const std::string& where) {
    const std::optional<UpdateRecord> record = record_now();
    ASSERT_EQ(record.has_value(), e.state.has_value()) << where;
    if (!record) return;
    EXPECT_EQ(record->state, *e.state) << where;
    EXPECT_EQ(record->confirmed, e.confirmed) << where;
    EXPECT_EQ(record->ending, e.ending) << where;
    EXPECT_EQ(record->exit_status, e.status) << where;
    EXPECT_EQ(record->from_version, e.from) << where;
    EXPECT_EQ(record->to_version, e.to) << where;
    // It speaks of the program there now; an Updated one keeps the previous program.
    EXPECT_EQ(record->installed.index, index_of(kInstalled)) << where;
    if (record->state == RecordState::Updated && !record->confirmed) {
        EXPECT_EQ(record->kept.index, index_of(kPrevious)) << where;
    }
}

// --- How a probation ends ---

struct EndingCase {
    const char* name;
    std::function<FakeProgram()> v2;  // what the new program does
    std::string installed;            // the program tarvex.exe is afterwards
    std::vector<std::string> starts;
    std::string folder;
    Expected record;
};

Expected updated() { return Expected{RecordState::Updated}; }
Expected confirmed() {
    Expected e{RecordState::Updated};
    e.confirmed = true;
    return e;
}
Expected rolled_back(Ending ending, DWORD status = 0) {
    Expected e{RecordState::RolledBack};
    e.ending = ending;
    e.status = status;
    return e;
}
Expected rejected_pending() {
    Expected e{RecordState::Updated};
    e.ending = Ending::Rejected;
    return e;
}

const char kKept[] = "tarvex.exe tarvex.exe.old tarvex.exe.upd";
const char kRecordOnly[] = "tarvex.exe tarvex.exe.upd";

const std::vector<EndingCase>& ending_cases() {
    static const std::vector<EndingCase> cases = {
        {"ConfirmsDuringTheWatch", [] { return acts(2000, library_confirm); }, "v2", {"v2"}, kRecordOnly, confirmed()},
        {"ConfirmsAfterTheWatch", [] { return acts(45000, library_confirm); }, "v2", {"v2"}, kRecordOnly, confirmed()},
        {"RejectsDuringTheWatchAndExits", [] { return acts(2000, library_reject, 2300); }, "v1", {"v2", "v1"},
         kRecordOnly, rolled_back(Ending::Rejected)},
        {"RejectsDuringTheWatchAndExitsLate", [] { return acts(2000, library_reject, 20000); }, "v1", {"v2", "v1"},
         kRecordOnly, rolled_back(Ending::Rejected)},
        // Still running 30 s after its word: the roll-back is left to the next run.
        {"RejectsDuringTheWatchAndNeverExits", [] { return acts(2000, library_reject); }, "v2", {"v2"}, kKept,
         rejected_pending()},
        // No watcher any more: reject_update() starts an updater, which rolls back.
        {"RejectsAfterTheWatch", [] { return acts(40000, library_reject, 40200); }, "v1", {"v2", "v1"}, kRecordOnly,
         rolled_back(Ending::Rejected)},
        {"AccessViolation", [] { return exits(800, 0xC0000005); }, "v1", {"v2", "v1"}, kRecordOnly,
         rolled_back(Ending::ExitStatus, 0xC0000005)},
        {"DllNotFound", [] { return exits(50, 0xC0000135); }, "v1", {"v2", "v1"}, kRecordOnly,
         rolled_back(Ending::ExitStatus, 0xC0000135)},
        {"FailFast", [] { return exits(1200, 0xC0000409); }, "v1", {"v2", "v1"}, kRecordOnly,
         rolled_back(Ending::ExitStatus, 0xC0000409)},
        {"Abort", [] { return exits(900, 3); }, "v1", {"v2", "v1"}, kRecordOnly, rolled_back(Ending::ExitStatus, 3)},
        // Ctrl+C or a closed console window says nothing of the program's health.
        {"ControlC", [] { return exits(5000, 0xC000013A); }, "v2", {"v2"}, kKept, updated()},
        {"ExitsZero", [] { return exits(700, 0); }, "v2", {"v2"}, kKept, updated()},
        {"ExitsOne", [] { return exits(700, 1); }, "v2", {"v2"}, kKept, updated()},
        // 259 is a status like any other once the program has ended.
        {"Exits259", [] { return exits(700, 259); }, "v2", {"v2"}, kKept, updated()},
        {"StillRunningAtTheTime", [] { return runs(); }, "v2", {"v2"}, kKept, updated()},
        {"CrashesAfterTheWatch", [] { return exits(31000, 0xC0000005); }, "v2", {"v2"}, kKept, updated()},
        {"CrashesAfterConfirming", [] { return acts(1000, library_confirm, 1500, 0xC0000005); }, "v2", {"v2"},
         kRecordOnly, confirmed()},
    };
    return cases;
}

class ProbationEnding : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(ProbationEnding, Run) {
    const EndingCase& c = ending_cases()[std::get<0>(GetParam())];
    const bool posix = std::get<1>(GetParam());
    Machine m;
    m.set_up(posix);
    m.scripts["v2"] = c.v2();
    m.scripts["v1"] = runs();
    m.stage(kV2);
    m.run();
    m.settle();
    EXPECT_EQ(name_of(fake().data_of(kInstalled)), c.installed);
    EXPECT_EQ(m.starts, c.starts);
    EXPECT_EQ(m.boxes, 0);
    EXPECT_EQ(folder_now(), c.folder);
    expect_record(c.record, c.name);
    EXPECT_FALSE(fake().exists(kStaging)) << "the staged file is removed once installed";
}

INSTANTIATE_TEST_SUITE_P(Endings, ProbationEnding,
                         testing::Combine(testing::Range<std::size_t>(0, ending_cases().size()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return std::string(ending_cases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "Posix" : "");
                         });

// The watch waits without a window, on the event named after the kept
// program, made before the program starts, and never asks for an exit code
// while the program runs.
TEST(ProbationWatch, EventBeforeStartConsoleLetGoNoPolling) {
    Machine m;
    m.set_up(false);
    m.scripts["v2"] = exits(700, 0xC0000005);
    m.scripts["v1"] = runs();
    m.stage(kV2);
    fake().next_run();
    install_update();
    std::vector<std::string> order;
    for (const FakeCall& c : fake().calls) {
        if (c.name == "CreateEventA" || c.name == "CreateProcessA" || c.name == "FreeConsole" ||
            c.name == "GetExitCodeProcess") {
            order.push_back(c.name);
        }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"CreateEventA", "CreateProcessA", "FreeConsole", "GetExitCodeProcess",
                                               "CreateProcessA"}));
    EXPECT_FALSE(fake().console);
    // A missing DLL or a crash ends the release at once, without a box nobody may answer within the watch.
    int modes = 0;
    for (const FakeCall& c : fake().calls) {
        if (c.name == "SetErrorMode") {
            ++modes;
            EXPECT_EQ(c.args.at(0), std::to_string(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX));
        }
        if (c.name == "CreateProcessA") break;
    }
    EXPECT_EQ(modes, 1) << "the error mode is not set before the release starts";
    ASSERT_FALSE(fake().started.empty());
    EXPECT_EQ(name_of(fake().started[0].data), "v2");
    EXPECT_EQ(fake().started[0].error_mode, static_cast<UINT>(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX));
}

// --- Without probation ---

struct OptInCase {
    const char* name;
    std::optional<std::string> opt_in;
};

class NoProbation : public testing::TestWithParam<OptInCase> {};

// A release without the opt-in, or with one that is not 1 to 600 seconds
// written plainly, is installed as ever: no watch, and what an earlier
// probation left (its record, its kept program) goes.
TEST_P(NoProbation, InstalledAsEver) {
    Machine m;
    m.set_up(false);
    const std::string plain = programs::make('2', 2 * 65536 + 22, resources(2, GetParam().opt_in));
    // An earlier probation still open: ended unconfirmed, its previous program kept.
    m.scripts["v2"] = exits(700, 0);
    m.stage(kV2);
    m.run();
    m.settle();
    ASSERT_EQ(folder_now(), kKept);
    m.stage(plain);
    m.run();
    EXPECT_EQ(*fake().data_of(kInstalled), plain);
    EXPECT_EQ(folder_now(), "tarvex.exe");
    int watched = 0;
    for (const FakeCall& c : m.last_calls) {
        watched += c.name == "CreateEventA" || c.name == "FreeConsole" || c.name == "SetErrorMode";
    }
    EXPECT_EQ(watched, 0);
    // The program starts with the error mode of the updater's own starter: boxes as ever.
    ASSERT_EQ(m.last_started.size(), 1u);
    EXPECT_EQ(m.last_started[0].data, plain);
    EXPECT_EQ(m.last_started[0].error_mode, 0u);
    EXPECT_EQ(m.boxes, 0);
}

INSTANTIATE_TEST_SUITE_P(OptIns, NoProbation,
                         testing::Values(OptInCase{"None", std::nullopt}, OptInCase{"Zero", std::string("0")},
                                         OptInCase{"TooLong", std::string("601")},
                                         OptInCase{"LeadingZero", std::string("030")},
                                         OptInCase{"Letters", std::string("abc")},
                                         OptInCase{"Empty", std::string("")}),
                         [](const testing::TestParamInfo<OptInCase>& info) { return info.param.name; });

// --- Updates during and after a probation ---

// An update staged while a probation is open is installed as usual; its
// previous program is the one running then, kept in place of the older one.
TEST(ProbationUpdates, StagedWhileOpenKeepsTheProgramRunningThen) {
    for (bool crash : {false, true}) {
        Machine m;
        m.set_up(false);
        m.scripts["v2"] = exits(5000, 0);  // ended unconfirmed: the probation stays open
        m.scripts["v3"] = crash ? exits(100, 0xC0000005) : acts(100, library_confirm);
        m.scripts["v1"] = runs();
        m.stage(kV2);
        m.run();
        m.settle();
        ASSERT_EQ(folder_now(), kKept);
        const std::uint64_t v2_index = index_of(kInstalled);
        m.stage(kV3);
        m.run();
        m.settle();
        const std::string where = crash ? "v3 crashes" : "v3 confirms";
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), crash ? "v2" : "v3") << where;
        EXPECT_EQ(index_of(kInstalled) == v2_index, crash) << where << ": the very file put back";
        EXPECT_EQ(m.starts, crash ? (std::vector<std::string>{"v2", "v3", "v2"})
                                  : (std::vector<std::string>{"v2", "v3"}))
            << where;
        Expected e = crash ? rolled_back(Ending::ExitStatus, 0xC0000005) : confirmed();
        e.from = v(2);
        e.to = v(3);
        expect_record(e, where);
        EXPECT_EQ(folder_now(), kRecordOnly) << where;
        EXPECT_EQ(m.boxes, 0) << where;
    }
}

// The version rolled back is refused (one box, the staged file stays for a
// newer one); a newer one is taken.
TEST(ProbationUpdates, RolledBackVersionRefusedNewerTaken) {
    Machine m;
    m.set_up(true);
    m.install_failing(kV2, 0xC0000135);
    ASSERT_EQ(name_of(fake().data_of(kInstalled)), "v1");
    m.starts.clear();
    m.stage(kV2);  // the same release, staged again
    m.run();
    EXPECT_EQ(m.boxes, 1);
    EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v1");
    EXPECT_EQ(m.starts, std::vector<std::string>{"v1"});
    EXPECT_TRUE(fake().exists(kStaging));
    EXPECT_EQ(folder_now(), kRecordOnly);
    expect_record(rolled_back(Ending::ExitStatus, 0xC0000135), "refused");
    fake().finish_programs();
    m.scripts["v3"] = acts(100, library_confirm);
    as_program([] { DeleteFileW(L"C:\\Temp\\Tarvex\\tarvex.exe"); });
    m.stage(kV3);
    m.run();
    m.settle();
    EXPECT_EQ(m.boxes, 1) << "no box for the newer one";
    EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v3");
    Expected e = confirmed();
    e.to = v(3);
    expect_record(e, "newer");
}

// A record naming a version far in the future refuses nothing else; one that
// speaks of another tarvex.exe (replaced by hand since) is no record.
TEST(ProbationUpdates, ForeignRecordsRefuseNothing) {
    struct Row {
        const char* name;
        bool stale;
        std::uint64_t to;
        Ending ending;
    };
    for (const Row& row : {Row{"far future", false, v(999), Ending::Rejected},
                           Row{"stale, naming v2", true, v(2), Ending::ExitStatus}}) {
        Machine m;
        m.set_up(false);
        FileIdentity installed;
        ASSERT_TRUE(identity_now(layout::kInstalledWide, installed));
        if (row.stale) installed.index += 1000;
        const UpdateRecord planted = {RecordState::RolledBack, false, row.ending,
                                      row.ending == Ending::ExitStatus ? 0xC0000005u : 0u, v(1), row.to, installed,
                                      {0, 0}};
        ASSERT_EQ(store_record(layout::kUpdateRecordWide, layout::kUpdateRecordTempWide, planted), 0u);
        m.scripts["v2"] = acts(100, library_confirm);
        m.stage(kV2);
        m.run();
        m.settle();
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v2") << row.name;
        EXPECT_EQ(m.boxes, 0) << row.name;
        expect_record(confirmed(), row.name);
    }
}

// A rejection recorded, then tarvex.exe replaced by hand before the updater
// ran: the record speaks of another program, so nothing is rolled back over
// the user's choice, and the kept program goes.
TEST(ProbationUpdates, StaleRejectionRollsNothingBack) {
    Machine m;
    m.set_up(true);
    m.scripts["v2"] = acts(40000, library_reject, 40200, 0);
    m.scripts["v3"] = runs();
    m.stage(kV2);
    m.run();
    fake().finish_programs();
    ASSERT_TRUE(updater_requested);
    as_program([] { DeleteFileW(layout::kInstalledWide); });
    fake().add_file(kInstalled, kV3);
    m.run();
    EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v3");
    EXPECT_EQ(m.starts, (std::vector<std::string>{"v2", "v3"}));
    EXPECT_FALSE(fake().exists(kPrevious));
    const std::optional<UpdateRecord> record = record_now();
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->state, RecordState::Updated) << "left as it was: it speaks of another program";
    EXPECT_NE(record->installed.index, index_of(kInstalled));
    EXPECT_EQ(m.boxes, 0);
}

// A roll-back due, with a tarvex.exe.old that is not the kept program (planted,
// or made by hand): it is never put back, and goes.
TEST(ProbationUpdates, PlantedPreviousNeverPutBack) {
    for (bool during_watch : {false, true}) {
        Machine m;
        m.set_up(false);
        const auto plant = [] {
            DeleteFileW(layout::kPreviousWide);
            fake().add_file(kPrevious, kPlanted);
        };
        m.scripts["v2"] = during_watch ? acts(100, plant, 200, 0xC0000005) : exits(5000, 0);
        m.stage(kV2);
        m.run();
        m.settle();
        if (!during_watch) {
            // A rejection after the watch, with the kept program swapped meanwhile.
            as_program(plant);
            as_program(library_reject);
            m.settle();
        }
        const std::string where = during_watch ? "during the watch" : "after it";
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v2") << where;
        const std::vector<std::string> starts = during_watch ? std::vector<std::string>{"v2"}
                                                             : std::vector<std::string>{"v2", "v2"};
        EXPECT_EQ(m.starts, starts) << where;
        EXPECT_EQ(m.boxes, 0) << where;
        EXPECT_NE(name_of(fake().data_of(kPrevious)), "v1") << where;
        // Once the next run has been, the planted file is gone.
        m.run();
        EXPECT_FALSE(fake().exists(kPrevious)) << where;
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v2") << where;
    }
}

// A record that cannot be read now touches nothing probation-related that
// run (no probation, no roll-back, no kept program removed), though the swap
// goes on as ever; one that is no record of ours counts as none.
TEST(ProbationUpdates, UnreadableOrMalformedRecord) {
    for (bool unreadable : {true, false}) {
        Machine m;
        m.set_up(false);
        m.scripts["v2"] = exits(300, 0xC0000005);
        fake().add_file(kRecord, unreadable ? std::string(56, 'x') : std::string("TVXR junk"));
        fake().add_file(kPrevious, kPlanted);
        if (unreadable) fake().hold_open(kRecord, GENERIC_READ, 0);
        m.stage(kV2);
        m.run();
        m.settle();
        const std::string where = unreadable ? "unreadable" : "malformed";
        EXPECT_EQ(m.boxes, 0) << where;
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), unreadable ? "v2" : "v1") << where;
        if (unreadable) {
            // Installed as without probation; the record and the file beside it are left alone.
            EXPECT_EQ(m.starts, std::vector<std::string>{"v2"}) << where;
            EXPECT_EQ(name_of(fake().data_of(kPrevious)), "planted") << where;
            EXPECT_EQ(*fake().data_of(kRecord), std::string(56, 'x')) << where;
        } else {
            // On probation, the junk replaced by a record; the crash rolled back.
            EXPECT_EQ(m.starts, (std::vector<std::string>{"v2", "v1"})) << where;
            expect_record(rolled_back(Ending::ExitStatus, 0xC0000005), where);
            EXPECT_EQ(folder_now(), kRecordOnly) << where;
        }
    }
}

// --- Killed or cut off from power at any call of a probation or a roll-back ---

namespace crash {

// A run to break: the machine laid out by `prepare` (earlier runs included),
// then one updater run whose every call is a crash point.
struct Base {
    const char* name;
    std::function<void(Machine&)> prepare;
};

void staged_v2(Machine& m, FakeProgram v2) {
    m.scripts["v2"] = std::move(v2);
    m.scripts["v1"] = exits(100, 0);
    m.stage(kV2);
}

const std::vector<Base>& bases() {
    static const std::vector<Base> all = {
        // A probation: armed, watched, confirmed.
        {"Confirmed", [](Machine& m) { staged_v2(m, acts(2000, library_confirm, 60000, 0)); }},
        // ... that ends in a crash and a roll-back within the run.
        {"CrashRolledBack", [](Machine& m) { staged_v2(m, exits(800, 0xC0000005)); }},
        // ... that ends in a crash whose handler holds the program's file for
        // a moment after its end: the roll-back waits for it (the retry).
        {"CrashHandlerHolds",
         [](Machine& m) {
             fake().running.reserve(8);
             const auto crash_handler = [] {
                 HANDLE held = fake().hold_open(kInstalled, GENERIC_READ, FILE_SHARE_READ);
                 FakeRunning handler;
                 handler.started = fake().now;
                 handler.image = std::make_shared<FakeFile>();
                 handler.program = acts(1010, [held] { CloseHandle(held); }, 1020, 0);
                 fake().running.push_back(handler);
             };
             staged_v2(m, acts(790, crash_handler, 800, 0xC0000005));
         }},
        // ... rejected, the roll-back once it exits.
        {"RejectRolledBack", [](Machine& m) { staged_v2(m, acts(500, library_reject, 900, 0)); }},
        // ... still running when the time is up.
        {"TimeUp", [](Machine& m) { staged_v2(m, exits(45000, 0)); }},
        // The updater reject_update() starts after the watch: the roll-back by recovery.
        {"RejectedAfterTheWatch",
         [](Machine& m) {
             staged_v2(m, acts(40000, library_reject, 40200, 0));
             m.run();
             fake().finish_programs();
             ASSERT_TRUE(updater_requested);
             updater_requested = false;
         }},
        // ... the same, with the program still on its way out when that updater
        // comes: the roll-back waits for it (the retry under the swap's mutex).
        {"RejectedAfterTheWatchStillExiting",
         [](Machine& m) {
             staged_v2(m, acts(40000, library_reject, 42500, 0));
             m.run();
             fake().run_programs(fake().running.at(0).started + 40000);
             ASSERT_TRUE(updater_requested);
             updater_requested = false;
         }},
        // An update staged while a probation is open; the newer one crashes.
        {"StagedDuringProbation",
         [](Machine& m) {
             staged_v2(m, exits(700, 0));
             m.run();
             fake().finish_programs();
             m.scripts["v3"] = exits(300, 0xC0000409);
             m.scripts["v2"] = exits(100, 0);
             m.stage(kV3);
         }},
    };
    return all;
}

bool whole(const std::string* data) { return data && (*data == kV1 || *data == kV2 || *data == kV3); }

class ProbationCrash : public testing::TestWithParam<std::tuple<std::size_t, bool>> {};

TEST_P(ProbationCrash, EveryCall) {
    const Base& base = bases()[std::get<0>(GetParam())];
    const bool posix = std::get<1>(GetParam());
    const auto prepare = [&](Machine& m) {
        m.set_up(posix);
        base.prepare(m);
        fake().next_run();
    };
    Machine clean;
    prepare(clean);
    install_update();
    const int points = fake().counted_calls;
    ASSERT_GT(points, 20);

    for (int point = 1; point <= points; ++point) {
        for (bool after : {false, true}) {
            for (bool power_cut : {false, true}) {
                const std::string where = std::string(base.name) + (power_cut ? ": power cut " : ": killed ") +
                                          (after ? "just after" : "just before") + " call " + std::to_string(point);
                Machine m;
                prepare(m);
                FakeWin32& f = fake();
                std::string problem;
                f.on_call = [&](const FakeCall& c) {
                    if (problem.empty() && !whole(f.data_of(kInstalled))) problem = "no whole tarvex.exe at " + c.name;
                };
                f.crash_at = point;
                f.crash_after = after;
                try {
                    install_update();
                } catch (const FakeCrash&) {
                }
                f.on_call = nullptr;
                if (power_cut) {
                    f.power_cut();
                } else {
                    f.kill();
                    f.finish_programs();  // the started program lives on, and may confirm or reject
                }
                EXPECT_EQ(problem, "") << where;
                ASSERT_TRUE(whole(f.data_of(kInstalled))) << where << ": " << name_of(f.data_of(kInstalled));

                // The next run finishes or clears what was left; the started
                // program then says it is healthy (where it is on probation).
                for (const char* p : {"v1", "v2", "v3"}) m.scripts[p] = exits(100, 0);
                updater_requested = false;
                m.run();
                f.finish_programs();
                as_program(library_confirm);
                f.finish_programs();
                if (updater_requested) m.settle();

                ASSERT_TRUE(whole(f.data_of(kInstalled))) << where;
                const std::string installed = name_of(f.data_of(kInstalled));
                EXPECT_EQ(folder_now().find(".bak") == std::string::npos &&
                              folder_now().find(".new") == std::string::npos &&
                              folder_now().find(".tmp") == std::string::npos,
                          true)
                    << where << ": " << folder_now();
                // The kept program outlives no probation: confirmed or rolled back, it is gone.
                EXPECT_FALSE(f.exists(kPrevious)) << where << ": " << folder_now();
                const std::optional<UpdateRecord> record = record_now();
                FileIdentity now;
                ASSERT_TRUE(identity_now(layout::kInstalledWide, now));
                if (record && same_file(record->installed, now)) {
                    // A record that speaks of the program there tells the truth about it.
                    const std::uint64_t version = installed == "v1" ? v(1) : installed == "v2" ? v(2) : v(3);
                    EXPECT_EQ(record->state == RecordState::Updated ? record->to_version : record->from_version, version)
                        << where;
                    if (record->state == RecordState::Updated) {
                        EXPECT_TRUE(record->confirmed) << where;
                    }
                }
                // Nothing is lost: the program installed before the run, or its successor.
                const std::string before = base.name == std::string("StagedDuringProbation") ? "v2" : "v1";
                const std::string successor = before == "v2" ? "v3" : "v2";
                EXPECT_TRUE(installed == before || installed == successor) << where << ": " << installed;
                // A record of this run's release tells what became of it: rolled
                // back where the previous program runs, confirmed where the new one does.
                const std::uint64_t successor_version = successor == "v3" ? v(3) : v(2);
                if (record && record->to_version == successor_version) {
                    EXPECT_TRUE(same_file(record->installed, now)) << where << ": a stale record of this release";
                    EXPECT_EQ(record->state,
                              installed == before ? RecordState::RolledBack : RecordState::Updated)
                        << where;
                }
                // A release recorded as failed is not what runs.
                if (record && record->state == RecordState::RolledBack && same_file(record->installed, now)) {
                    EXPECT_EQ(installed, before) << where;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, ProbationCrash,
                         testing::Combine(testing::Range<std::size_t>(0, bases().size()), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<std::size_t, bool>>& info) {
                             return std::string(bases()[std::get<0>(info.param)].name) +
                                    (std::get<1>(info.param) ? "Posix" : "");
                         });

}  // namespace crash

}  // namespace
