// The fake resolves names as Windows does: the updater's bare names in the
// current directory and the library's full paths reach the same files.
#include <gtest/gtest.h>

#include <string>

#include "fake_win32.h"

namespace {

struct NameCase {
    const char* name;
    std::wstring path;
    DWORD error;  // 0: it names C:\Program Files\Tarvex\tarvex.exe
};

const std::wstring kLong = L"C:\\Program Files\\Tarvex\\" + std::wstring(240, L'd') + L"\\..\\tarvex.exe";

const NameCase kNameCases[] = {
    {"Bare", L"tarvex.exe", 0},
    {"Full", L"C:\\Program Files\\Tarvex\\tarvex.exe", 0},
    {"OtherCase", L"c:\\PROGRAM FILES\\tarvex\\TARVEX.EXE", 0},
    {"ForwardSlashes", L"C:/Program Files/Tarvex/tarvex.exe", 0},
    {"DotsAndDoubleSeparators", L".\\sub\\..\\\\tarvex.exe", 0},
    {"TrailingDotAndSpace", L"tarvex.exe. ", 0},
    {"RootRelative", L"\\Program Files\\Tarvex\\tarvex.exe", 0},
    {"DriveRelative", L"C:tarvex.exe", 0},
    {"UpAndBack", L"..\\Tarvex\\tarvex.exe", 0},
    {"Verbatim", L"\\\\?\\C:\\Program Files\\Tarvex\\tarvex.exe", 0},
    // Verbatim names are not cleaned up: the trailing dot stays, and names another file.
    {"VerbatimTrailingDot", L"\\\\?\\C:\\Program Files\\Tarvex\\tarvex.exe.", ERROR_FILE_NOT_FOUND},
    {"OtherDrive", L"D:\\Program Files\\Tarvex\\tarvex.exe", ERROR_PATH_NOT_FOUND},
    // MAX_PATH counts the name as given, before ".." is taken out.
    {"LongerThanMaxPath", kLong, ERROR_FILENAME_EXCED_RANGE},
};

void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class Names : public testing::TestWithParam<NameCase> {};

TEST_P(Names, ReachTheSameFile) {
    const NameCase& c = GetParam();
    fake() = FakeWin32{};
    // Made by the updater's bare name, in the installation folder.
    HANDLE made = CreateFileA("tarvex.exe", GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
    ASSERT_NE(made, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(made, "MZ", 2, &written, NULL));
    ASSERT_TRUE(CloseHandle(made));

    fake().last_error = 0;
    HANDLE opened = CreateFileW(c.path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    EXPECT_EQ(opened == INVALID_HANDLE_VALUE ? fake().last_error : 0, c.error);
    if (opened != INVALID_HANDLE_VALUE) {
        char data[4] = {};
        DWORD read = 0;
        EXPECT_TRUE(ReadFile(opened, data, sizeof data, &read, NULL));
        EXPECT_EQ(std::string(data, read), "MZ");
        EXPECT_TRUE(CloseHandle(opened));
    }
    EXPECT_EQ(fake().names_in(L"C:\\Program Files\\Tarvex"), std::vector<std::wstring>{L"tarvex.exe"});
}

INSTANTIATE_TEST_SUITE_P(Cases, Names, testing::ValuesIn(kNameCases),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.name); });

}  // namespace
