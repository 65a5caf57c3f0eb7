// other_instances: which processes run the installed tarvex.exe, against the fake's process snapshot.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_win32.h"
#include "tarvex_update.h"

namespace {

using tarvex_update::Instances;

const std::wstring kFolder = L"C:\\Users\\ana\\AppData\\Local\\Programs\\Tarvex";
const std::wstring kProgram = kFolder + L"\\tarvex.exe";

const char* state_name(Instances state) {
    switch (state) {
        case Instances::None: return "None";
        case Instances::Running: return "Running";
        case Instances::Unknown: return "Unknown";
    }
    return "?";
}

struct InstancesCase {
    const char* name;
    std::vector<FakeProcess> others = {};
    std::wstring module = kProgram;  // this process's own program
    DWORD module_error = 0;
    DWORD snapshot_error = 0;
    std::vector<FakeWin32::Failure> fail = {};
    bool installed = true;                    // tarvex.exe in kFolder
    std::vector<std::wstring> files = {};     // other programs on disk, each a file of its own
    std::vector<std::wstring> links = {};     // other names of the installed tarvex.exe (hard links)
    Instances state = Instances::None;
    DWORD error = 0;
    DWORD process_id = 0;
    std::vector<DWORD> opened = {};  // the processes opened, in order
};

const std::wstring kElsewhere = L"D:\\Portable\\Tarvex\\tarvex.exe";
const std::wstring kLongPath = L"C:\\" + std::wstring(300, L'x') + L"\\tarvex.exe";

const InstancesCase kInstancesCases[] = {
    // The snapshot holds the idle process, System and this process: none counts, none is opened.
    {.name = "OnlyThisProcess"},
    {.name = "SecondCopy", .others = {{.id = 77, .image = kProgram}}, .state = Instances::Running, .process_id = 77,
     .opened = {77}},
    {.name = "SecondCopyNamedInOtherCase", .others = {{.id = 77, .image = L"c:\\USERS\\ana\\appdata\\LOCAL\\Programs\\"
                                                                         L"tarvex\\TARVEX.EXE"}},
     .state = Instances::Running, .process_id = 77, .opened = {77}},
    // Another installation's tarvex.exe is opened and let be; other programs are not even opened.
    {.name = "OtherInstallation", .others = {{.id = 78, .image = kElsewhere}}, .opened = {78}},
    {.name = "OtherProgramsInTheFolder",
     .others = {{.id = 79, .image = kFolder + L"\\updater.exe"}, {.id = 80, .image = kFolder + L"\\tarvex.exe.bak"}}},
    // A process of another user, or a protected one: not "none".
    {.name = "CannotBeOpened", .others = {{.id = 81, .image = kProgram, .open_error = ERROR_ACCESS_DENIED}},
     .state = Instances::Unknown, .error = ERROR_ACCESS_DENIED, .opened = {81}},
    {.name = "CannotBeOpenedThenSecondCopy",
     .others = {{.id = 81, .image = kElsewhere, .open_error = ERROR_ACCESS_DENIED}, {.id = 82, .image = kProgram}},
     .state = Instances::Running, .process_id = 82, .opened = {81, 82}},
    {.name = "SecondCopyThenCannotBeOpened",
     .others = {{.id = 82, .image = kProgram}, {.id = 81, .image = kElsewhere, .open_error = ERROR_ACCESS_DENIED}},
     .state = Instances::Running, .process_id = 82, .opened = {82}},
    // Ended between the snapshot and the open: its identifier names nothing any more.
    {.name = "EndedSinceTheSnapshot", .others = {{.id = 83, .image = kProgram, .ended = true}}, .opened = {83}},
    // A program path beyond MAX_PATH is not the installed one, whose path fits.
    {.name = "PathBeyondMaxPath", .others = {{.id = 84, .image = kLongPath}}, .opened = {84}},
    {.name = "ImageNameFails", .others = {{.id = 85, .image = kProgram}},
     .fail = {{"QueryFullProcessImageNameW", 1, ERROR_ACCESS_DENIED, ""}}, .state = Instances::Unknown,
     .error = ERROR_ACCESS_DENIED, .opened = {85}},
    {.name = "NoSnapshot", .others = {{.id = 77, .image = kProgram}}, .snapshot_error = ERROR_NOT_ENOUGH_MEMORY,
     .state = Instances::Unknown, .error = ERROR_NOT_ENOUGH_MEMORY},
    // The list broke off before its end: what it did not reach is not known.
    {.name = "ListBrokenOff", .others = {{.id = 77, .image = kProgram}},
     .fail = {{"Process32NextW", 2, ERROR_NOT_ENOUGH_MEMORY, ""}}, .state = Instances::Unknown,
     .error = ERROR_NOT_ENOUGH_MEMORY},
    {.name = "OwnPathUnreadable", .others = {{.id = 77, .image = kProgram}}, .module_error = ERROR_NOT_ENOUGH_MEMORY,
     .state = Instances::Unknown, .error = ERROR_NOT_ENOUGH_MEMORY},
    // Asked from a program under another name, it is still the installed tarvex.exe that counts.
    {.name = "AskedFromMyapp", .others = {{.id = 77, .image = kProgram}}, .module = kFolder + L"\\myapp.exe",
     .state = Instances::Running, .process_id = 77, .opened = {77}},
    // The same file spelt otherwise is told by the file itself: this process started through a verbatim
    // path, the other copy through another hard link.
    {.name = "ThisProcessStartedVerbatim", .others = {{.id = 77, .image = kProgram}},
     .module = L"\\\\?\\" + kProgram, .state = Instances::Running, .process_id = 77, .opened = {77}},
    {.name = "SecondCopyThroughAHardLink", .others = {{.id = 77, .image = L"C:\\Links\\tarvex.exe"}},
     .links = {L"C:\\Links\\tarvex.exe"}, .state = Instances::Running, .process_id = 77, .opened = {77}},
    {.name = "OtherInstallationOnDisk", .others = {{.id = 78, .image = kElsewhere}}, .files = {kElsewhere},
     .opened = {78}},
    {.name = "OtherProgramsFileUnreadable", .others = {{.id = 78, .image = kElsewhere}},
     .fail = {{"CreateFileW", 1, ERROR_ACCESS_DENIED, narrow(kElsewhere)}}, .files = {kElsewhere},
     .state = Instances::Unknown, .error = ERROR_ACCESS_DENIED, .opened = {78}},
    // No tarvex.exe here at all: no process runs it.
    {.name = "NoTarvexExeHere", .others = {{.id = 78, .image = kElsewhere}}, .module = kFolder + L"\\myapp.exe",
     .installed = false, .files = {kElsewhere}, .opened = {78}},
};

void PrintTo(const InstancesCase& c, std::ostream* os) { *os << c.name; }

// The fake's map key of a full path: lower case, as it folds names.
std::wstring key_of_path(std::wstring path) {
    for (wchar_t& ch : path)
        if (ch >= L'A' && ch <= L'Z') ch = static_cast<wchar_t>(ch + 32);
    return path;
}

class OtherInstances : public testing::TestWithParam<InstancesCase> {};

TEST_P(OtherInstances, FoundByPath) {
    const InstancesCase& c = GetParam();
    fake() = FakeWin32{};
    fake().crash_throws = false;
    fake().module_path = c.module;
    fake().add_folder(kFolder);
    if (c.installed) fake().add_file(kProgram, "MZ tarvex");
    if (c.module != kProgram && c.module.find(L"myapp") != std::wstring::npos) fake().add_file(c.module, "MZ myapp");
    for (const std::wstring& other : c.files) {
        fake().add_folder(other.substr(0, other.rfind(L'\\')));
        fake().add_file(other, "MZ another tarvex");
    }
    for (const std::wstring& link : c.links) {
        fake().add_folder(link.substr(0, link.rfind(L'\\')));
        fake().add_file(link, "placeholder");
        fake().entries[key_of_path(link)].file = fake().file(kProgram);
    }
    fake().processes = c.others;
    fake().snapshot_error = c.snapshot_error;
    fake().fail = c.fail;
    if (c.module_error) fake().fail.push_back({"GetModuleFileNameW", 1, c.module_error, ""});
    fake().last_error = ERROR_FILE_EXISTS;

    const tarvex_update::OtherInstances answer = tarvex_update::other_instances();
    EXPECT_STREQ(state_name(answer.state), state_name(c.state));
    EXPECT_EQ(answer.error, c.error);
    EXPECT_EQ(answer.process_id, c.process_id);
    EXPECT_EQ(fake().our_open_handles(), 0u) << "snapshot or process handle left open";

    // Only processes named tarvex.exe are opened, and with the least access that names their program.
    std::vector<DWORD> opened;
    for (const FakeCall& call : fake().calls) {
        if (call.name != "OpenProcess") continue;
        EXPECT_EQ(call.args[0], std::to_string(PROCESS_QUERY_LIMITED_INFORMATION));
        EXPECT_EQ(call.args[1], "0") << "an inheritable handle";
        opened.push_back(static_cast<DWORD>(std::stoul(call.args[2])));
    }
    EXPECT_EQ(opened, c.opened);
}

INSTANTIATE_TEST_SUITE_P(Cases, OtherInstances, testing::ValuesIn(kInstancesCases),
                         [](const testing::TestParamInfo<InstancesCase>& info) { return std::string(info.param.name); });

}  // namespace
