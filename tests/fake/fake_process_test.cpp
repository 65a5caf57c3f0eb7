// The fake's process list and system texts keep the rules Windows documents
// for them, which the library's answers depend on.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "fake_win32.h"

namespace {

void reset() {
    fake() = FakeWin32{};
    fake().crash_throws = false;
}

// "If you do not initialize dwSize, Process32First fails"; the list ends with ERROR_NO_MORE_FILES.
TEST(FakeProcesses, SnapshotListsEveryProcessOnce) {
    reset();
    fake().processes = {{.id = 77, .image = L"C:\\Tools\\tarvex.exe"}};
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
    PROCESSENTRY32W entry = {};
    EXPECT_FALSE(Process32FirstW(snapshot, &entry));
    EXPECT_EQ(GetLastError(), ERROR_BAD_LENGTH);
    entry.dwSize = sizeof entry;
    std::vector<std::pair<DWORD, std::wstring>> listed;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry))
        listed.emplace_back(entry.th32ProcessID, entry.szExeFile);
    EXPECT_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // The idle process and System, this process, then the others; names without their folders.
    const std::vector<std::pair<DWORD, std::wstring>> expected = {
        {0, L"[System Process]"}, {4, L"System"}, {fake().process_id, L"tarvex.exe"}, {77, L"tarvex.exe"}};
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(CloseHandle(snapshot));
}

// The size counts the NUL on the way in and not on the way out; too small fails, cutting nothing.
TEST(FakeProcesses, ImageNameSize) {
    reset();
    const std::wstring image = L"C:\\Tools\\tarvex.exe";
    fake().processes = {{.id = 77, .image = image}};
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 4), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, 77);
    ASSERT_NE(process, nullptr);
    wchar_t name[64];
    DWORD size = static_cast<DWORD>(image.size());
    EXPECT_FALSE(QueryFullProcessImageNameW(process, 0, name, &size));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    size = static_cast<DWORD>(image.size() + 1);
    EXPECT_TRUE(QueryFullProcessImageNameW(process, 0, name, &size));
    EXPECT_EQ(size, image.size());
    EXPECT_EQ(std::wstring(name), image);
    EXPECT_TRUE(CloseHandle(process));
}

// A text that does not fit fails the call: the buffer then holds nothing to read.
TEST(FakeSystemText, TooSmallFails) {
    reset();
    wchar_t text[64];
    constexpr DWORD kFlags = FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS;
    const std::wstring denied = L"Access is denied.\r\n";
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, 5, 0, text, static_cast<DWORD>(denied.size() + 1), nullptr),
              denied.size());
    EXPECT_EQ(std::wstring(text), denied);
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, 5, 0, text, static_cast<DWORD>(denied.size()), nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(FormatMessageW(kFlags, nullptr, 12345, 0, text, 64, nullptr), 0u);
    EXPECT_EQ(GetLastError(), ERROR_MR_MID_NOT_FOUND);
}

TEST(FakeSystemText, OrdinalComparisonIgnoresCaseBeyondAscii) {
    reset();
    EXPECT_EQ(CompareStringOrdinal(L"C:\\\u00c9quipe\\TARVEX.EXE", -1, L"c:\\\u00e9QUIPE\\tarvex.exe", -1, TRUE),
              CSTR_EQUAL);
    EXPECT_EQ(CompareStringOrdinal(L"tarvex.exe", -1, L"TARVEX.EXE", -1, FALSE), CSTR_GREATER_THAN);
    EXPECT_EQ(CompareStringOrdinal(L"tarvex.exe", 6, L"tarvex", -1, TRUE), CSTR_EQUAL);
    EXPECT_EQ(CompareStringOrdinal(L"tarvex", -1, L"tarvex.exe", -1, TRUE), CSTR_LESS_THAN);
}

}  // namespace
