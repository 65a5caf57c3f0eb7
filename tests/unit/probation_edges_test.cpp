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

}  // namespace
