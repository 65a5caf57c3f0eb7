// The fake's rename through a handle (SetFileInformationByHandle with
// FileRenameInfo), as Windows documents it, and its signature check through
// a handle: the rules the updater's held copy relies on.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "fake_win32.h"

namespace {

using namespace win_error;

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kReplace = 0x1, kPosix = 0x2;  // FileRenameInfoEx's flags

// FILE_RENAME_INFO with its name after it; for FileRenameInfoEx, `flags` in the place of ReplaceIfExists.
std::vector<unsigned char> rename_info(const std::wstring& name, bool replace, DWORD flags = 0) {
    std::vector<unsigned char> bytes(sizeof(FILE_RENAME_INFO) + name.size() * sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(bytes.data());
    info->ReplaceIfExists = replace;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name.size() * sizeof(wchar_t));
    std::memcpy(bytes.data() + offsetof(FILE_RENAME_INFO, FileName), name.data(), name.size() * sizeof(wchar_t));
    if (flags) std::memcpy(bytes.data(), &flags, sizeof flags);
    return bytes;
}

struct RenameCase {
    const char* name;
    DWORD access = GENERIC_READ | GENERIC_WRITE | DELETE;  // of the handle the rename goes through
    std::wstring to = L"tarvex.exe";
    bool replace = true;
    bool target = true;               // tarvex.exe is there
    DWORD target_held_access = 0;     // another program holds it so (0: nobody)
    DWORD target_held_share = 0;
    bool target_read_only = false;
    bool posix_delete = false;        // Windows 10 1809 and later on NTFS
    DWORD ex_flags = 0;               // non-zero: FileRenameInfoEx with these flags
    DWORD error = 0;                  // 0: renamed
};

const RenameCase kRenameCases[] = {
    {.name = "ReplacesAFreeTarget"},
    {.name = "IntoAFreeName", .replace = false, .target = false},
    {.name = "ByFullPath", .to = L"C:\\Program Files\\Tarvex\\tarvex.exe"},
    // A rename needs DELETE access on the handle.
    {.name = "WithoutDeleteAccess", .access = GENERIC_READ | GENERIC_WRITE, .error = kAccessDenied},
    {.name = "TargetThereNoReplace", .replace = false, .error = kAlreadyExists},
    {.name = "TargetReadOnly", .target_read_only = true, .error = kAccessDenied},
    // A target held without delete sharing: a sharing violation; held sharing deleting, or only for
    // its attributes: refused all the same, even where a delete takes a name at once.
    {.name = "TargetHeldNoDeleteSharing", .target_held_access = GENERIC_READ,
     .target_held_share = FILE_SHARE_READ | FILE_SHARE_WRITE, .error = kSharingViolation},
    {.name = "TargetHeldSharingDelete", .target_held_access = GENERIC_READ, .target_held_share = kShareAll,
     .error = kAccessDenied},
    {.name = "TargetHeldSharingDeletePosix", .target_held_access = GENERIC_READ, .target_held_share = kShareAll,
     .posix_delete = true, .error = kAccessDenied},
    {.name = "TargetHeldForAttributes", .target_held_access = 0x80, .error = kAccessDenied},
    {.name = "OtherVolume", .to = L"D:\\tarvex.exe", .target = false, .error = kNotSameDevice},
    // FileRenameInfoEx with POSIX semantics: a target held sharing deleting goes at once (its holder
    // keeps the old file); one held without delete sharing still stops it.
    {.name = "ExPosixOverHeldSharingDelete", .target_held_access = GENERIC_READ, .target_held_share = kShareAll,
     .posix_delete = true, .ex_flags = kReplace | kPosix},
    {.name = "ExPosixOverHeldNoDeleteSharing", .target_held_access = GENERIC_READ,
     .target_held_share = FILE_SHARE_READ | FILE_SHARE_WRITE, .posix_delete = true, .ex_flags = kReplace | kPosix,
     .error = kSharingViolation},
    {.name = "ExWithoutPosixOverHeld", .target_held_access = GENERIC_READ, .target_held_share = kShareAll,
     .posix_delete = true, .ex_flags = kReplace, .error = kAccessDenied},
    {.name = "ExWithoutReplace", .posix_delete = true, .ex_flags = kPosix, .error = kAlreadyExists},
    // Where Windows has no FileRenameInfoEx (before Windows 10 1709, FAT), the class is refused.
    {.name = "ExWhereTheVolumeHasNone", .ex_flags = kReplace | kPosix, .error = kInvalidParameter},
};

void PrintTo(const RenameCase& c, std::ostream* os) { *os << c.name; }

class RenameByHandle : public testing::TestWithParam<RenameCase> {};

TEST_P(RenameByHandle, AsWindowsDocumentsIt) {
    const RenameCase& c = GetParam();
    FakeWin32& f = fake();
    f = FakeWin32{};
    f.add_folder(L"D:\\");
    f.volume(f.current_directory).posix_delete = c.posix_delete;
    f.add_file("tarvex.exe.new", "new");
    if (c.target) f.add_file("tarvex.exe", "old").read_only = c.target_read_only;
    if (c.target_held_access) f.hold_open("tarvex.exe", c.target_held_access, c.target_held_share);
    HANDLE copy = CreateFileA("tarvex.exe.new", c.access, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    std::vector<unsigned char> info = rename_info(c.to, c.replace, c.ex_flags);
    const BOOL renamed = SetFileInformationByHandle(copy, c.ex_flags ? kFileRenameInfoEx : FileRenameInfo, info.data(),
                                                    static_cast<DWORD>(info.size()));
    EXPECT_EQ(renamed != 0, c.error == 0);
    if (c.error) {
        EXPECT_EQ(GetLastError(), c.error);
        EXPECT_EQ(*f.data_of("tarvex.exe.new"), "new");
        if (c.target) {
            EXPECT_EQ(*f.data_of("tarvex.exe"), "old");
        }
    } else {
        EXPECT_FALSE(f.exists("tarvex.exe.new"));
        EXPECT_EQ(*f.data_of("tarvex.exe"), "new");
        // The handle follows the file to its new name: it flushes and reads the program now installed.
        EXPECT_TRUE(FlushFileBuffers(copy));
        EXPECT_EQ(f.flushed, std::vector<std::string>{"tarvex.exe.new"});
    }
    EXPECT_TRUE(CloseHandle(copy));
    f.release_all();
}

INSTANTIATE_TEST_SUITE_P(Cases, RenameByHandle, testing::ValuesIn(kRenameCases),
                         [](const testing::TestParamInfo<RenameCase>& info) { return std::string(info.param.name); });

// A relative name is taken from the current directory, not from the file's own folder.
TEST(RenameByHandle, RelativeToTheCurrentDirectory) {
    FakeWin32& f = fake();
    f = FakeWin32{};
    f.add_folder(L"C:\\Elsewhere");
    f.add_file("tarvex.exe.new", "new");
    HANDLE copy = CreateFileA("tarvex.exe.new", GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    f.current_directory = L"C:\\Elsewhere";
    std::vector<unsigned char> info = rename_info(L"tarvex.exe", false);
    EXPECT_TRUE(SetFileInformationByHandle(copy, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())));
    EXPECT_TRUE(f.exists(L"C:\\Elsewhere\\tarvex.exe"));
    EXPECT_FALSE(f.exists(L"C:\\Program Files\\Tarvex\\tarvex.exe"));
    CloseHandle(copy);
}

// A rename through a handle whose file lost its name meanwhile renames nothing.
TEST(RenameByHandle, FileWhoseNameWasReplaced) {
    FakeWin32& f = fake();
    f = FakeWin32{};
    HANDLE copy = CreateFileA("tarvex.exe.new", GENERIC_READ | GENERIC_WRITE | DELETE, kShareAll, nullptr, CREATE_NEW, 0,
                              nullptr);
    ASSERT_NE(copy, INVALID_HANDLE_VALUE);
    f.add_file("tarvex.exe.new", "someone else's");
    std::vector<unsigned char> info = rename_info(L"tarvex.exe", false);
    EXPECT_FALSE(SetFileInformationByHandle(copy, FileRenameInfo, info.data(), static_cast<DWORD>(info.size())));
    EXPECT_EQ(GetLastError(), kAccessDenied);
    EXPECT_FALSE(f.exists("tarvex.exe"));
    CloseHandle(copy);
}

}  // namespace
