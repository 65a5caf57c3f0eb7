// Probation at its edges: a release slow to let go of its file, a program
// without a version, tarvex.exe gone meanwhile, a record replaced while read.
// The machine is probation_machine.h's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "probation_machine.h"

namespace {

using namespace probation_machine;

// reject_update() after the watch starts an updater and "exits within a
// second". A program that takes longer (it saves the user's work, shows a
// message) still has tarvex.exe mapped when the updater comes to put the
// previous program back: the updater waits for it, and never starts the
// rejected release again.
TEST(ProbationEdges, RejectAfterWatchProgramStillExitingIsNotStartedAgain) {
    for (bool posix : {false, true}) {
        Machine m;
        m.set_up(posix);
        // Rejects 40 s after its start (after the 30 s watch), exits 2.5 s later.
        m.scripts["v2"] = acts(40000, library_reject, 42500, 0);
        m.scripts["v1"] = FakeProgram{};
        m.stage(kV2);
        m.run();
        // The watch is over; the program rejects itself (40 s after its start), and is still running.
        const std::uint64_t started = fake().running.at(0).started;
        fake().run_programs(started + 40000);
        ASSERT_TRUE(updater_requested);
        m.starts.clear();
        m.run();  // the updater reject_update() started, while the program is still on its way out
        const std::string where = posix ? "posix" : "plain";
        EXPECT_EQ(m.starts, std::vector<std::string>{"v1"}) << where << ": the rejected release is started again";
        fake().finish_programs();
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v1") << where;
    }
}

// A rolled-back release without a version resource is recorded as version
// 0, as is every other release without one: such a record refuses none.
TEST(ProbationEdges, VersionlessRollBackRefusesNoOtherRelease) {
    Machine m;
    m.set_up(false);
    m.install_failing(kBare2, 0xC0000005);
    ASSERT_EQ(name_of(fake().data_of(kInstalled)), "v1");
    const std::string* record = fake().data_of(kRecord);
    ASSERT_NE(record, nullptr);
    m.boxes = 0;
    m.scripts["bare3"] = FakeProgram{};
    fake().finish_programs();
    m.stage(kBare3);  // a different, fixed release
    m.run();
    EXPECT_EQ(name_of(fake().data_of(kInstalled)), "bare3") << "a different release refused as 'the one rolled back'";
    EXPECT_EQ(m.boxes, 0);
}

// R-F1. The fake's MoveFileEx replaces a target another process holds open
// (sharing delete) on a posix_delete volume. MoveFileEx(REPLACE_EXISTING)
// does not ask for FILE_RENAME_POSIX_SEMANTICS (only FileRenameInfoEx with the
// flag does; rust-lang/rust#123985: MoveFileExW over a file being read fails
// with ERROR_ACCESS_DENIED on current Windows 10/11): Windows refuses it.
// store_record() renames the record this way while readers (last_update() of
// another instance, the watcher, recover_probation, a scanner) may hold it.
TEST(ProbationEdges, FakeMoveFileExOverOpenTargetRefusedEvenOnPosixVolumes) {
    for (bool posix : {false, true}) {
        Machine m;
        m.set_up(posix);
        fake().add_file(kRecord, std::string(56, 'r'));
        fake().add_file("tarvex.exe.tmp", std::string(56, 't'));
        HANDLE reader = fake().hold_open(kRecord, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
        fake().next_run();
        const BOOL moved = MoveFileExW(L"tarvex.exe.tmp", L"tarvex.exe.upd", MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        EXPECT_FALSE(moved) << (posix ? "posix" : "plain") << ": replaced a record another process is reading";
        if (!moved) {
            EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
        }
        (void)reader;
    }
}

// A crash handler (winedbg under Wine, WerFault or an antivirus on Windows)
// reads the crashed program's file as the process ends and lets go a moment
// later: the roll-back waits for it rather than give up on the first
// refused rename. Here the handler opens tarvex.exe for reading (sharing
// reading only) 10 ms before the end and closes it 500 ms after.
TEST(ProbationEdges, CrashHandlerHoldingTheImageBrieflyStillRollsBack) {
    for (bool posix : {false, true}) {
        Machine m;
        m.set_up(posix);
        fake().running.reserve(8);  // the handler joins the running programs from inside one's act
        const auto crash_handler = [] {
            HANDLE held = fake().hold_open(kInstalled, GENERIC_READ, FILE_SHARE_READ);
            FakeRunning handler;
            handler.started = fake().now;
            handler.image = std::make_shared<FakeFile>();
            handler.program = acts(510, [held] { CloseHandle(held); }, 520, 0);
            fake().running.push_back(handler);
        };
        m.scripts["v2"] = acts(790, crash_handler, 800, 0xC0000005);
        m.scripts["v1"] = FakeProgram{};
        m.stage(kV2);
        m.run();
        fake().finish_programs();
        const std::string where = posix ? "posix" : "plain";
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v1") << where << ": the crashed release stays installed";
        EXPECT_EQ(m.starts, (std::vector<std::string>{"v2", "v1"})) << where << ": nothing started after the crash";
    }
}

// The new release is taken away while its probation is open (an antivirus
// quarantines a new build on its first start, or the user deletes it):
// tarvex.exe is gone and tarvex.exe.old is the kept program the record
// names. The next run of the updater puts it back rather than delete it.
TEST(ProbationEdges, KeptProgramIsNotDeletedWhenTarvexExeIsGone) {
    for (bool posix : {false, true}) {
        Machine m;
        m.set_up(posix);
        m.scripts["v2"] = exits(700, 0);  // ended unconfirmed: the probation stays open
        m.scripts["v1"] = exits(100, 0);
        m.stage(kV2);
        m.run();
        fake().finish_programs();
        ASSERT_TRUE(fake().exists(kPrevious));
        ++fake().other_program;
        EXPECT_TRUE(DeleteFileW(layout::kInstalledWide));  // quarantined
        --fake().other_program;
        m.starts.clear();
        m.run();
        const std::string where = posix ? "posix" : "plain";
        EXPECT_TRUE(fake().exists(kInstalled) || fake().exists(kPrevious)) << where << ": no program left at all";
        EXPECT_EQ(name_of(fake().data_of(kInstalled)), "v1") << where << ": the kept program is not put back";
    }
}

// The previous program put back by a roll-back is not on probation: it starts
// as it would without one, with the error mode of today's start (the crash and
// "DLL not found" boxes on), not the one meant for the release being judged.
TEST(ProbationEdges, RolledBackPreviousStartsWithTodaysErrorMode) {
    Machine m;
    m.set_up(false);
    m.scripts["v2"] = exits(800, 0xC0000005);
    m.scripts["v1"] = FakeProgram{};
    m.stage(kV2);
    fake().next_run();
    EXPECT_EQ(install_update(), 0);
    ASSERT_EQ(fake().started.size(), 2u);
    EXPECT_EQ(name_of(fake().started[1].data), "v1");
    EXPECT_EQ(fake().started[1].error_mode, 0u) << "the restored program runs with the probation's error mode";
}

// A confirmed probation whose kept program could not be removed then (a
// scanner held it), and tarvex.exe taken away afterwards (quarantined): the
// kept program is the only program left, and the next run must not delete it.
TEST(ProbationEdges, ConfirmedKeptProgramNotDeletedWhenTarvexExeIsGone) {
    for (bool posix : {false, true}) {
        Machine m;
        m.set_up(posix);
        HANDLE scanner = INVALID_HANDLE_VALUE;
        const auto confirm_while_scanned = [&scanner] {
            scanner = fake().hold_open(kPrevious, GENERIC_READ, FILE_SHARE_READ);
            HANDLE mutex = CreateMutexA(NULL, FALSE, layout::kProbationMutex);
            WaitForSingleObject(mutex, 10000);
            UpdateRecord record;
            if (current_record(record)) {
                record.confirmed = true;
                EXPECT_EQ(store_record(layout::kUpdateRecordWide, layout::kUpdateRecordTempWide, record), 0u);
                char name[kProbationEventNameSize];
                probation_event_name(record.kept, name);
                HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
                if (event) {
                    SetEvent(event);
                    CloseHandle(event);
                }
            }
            ReleaseMutex(mutex);
            CloseHandle(mutex);
        };
        m.scripts["v2"] = acts(2000, confirm_while_scanned, 3000, 0);
        m.scripts["v1"] = exits(100, 0);
        m.stage(kV2);
        m.run();
        fake().finish_programs();
        ++fake().other_program;
        CloseHandle(scanner);
        --fake().other_program;
        ASSERT_TRUE(fake().exists(kPrevious)) << "setup: the kept program should have outlived the confirmation";
        ++fake().other_program;
        EXPECT_TRUE(DeleteFileW(layout::kInstalledWide));  // quarantined
        --fake().other_program;
        m.run();
        const std::string where = posix ? "posix" : "plain";
        EXPECT_TRUE(fake().exists(kInstalled) || fake().exists(kPrevious)) << where << ": no program left at all";
    }
}

// tarvex.exe gone during an open probation, and the run that puts the kept
// program back killed or cut off from power at any of its calls: a later run
// still gets version 1 back, and nothing is lost in between.
TEST(ProbationEdges, TarvexExeGoneRecoveryKilledAtEveryCall) {
    for (bool posix : {false, true}) {
        const auto prepare = [posix](Machine& m) {
            m.set_up(posix);
            m.scripts["v2"] = exits(700, 0);
            m.scripts["v1"] = exits(100, 0);
            m.stage(kV2);
            m.run();
            fake().finish_programs();
            ++fake().other_program;
            EXPECT_TRUE(DeleteFileW(layout::kInstalledWide));
            --fake().other_program;
            fake().unflushed_names.clear();  // long since on disk when the run comes
            fake().next_run();
        };
        Machine clean;
        prepare(clean);
        install_update();
        const int points = fake().counted_calls;
        for (int point = 1; point <= points; ++point) {
            for (bool after : {false, true}) {
                for (bool power_cut : {false, true}) {
                    const std::string where = std::string(posix ? "posix" : "plain") +
                                              (power_cut ? ": power cut " : ": killed ") +
                                              (after ? "just after" : "just before") + " call " + std::to_string(point);
                    Machine m;
                    prepare(m);
                    FakeWin32& f = fake();
                    f.crash_at = point;
                    f.crash_after = after;
                    try {
                        install_update();
                    } catch (const FakeCrash&) {
                    }
                    if (power_cut) {
                        f.power_cut();
                    } else {
                        f.kill();
                        f.finish_programs();
                    }
                    const bool some = name_of(f.data_of(kInstalled)) == "v1" || name_of(f.data_of(kPrevious)) == "v1";
                    EXPECT_TRUE(some) << where << ": version 1 lost";
                    m.run();
                    f.finish_programs();
                    EXPECT_EQ(name_of(f.data_of(kInstalled)), "v1") << where;
                }
            }
        }
    }
}

// Version 2 installed on probation, rejecting itself after the watch and
// exiting at once: the record says a roll-back is due, and an updater was asked for.
void install_v2_that_rejects_itself_after_the_watch(Machine& m) {
    m.set_up(false);
    m.scripts["v2"] = acts(40000, library_reject, 40200, 0);
    m.scripts["v1"] = exits(100, 0);
    m.stage(kV2);
    m.run();
    fake().finish_programs();
    ASSERT_TRUE(updater_requested);
}

// A roll-back due that the run could not carry out (the kept program held by
// another program throughout the wait) holds back the run's final start, so
// the rejected release is not started again. But the same run then installs
// a newer release that was staged meanwhile: that one is not the release that
// failed, and is started as any installed update is.
TEST(ProbationEdges, NewerReleaseInstalledAfterAHeldRollBackIsStarted) {
    Machine m;
    ASSERT_NO_FATAL_FAILURE(install_v2_that_rejects_itself_after_the_watch(m));
    HANDLE scanner = fake().hold_open(kPrevious, GENERIC_READ, FILE_SHARE_READ);
    m.scripts["bare3"] = FakeProgram{};
    m.stage(kBare3);
    m.starts.clear();
    m.run();
    const std::string installed = name_of(fake().data_of(kInstalled));
    if (installed == "bare3") {
        EXPECT_EQ(m.starts, std::vector<std::string>{"bare3"}) << "a newer release installed and not started";
    } else {
        EXPECT_TRUE(m.starts.empty()) << installed;
    }
    ++fake().other_program;
    CloseHandle(scanner);
    --fake().other_program;
}

// A roll-back due (the release rejected itself after the watch) while the
// kept program is gone (a scanner quarantined the old build, the user removed
// it): nothing can be put back. The release the record calls failed must not
// be started again, or (doing as docs/probation.md says with RollBackDue:
// reject_update() and exit) it starts an updater that starts it again, forever.
TEST(ProbationEdges, RollBackDueWithoutTheKeptProgramIsNoRestartLoop) {
    Machine m;
    ASSERT_NO_FATAL_FAILURE(install_v2_that_rejects_itself_after_the_watch(m));
    ++fake().other_program;
    EXPECT_TRUE(DeleteFileW(layout::kPreviousWide));  // quarantined
    --fake().other_program;
    // Each start of the release: RollBackDue -> reject_update() -> an updater.
    m.scripts["v2"] = acts(500, library_reject, 600, 0);
    int rounds = 0;
    for (; rounds < 5 && updater_requested; ++rounds) {
        updater_requested = false;
        m.starts.clear();
        m.run();
        fake().finish_programs();
    }
    EXPECT_LT(rounds, 5) << "the rejected release is started by every updater it asks for: " << rounds
                         << " rounds, last started: " << (m.starts.empty() ? "none" : m.starts.back());
}

// The release on probation staged a newer one and started an updater, then
// crashed on its way out. That updater (holding the swap's mutex since just
// before the crash) finds tarvex.exe free and installs the newer release on
// probation of its own -- before the watcher of the failed one gets the
// mutex. The watcher, once it has the mutex, must not write its own (now
// stale) "roll-back due" over the newer probation's record.
TEST(ProbationEdges, WatcherDoesNotOverwriteANewerProbationRecord) {
    Machine m;
    m.set_up(false);
    m.scripts["v2"] = exits(800, 0xC0000005);
    m.scripts["v1"] = exits(100, 0);
    m.stage(kV2);
    bool done = false;
    fake().on_call = [&done](const FakeCall& c) {
        if (done || c.name != "CreateMutexA" || c.args.size() < 3 || c.args[2] != layout::kSwapMutex ||
            fake().running.empty() || fake().now < fake().running.at(0).started + 800) {
            return;
        }
        done = true;
        // What the other updater did meanwhile: v2 kept as tarvex.exe.old, bare3 installed, its record.
        ++fake().other_program;
        EXPECT_TRUE(CreateHardLinkA("tarvex.exe.bak", "tarvex.exe", NULL));
        fake().add_file("tarvex.exe.new", kBare3);
        EXPECT_TRUE(MoveFileExW(L"tarvex.exe.new", layout::kInstalledWide, MOVEFILE_REPLACE_EXISTING));
        EXPECT_TRUE(MoveFileExW(L"tarvex.exe.bak", layout::kPreviousWide, MOVEFILE_REPLACE_EXISTING));
        UpdateRecord record = {RecordState::Updated, false, Ending::None, 0, v(2), 0, {0, 0}, {0, 0}};
        EXPECT_TRUE(identity_now(layout::kInstalledWide, record.installed));
        EXPECT_TRUE(identity_now(layout::kPreviousWide, record.kept));
        EXPECT_EQ(store_record(layout::kUpdateRecordWide, layout::kUpdateRecordTempWide, record), 0u);
        --fake().other_program;
    };
    m.run();
    fake().on_call = nullptr;
    ASSERT_TRUE(done) << "setup: the watcher never took the swap's mutex after the crash";
    EXPECT_EQ(name_of(fake().data_of(kInstalled)), "bare3");
    EXPECT_EQ(name_of(fake().data_of(kPrevious)), "v2");
    UpdateRecord now;
    DWORD error;
    ASSERT_EQ(load_record(layout::kUpdateRecordWide, now, error), RecordRead::Found);
    FileIdentity installed;
    ASSERT_TRUE(identity_now(layout::kInstalledWide, installed));
    EXPECT_TRUE(same_file(now.installed, installed))
        << "the newer release's probation record was replaced by the watcher's stale one (to_version "
        << (now.to_version >> 48) << ", ending " << static_cast<int>(now.ending) << ")";
}

}  // namespace
