// The fake's events, waits and started programs keep the rules Windows
// documents for them, which the updater's watch depends on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_win32.h"

namespace {

void reset() {
    fake() = FakeWin32{};
    fake().crash_throws = false;
    fake().add_file(std::string("tarvex.exe"), "MZ program");
}

HANDLE start(FakeProgram program) {
    fake().program = [program](const FakeStart&) { return program; };
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    EXPECT_TRUE(CreateProcessA("tarvex.exe", NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process));
    return process.hProcess;
}

// A named event is one object for every handle to it, and lasts only while one is open;
// OpenEventA finds none then (ERROR_FILE_NOT_FOUND). An auto-reset event wakes one wait.
TEST(FakeEvents, NamedAutoResetLivesWithItsHandles) {
    reset();
    HANDLE made = CreateEventA(NULL, FALSE, FALSE, "Local\\Tarvex.E");
    ASSERT_NE(made, nullptr);
    HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Tarvex.E");
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_TIMEOUT);
    EXPECT_TRUE(SetEvent(opened));
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_TIMEOUT) << "reset by the wait it ended";
    // Opened for setting only: it cannot be waited on.
    EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    // Created again by name: the same event, and ERROR_ALREADY_EXISTS.
    HANDLE again = CreateEventA(NULL, FALSE, FALSE, "Local\\Tarvex.E");
    EXPECT_EQ(GetLastError(), ERROR_ALREADY_EXISTS);
    EXPECT_TRUE(SetEvent(again));
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(made));
    EXPECT_TRUE(CloseHandle(opened));
    EXPECT_TRUE(CloseHandle(again));
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Tarvex.E"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    // A closed handle cannot be waited on or set.
    EXPECT_EQ(WaitForSingleObject(made, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    EXPECT_FALSE(SetEvent(made));
}

// With several signalled, the lowest index wins; with none, time passes to the
// timeout and no further; the exit code is STILL_ACTIVE until the program ends.
TEST(FakeWaits, LowestIndexTimeoutAndExitCode) {
    reset();
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, "Local\\Tarvex.W");
    HANDLE process = start([] {
        FakeProgram p;
        p.exits_after = 5000;
        p.status = 259;  // a real status, once it has ended
        return p;
    }());
    EXPECT_TRUE(fake().file(std::string("tarvex.exe"))->running);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, STILL_ACTIVE);
    const HANDLE both[2] = {event, process};
    const std::uint64_t begun = fake().now;
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 2000), WAIT_TIMEOUT);
    EXPECT_EQ(fake().now, begun + 2000);
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 10000), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(fake().now, begun + 5000) << "woken when the program ended";
    EXPECT_FALSE(fake().file(std::string("tarvex.exe"))->running);
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, 259u);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0) << "both signalled: the lowest index";
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1) << "the event was reset";
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED) << "a closed handle among them";
}

// A started program acts as itself: its calls are not the process's, its
// handles are its own, and the process's last error stays as it was.
TEST(FakeWaits, ProgramActsAsAnotherProcess) {
    reset();
    HANDLE event = CreateEventA(NULL, FALSE, FALSE, "Local\\Tarvex.A");
    HANDLE process = start([] {
        FakeProgram p;
        p.acts_after = 300;
        p.act = [] {
            HANDLE theirs = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Tarvex.A");
            EXPECT_TRUE(SetEvent(theirs));
            EXPECT_TRUE(CloseHandle(theirs));
            EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Nothing"), nullptr);
        };
        return p;
    }());
    SetLastError(1234);
    const std::size_t calls = fake().calls.size();
    const HANDLE both[2] = {event, process};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 1000), WAIT_OBJECT_0);
    EXPECT_EQ(fake().calls.size(), calls + 1) << "only the wait itself is the process's call";
    EXPECT_EQ(GetLastError(), 1234u);
    EXPECT_TRUE(FreeConsole());
    EXPECT_FALSE(FreeConsole()) << "no console left to let go of";
}

}  // namespace
