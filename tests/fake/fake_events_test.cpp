// The fake's named events and the mutexes other processes own keep the rules
// Windows documents for them, which confirm_update() and reject_update() depend on.
#include <gtest/gtest.h>

#include "fake_win32.h"

namespace {

constexpr DWORD kStale = 12345;  // a last error left from before

void reset() {
    fake() = FakeWin32{};
    fake().crash_throws = false;
    fake().last_error = kStale;
}

// OpenEvent opens an event that exists, by its exact name (object names are case-sensitive);
// a name of no object fails with ERROR_FILE_NOT_FOUND, one of another kind with ERROR_INVALID_HANDLE.
TEST(FakeEvents, OpenedByTheirExactNameOnly) {
    reset();
    fake().events["Local\\Watch.1"] = {};
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\watch.1"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
    HANDLE mutex = CreateMutexA(NULL, FALSE, "Local\\Turn");
    ASSERT_NE(mutex, nullptr);
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Turn"), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Watch.1");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(CloseHandle(event));
    EXPECT_TRUE(CloseHandle(mutex));
}

// SetEvent needs the EVENT_MODIFY_STATE access right on the handle.
TEST(FakeEvents, SetNeedsTheRightToModify) {
    reset();
    fake().events["Local\\Watch.1"] = {};
    constexpr DWORD kSynchronize = 0x00100000;
    HANDLE waiting_only = OpenEventA(kSynchronize, FALSE, "Local\\Watch.1");
    ASSERT_NE(waiting_only, nullptr);
    EXPECT_FALSE(SetEvent(waiting_only));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(fake().events["Local\\Watch.1"].signaled);
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Local\\Watch.1");
    ASSERT_NE(event, nullptr);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_TRUE(fake().events["Local\\Watch.1"].signaled);
    EXPECT_EQ(fake().events["Local\\Watch.1"].set, 1);
    EXPECT_TRUE(CloseHandle(waiting_only));
    EXPECT_TRUE(CloseHandle(event));
}

// A mutex another process owns: a wait shorter than it holds it times out (not a failure: the last
// error stays, and the mutex is not ours to release); a longer one gets it; one whose owner ended
// holding it is given with WAIT_ABANDONED, and is then ours.
TEST(FakeEvents, MutexOwnedElsewhere) {
    struct Case {
        const char* name;
        FakeWin32::OtherOwner owner;
        DWORD wait;
        DWORD result;
    };
    const Case cases[] = {
        {"HeldLonger", {.held_ms = 5000}, 1000, WAIT_TIMEOUT},
        {"HeldForGood", {}, 10000, WAIT_TIMEOUT},
        {"LetGoWithinTheWait", {.held_ms = 500}, 1000, WAIT_OBJECT_0},
        {"Abandoned", {.abandoned = true}, 1000, WAIT_ABANDONED},
        {"AbandonedAndZeroWait", {.abandoned = true}, 0, WAIT_ABANDONED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        fake().mutexes_held["Local\\Turn"] = c.owner;
        HANDLE mutex = CreateMutexA(NULL, FALSE, "Local\\Turn");
        ASSERT_NE(mutex, nullptr);
        EXPECT_EQ(WaitForSingleObject(mutex, c.wait), c.result);
        EXPECT_EQ(GetLastError(), kStale);
        if (c.result == WAIT_TIMEOUT) {
            EXPECT_FALSE(ReleaseMutex(mutex));
            EXPECT_EQ(GetLastError(), 288u);  // ERROR_NOT_OWNER
        } else {
            EXPECT_TRUE(ReleaseMutex(mutex));
        }
        EXPECT_TRUE(CloseHandle(mutex));
    }
}

}  // namespace
