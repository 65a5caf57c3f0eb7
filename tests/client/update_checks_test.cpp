// can_update, pending_update and discard_staged against the fake machine.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "programs.h"
#include "tarvex_update.h"
#include "update_installer.h"

namespace {

using tarvex_update::Blocker;
using tarvex_update::Pending;
using tarvex_update::Step;

const std::wstring kFolder = L"C:\\Program Files\\Tarvex";
const std::wstring kProgram = kFolder + L"\\tarvex.exe";
const std::wstring kUpdater = kFolder + L"\\updater.exe";
const std::wstring kStaged = L"C:\\Temp\\Tarvex\\tarvex.exe";
constexpr DWORD kStaleError = ERROR_FILE_EXISTS;  // left by an earlier failing call

const char* blocker_name(Blocker b) {
    switch (b) {
        case Blocker::None: return "None";
        case Blocker::ModulePath: return "ModulePath";
        case Blocker::NotInstalledProgram: return "NotInstalledProgram";
        case Blocker::NoUpdater: return "NoUpdater";
        case Blocker::FolderNotWritable: return "FolderNotWritable";
        case Blocker::NoTempFolder: return "NoTempFolder";
        case Blocker::ProgramNotReplaceable: return "ProgramNotReplaceable";
    }
    return "?";
}

const char* pending_name(Pending p) {
    switch (p) {
        case Pending::None: return "None";
        case Pending::Retry: return "Retry";
        case Pending::NotWhole: return "NotWhole";
        case Pending::OtherSigner: return "OtherSigner";
        case Pending::Older: return "Older";
        case Pending::Unreadable: return "Unreadable";
        case Pending::Blocked: return "Blocked";
        case Pending::RolledBack: return "RolledBack";
    }
    return "?";
}

template <typename Name>
std::string describe(Name name, std::uint32_t error) {
    return std::string(name) + "/" + std::to_string(error);
}

// An installed Tarvex with updater.exe beside it and an empty staging folder;
// the library has no current directory to rely on.
void install(const std::string& program = programs::make('o')) {
    fake() = FakeWin32{};
    fake().full_paths_only = true;
    fake().crash_throws = false;
    fake().add_file(kProgram, program);
    fake().add_file(kUpdater, programs::make('u'));
    fake().add_folder(L"C:\\Temp\\Tarvex");
    fake().last_error = kStaleError;
}

void lock_folder(const std::wstring& folder) {
    fake().folder(folder).can_create = false;
    fake().folder(folder).can_delete = false;
}

std::vector<std::wstring> everything() {
    std::vector<std::wstring> all;
    for (const auto& [key, e] : fake().entries) all.push_back(e.path);
    return all;
}

// ---------------------------------------------------------------------------
// can_update: every blocker, the first one found, and nothing left behind.

enum class Temp { Usable, Missing, IsAFile, DriveRoot };

struct ReadinessCase {
    const char* name;
    std::wstring module = kProgram;
    DWORD module_error = 0;
    bool updater = true;
    bool updater_is_folder = false;
    bool can_create = true;
    bool can_delete = true;
    bool read_only_volume = false;
    bool probe_name_taken = false;  // a file has the first probe name (a power cut kept one)
    bool program_read_only = false;  // tarvex.exe, when the program is it
    std::wstring temp = L"C:\\Temp\\";
    DWORD temp_error = 0;
    Temp temp_state = Temp::Usable;
    Blocker blocker = Blocker::None;
    DWORD error = 0;
};

// A program path of `length` characters.
std::wstring program_path(std::size_t length) { return L"C:\\" + std::wstring(length - 3 - 11, L'd') + L"\\tarvex.exe"; }

const ReadinessCase kReadinessCases[] = {
    {.name = "Ready"},
    {.name = "ModulePathUnreadable", .module_error = 8, .blocker = Blocker::ModulePath, .error = 8},
    {.name = "ModulePathTruncated", .module = program_path(300), .blocker = Blocker::ModulePath,
     .error = ERROR_INSUFFICIENT_BUFFER},
    // updater.exe would fit, the updater's "tarvex.exe.new" beside it would not.
    {.name = "FolderTooLongForTheUpdatersFiles", .module = program_path(256), .blocker = Blocker::ModulePath,
     .error = ERROR_FILENAME_EXCED_RANGE},
    {.name = "LongestFolderThatFits", .module = program_path(255)},
    {.name = "NoUpdater", .updater = false, .blocker = Blocker::NoUpdater, .error = ERROR_FILE_NOT_FOUND},
    {.name = "UpdaterIsAFolder", .updater = false, .updater_is_folder = true, .blocker = Blocker::NoUpdater,
     .error = ERROR_ACCESS_DENIED},
    // Program Files without administrator rights.
    {.name = "FolderNotWritable", .can_create = false, .can_delete = false, .blocker = Blocker::FolderNotWritable,
     .error = ERROR_ACCESS_DENIED},
    // Files can be made but not deleted: the updater could not replace anything there.
    {.name = "FolderCreateButNotDelete", .can_delete = false, .blocker = Blocker::FolderNotWritable,
     .error = ERROR_ACCESS_DENIED},
    {.name = "ReadOnlyVolume", .read_only_volume = true, .blocker = Blocker::FolderNotWritable, .error = 19},
    {.name = "ProbeNameTaken", .probe_name_taken = true},
    {.name = "NoTempPath", .temp_error = 203, .blocker = Blocker::NoTempFolder, .error = 203},
    {.name = "TempPath242", .temp = L"C:\\Temp" + std::wstring(234, L'x') + L"\\"},
    {.name = "TempPath243", .temp = L"C:\\Temp" + std::wstring(235, L'x') + L"\\", .blocker = Blocker::NoTempFolder,
     .error = ERROR_FILENAME_EXCED_RANGE},
    {.name = "TempFolderMissing", .temp_state = Temp::Missing, .blocker = Blocker::NoTempFolder,
     .error = ERROR_FILE_NOT_FOUND},
    {.name = "TempIsAFile", .temp_state = Temp::IsAFile, .blocker = Blocker::NoTempFolder, .error = ERROR_DIRECTORY},
    {.name = "TempAtDriveRoot", .temp = L"D:\\", .temp_state = Temp::DriveRoot},
    // The first blocker found is the one reported.
    {.name = "NoUpdaterAndFolderNotWritable", .updater = false, .can_create = false, .temp_error = 203,
     .blocker = Blocker::NoUpdater, .error = ERROR_FILE_NOT_FOUND},
    {.name = "FolderNotWritableAndNoTemp", .can_create = false, .temp_error = 203,
     .blocker = Blocker::FolderNotWritable, .error = ERROR_ACCESS_DENIED},
    {.name = "ProgramReadOnly", .program_read_only = true, .blocker = Blocker::ProgramNotReplaceable,
     .error = ERROR_ACCESS_DENIED},
    // The temporary folder is asked before tarvex.exe, as the header lists them.
    {.name = "ProgramReadOnlyAndNoTemp", .program_read_only = true, .temp_error = 203,
     .blocker = Blocker::NoTempFolder, .error = 203},
    {.name = "ProgramReadOnlyAndTempMissing", .program_read_only = true, .temp_state = Temp::Missing,
     .blocker = Blocker::NoTempFolder, .error = ERROR_FILE_NOT_FOUND},
    // The updater replaces tarvex.exe only; the program's own name is the first thing asked after its path.
    {.name = "ProgramNotNamedTarvex", .module = kFolder + L"\\myapp.exe", .blocker = Blocker::NotInstalledProgram,
     .error = ERROR_NOT_SUPPORTED},
    {.name = "ProgramNotNamedTarvexAndNoUpdater", .module = kFolder + L"\\myapp.exe", .updater = false,
     .blocker = Blocker::NotInstalledProgram, .error = ERROR_NOT_SUPPORTED},
    {.name = "ProgramNamedInCapitals", .module = kFolder + L"\\TarVex.EXE"},
    // Without a file name of its own beyond tarvex.exe's, however it is spelt.
    {.name = "ProgramNamedTarvexExeExe", .module = kFolder + L"\\tarvex.exe.exe",
     .blocker = Blocker::NotInstalledProgram, .error = ERROR_NOT_SUPPORTED},
};

void PrintTo(const ReadinessCase& c, std::ostream* os) { *os << c.name; }

class CanUpdate : public testing::TestWithParam<ReadinessCase> {
protected:
    void SetUp() override {
        const ReadinessCase& c = GetParam();
        fake() = FakeWin32{};
        fake().full_paths_only = true;
        fake().crash_throws = false;
        fake().module_path = c.module;
        folder_ = c.module.substr(0, c.module.rfind(L'\\'));
        fake().add_folder(folder_);
        fake().add_file(c.module, programs::make('o')).read_only = c.program_read_only;
        if (c.updater) fake().add_file(folder_ + L"\\updater.exe", programs::make('u'));
        if (c.updater_is_folder) fake().add_folder(folder_ + L"\\updater.exe");
        if (c.probe_name_taken) fake().add_file(folder_ + L"\\~00001a2c.tvp", "someone's");
        fake().folder(folder_).can_create = c.can_create;
        fake().folder(folder_).can_delete = c.can_delete;
        fake().volume(folder_).read_only = c.read_only_volume;
        if (c.module_error) fake().fail.push_back({"GetModuleFileNameW", 1, c.module_error, ""});
        fake().temp_path = c.temp;
        fake().temp_path_error = c.temp_error;
        const std::wstring temp = c.temp.substr(0, c.temp.size() - 1);
        if (c.temp_state == Temp::Usable) fake().add_folder(temp);
        if (c.temp_state == Temp::IsAFile) fake().add_file(temp, "not a folder");
        fake().last_error = kStaleError;
    }
    std::wstring folder_;
};

TEST_P(CanUpdate, FirstBlocker) {
    const ReadinessCase& c = GetParam();
    const std::vector<std::wstring> before = everything();
    const tarvex_update::Readiness readiness = tarvex_update::can_update();
    EXPECT_EQ(describe(blocker_name(readiness.blocker), readiness.error), describe(blocker_name(c.blocker), c.error));
    EXPECT_EQ(static_cast<bool>(readiness), c.blocker == Blocker::None);
    // Nothing made, nothing removed, nothing left open.
    EXPECT_EQ(everything(), before);
    EXPECT_EQ(fake().our_open_handles(), 0u);
    if (c.probe_name_taken) {
        EXPECT_EQ(*fake().data_of(folder_ + L"\\~00001a2c.tvp"), "someone's");
    }

    // The probe: a new, hidden file deleted on close, named after this process.
    for (const FakeCall& call : fake().calls) {
        if (call.name != "CreateFileW" || call.args[4] != std::to_string(CREATE_NEW)) continue;
        EXPECT_EQ(call.args[0].rfind(narrow(folder_) + "\\~", 0), 0u) << call.args[0];
        EXPECT_NE(std::stoul(call.args[5]) & FILE_FLAG_DELETE_ON_CLOSE, 0u);
        EXPECT_NE(std::stoul(call.args[1]) & DELETE, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CanUpdate, testing::ValuesIn(kReadinessCases),
                         [](const testing::TestParamInfo<ReadinessCase>& info) { return std::string(info.param.name); });

// Killed at any call, the probe goes with the process: nothing is left in the folder.
TEST(CanUpdateKilled, LeavesNothing) {
    bool completed = false;
    for (int stop_at = 1; !completed && stop_at < 50; ++stop_at) {
        SCOPED_TRACE("killed at call " + std::to_string(stop_at));
        install();
        const std::vector<std::wstring> before = fake().names_in(kFolder);
        fake().crash_at = stop_at;
        tarvex_update::can_update();
        completed = !fake().dead;
        fake().kill();
        EXPECT_EQ(fake().names_in(kFolder), before);
        EXPECT_EQ(fake().our_open_handles(), 0u);
    }
    EXPECT_TRUE(completed) << "can_update never ran to its end";
}

// ---------------------------------------------------------------------------
// pending_update: what the updater's rules say of what is staged.

enum class Staged { None, Whole, Cut, Text, Empty, Folder, NoStagingFolder };
// KeyAInDoubt: key A's signature in a legacy revision entry, which the reader
// cannot tell the signer of without the verifier; KeyAInDoubtChanged: the
// same on an image changed since. Cloud: a cloud service's certificate, its
// identity OID in its extended key usage, under its root.
enum class Signing { Unsigned, KeyA, KeyB, KeyAInDoubt, KeyAInDoubtChanged, Cloud };
enum class Holder { None, Updater, Exclusive, ReadFault };

constexpr std::uint64_t kVersion1 = 0x0001000000000000;  // 1.0.0.0
constexpr std::uint64_t kVersion2 = 0x0002000000000000;  // 2.0.0.0

struct PendingCase {
    const char* name;
    Staged staged = Staged::Whole;
    Signing installed = Signing::Unsigned;
    Signing candidate = Signing::Unsigned;
    Holder holder = Holder::None;
    std::optional<std::uint64_t> installed_version = std::nullopt;  // signed programs' file versions
    std::optional<std::uint64_t> candidate_version = std::nullopt;
    bool installed_lists_key_b = false;  // the installation's TARVEX_UPDATE_KEYS names key B
    bool installed_lists_rule = false;   // ... or the cloud service's identity
    bool program_unreadable = false;  // this program's own file cannot be read now
    DWORD temp_error = 0;
    bool updater = true;                    // updater.exe beside the program
    const wchar_t* running_as = nullptr;    // the running program's name, when not tarvex.exe
    bool folder_locked = false;             // nothing may be created or deleted in the installation folder
    Pending state = Pending::Retry;
    DWORD error = 0;
    Blocker blocker = Blocker::None;
};

const PendingCase kPendingCases[] = {
    {.name = "NothingStaged", .staged = Staged::None, .state = Pending::None},
    {.name = "NoStagingFolder", .staged = Staged::NoStagingFolder, .state = Pending::None},
    {.name = "FolderAtStagingPath", .staged = Staged::Folder, .state = Pending::None},
    {.name = "NoTemporaryDirectory", .temp_error = 203, .state = Pending::None},
    {.name = "WholeProgram"},
    {.name = "CutShort", .staged = Staged::Cut, .state = Pending::NotWhole},
    {.name = "TextFile", .staged = Staged::Text, .state = Pending::NotWhole},
    {.name = "EmptyFile", .staged = Staged::Empty, .state = Pending::NotWhole},
    // A running updater holds it open to install it: it is read beside it, undisturbed.
    {.name = "HeldByRunningUpdater", .holder = Holder::Updater},
    // Another program (a scanner) holds it shared with nobody.
    {.name = "HeldExclusively", .holder = Holder::Exclusive, .state = Pending::Unreadable,
     .error = ERROR_SHARING_VIOLATION},
    {.name = "ReadError", .holder = Holder::ReadFault, .state = Pending::Unreadable, .error = ERROR_READ_FAULT},
    {.name = "SignedBySameKey", .installed = Signing::KeyA, .candidate = Signing::KeyA},
    {.name = "SignedByOtherKey", .installed = Signing::KeyA, .candidate = Signing::KeyB,
     .state = Pending::OtherSigner},
    {.name = "UnsignedOverSigned", .installed = Signing::KeyA, .state = Pending::OtherSigner},
    {.name = "SignedOverUnsigned", .candidate = Signing::KeyB},
    // A signed installation with a version takes no older program, nor one without a version.
    {.name = "OlderVersion", .installed = Signing::KeyA, .candidate = Signing::KeyA,
     .installed_version = kVersion2, .candidate_version = kVersion1, .state = Pending::Older},
    {.name = "SameVersion", .installed = Signing::KeyA, .candidate = Signing::KeyA, .installed_version = kVersion2,
     .candidate_version = kVersion2},
    {.name = "NewerVersion", .installed = Signing::KeyA, .candidate = Signing::KeyA, .installed_version = kVersion1,
     .candidate_version = kVersion2},
    {.name = "NoVersionOverVersioned", .installed = Signing::KeyA, .candidate = Signing::KeyA,
     .installed_version = kVersion2, .state = Pending::Older},
    {.name = "OlderByOtherKey", .installed = Signing::KeyA, .candidate = Signing::KeyB,
     .installed_version = kVersion2, .candidate_version = kVersion1, .state = Pending::OtherSigner},
    // A renewed key the installation lists is taken like its own.
    {.name = "ListedRenewalKey", .installed = Signing::KeyA, .candidate = Signing::KeyB,
     .installed_lists_key_b = true},
    {.name = "CutOverSigned", .staged = Staged::Cut, .installed = Signing::KeyA, .candidate = Signing::KeyA,
     .state = Pending::NotWhole},
    // This program's own signature reads in doubt: the verifier names its signer, or, where it does
    // not verify, nothing is taken.
    {.name = "InstallationInDoubtSameKey", .installed = Signing::KeyAInDoubt, .candidate = Signing::KeyA},
    {.name = "InstallationInDoubtOtherKey", .installed = Signing::KeyAInDoubt, .candidate = Signing::KeyB,
     .state = Pending::OtherSigner},
    {.name = "InstallationInDoubtUnverified", .installed = Signing::KeyAInDoubtChanged, .candidate = Signing::KeyA,
     .state = Pending::OtherSigner},
    // An identity rule takes a cloud service's fresh key; without it that key is another signer.
    {.name = "IdentityRule", .installed = Signing::KeyA, .candidate = Signing::Cloud, .installed_lists_rule = true},
    {.name = "NoIdentityRule", .installed = Signing::KeyA, .candidate = Signing::Cloud,
     .state = Pending::OtherSigner},
    // This program's own signature cannot be read now: no verdict.
    {.name = "InstallationUnreadable", .installed = Signing::KeyA, .candidate = Signing::KeyB,
     .program_unreadable = true, .state = Pending::Unreadable, .error = ERROR_READ_FAULT},
    // A program the updater would take, and an installation that stops it on every run: never Retry.
    {.name = "NoUpdater", .updater = false, .state = Pending::Blocked, .error = ERROR_FILE_NOT_FOUND,
     .blocker = Blocker::NoUpdater},
    {.name = "RunningAsMyapp", .running_as = L"myapp.exe", .state = Pending::Blocked, .error = ERROR_NOT_SUPPORTED,
     .blocker = Blocker::NotInstalledProgram},
    {.name = "FolderNotWritable", .folder_locked = true, .state = Pending::Blocked, .error = ERROR_ACCESS_DENIED,
     .blocker = Blocker::FolderNotWritable},
    // What the updater refuses is said first: that stays whatever the installation.
    {.name = "CutShortWithoutUpdater", .staged = Staged::Cut, .updater = false, .state = Pending::NotWhole},
    {.name = "SignedByOtherKeyRunningAsMyapp", .installed = Signing::KeyA, .candidate = Signing::KeyB,
     .running_as = L"myapp.exe", .state = Pending::OtherSigner},
};

void PrintTo(const PendingCase& c, std::ostream* os) { *os << c.name; }

const std::string kIdentity = "1.3.6.1.4.1.311.97.990309390.766961637.901120865.1";

// Key A's signature with its entry's revision WIN_CERT_REVISION_1_0.
std::string in_doubt(std::string program) {
    std::uint32_t table = 0;
    for (int i = 3; i >= 0; --i) table = table << 8 | static_cast<unsigned char>(program[programs::kCertificateEntry + i]);
    programs::put16(program, table + 4, 0x0100);
    return program;
}

std::string signed_as(char tag, Signing signing, std::optional<std::uint64_t> version = std::nullopt,
                      bool lists_key_b = false, bool lists_rule = false) {
    programs::Resources resources;
    resources.version = version;
    if (lists_key_b) resources.update_keys = "# renewed in 2027\n" + programs::key_hex("key-B") + "\n";
    if (lists_rule) resources.update_keys = "eku " + kIdentity + " root " + programs::key_hex("cloud-root") + "\n";
    programs::Signer cloud;
    cloud.key = "key-C";
    cloud.usage = kIdentity;
    cloud.root = "cloud-root";
    switch (signing) {
        case Signing::KeyA: return programs::make_signed(tag, "key-A", 8192, resources);
        case Signing::KeyB: return programs::make_signed(tag, "key-B", 8192, resources);
        case Signing::KeyAInDoubt: return in_doubt(programs::make_signed(tag, "key-A", 8192, resources));
        case Signing::KeyAInDoubtChanged: {
            std::string changed = in_doubt(programs::make_signed(tag, "key-A", 8192, resources));
            changed[programs::kHeadersSize + 10] ^= 1;
            return changed;
        }
        case Signing::Cloud: return programs::make_signed(tag, cloud, 8192, resources);
        case Signing::Unsigned: break;
    }
    return programs::make(tag, 8192, resources);
}

class PendingUpdate : public testing::TestWithParam<PendingCase> {};

TEST_P(PendingUpdate, UpdatersVerdict) {
    const PendingCase& c = GetParam();
    install(signed_as('o', c.installed, c.installed_version, c.installed_lists_key_b, c.installed_lists_rule));
    if (c.program_unreadable) fake().file(kProgram)->bad_from = 0;
    if (!c.updater) fake().entries.erase(L"c:\\program files\\tarvex\\updater.exe");
    if (c.running_as) {
        fake().module_path = kFolder + L"\\" + c.running_as;
        fake().add_file(fake().module_path, programs::make('m'));
    }
    if (c.folder_locked) lock_folder(kFolder);
    fake().temp_path_error = c.temp_error;
    const std::string candidate = signed_as('n', c.candidate, c.candidate_version);
    switch (c.staged) {
        case Staged::Whole: fake().add_file(kStaged, candidate); break;
        case Staged::Cut: fake().add_file(kStaged, candidate.substr(0, candidate.size() / 2)); break;
        case Staged::Text: fake().add_file(kStaged, "Tarvex 2.0 release notes\r\n"); break;
        case Staged::Empty: fake().add_file(kStaged, ""); break;
        case Staged::Folder: fake().add_folder(kStaged); break;
        case Staged::NoStagingFolder: fake().entries.erase(L"c:\\temp\\tarvex"); break;
        case Staged::None: break;
    }
    if (c.holder == Holder::Updater) fake().hold_open(kStaged, GENERIC_READ | DELETE, FILE_SHARE_READ);
    if (c.holder == Holder::Exclusive) fake().hold_open(kStaged, GENERIC_READ, 0);
    if (c.holder == Holder::ReadFault) fake().file(kStaged)->bad_from = 100;
    // While the staged file is open here, an updater starting now can still open it as it does.
    bool updater_shut_out = false;
    fake().on_call = [&](const FakeCall& call) {
        if (call.name == "ReadFile" && fake().exists(kStaged) && c.holder == Holder::None) {
            updater_shut_out |= !fake().could_open(kStaged, GENERIC_READ | DELETE, FILE_SHARE_READ);
        }
    };
    const std::vector<std::wstring> before = everything();

    const tarvex_update::PendingUpdate pending = tarvex_update::pending_update();
    EXPECT_EQ(describe(pending_name(pending.state), pending.error), describe(pending_name(c.state), c.error));
    EXPECT_STREQ(blocker_name(pending.blocker), blocker_name(c.blocker));
    EXPECT_FALSE(updater_shut_out) << "the staged file was opened in a way that keeps the updater out";
    // A question only: nothing changed, nothing left open.
    EXPECT_EQ(everything(), before);
    if (c.staged == Staged::Whole) {
        EXPECT_EQ(*fake().data_of(kStaged), candidate);
    }
    EXPECT_EQ(fake().our_open_handles(), 0u);
    EXPECT_EQ(fake().open_trust_states, 0);
    EXPECT_EQ(fake().verify_problems, std::vector<std::string>{});
    // A signature is checked only for a signed installation, from the system folder.
    const bool checked = c.installed != Signing::Unsigned && c.state != Pending::NotWhole && !c.program_unreadable;
    EXPECT_EQ(!fake().verified.empty(), checked);
    for (const std::string& library : fake().libraries_loaded) EXPECT_NE(library, "user32.dll");
    if (!checked) {
        EXPECT_EQ(fake().libraries_loaded, std::vector<std::string>{});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PendingUpdate, testing::ValuesIn(kPendingCases),
                         [](const testing::TestParamInfo<PendingCase>& info) { return std::string(info.param.name); });

TEST(PendingUpdateModule, OwnPathUnreadable) {
    install();
    fake().add_file(kStaged, programs::make('n'));
    // Every call fails: the staging path's check and the installed program's path alike.
    for (int call = 0; call < 4; ++call) fake().fail.push_back({"GetModuleFileNameW", 1, 8, ""});
    const tarvex_update::PendingUpdate pending = tarvex_update::pending_update();
    EXPECT_EQ(describe(pending_name(pending.state), pending.error), describe("Unreadable", 8));
}

// ---------------------------------------------------------------------------
// discard_staged.

enum class Discard { Staged, Nothing, NoStagingFolder, Folder, NoTemp, HeldByUpdater, ReadOnly };

// What a download left beside the staged program.
const std::wstring kPart = L"C:\\Temp\\Tarvex\\tarvex.prt";
const std::wstring kRecord = L"C:\\Temp\\Tarvex\\tarvex.rec";
enum class Leftovers { None, PartAndRecord, PartHeldByDownload, RecordReadOnly };

struct DiscardCase {
    const char* name;
    Discard what;
    Step step = Step::None;
    DWORD error = 0;
    Leftovers leftovers = Leftovers::None;
};

const DiscardCase kDiscardCases[] = {
    {.name = "Staged", .what = Discard::Staged},
    {.name = "NothingStaged", .what = Discard::Nothing},
    {.name = "NoStagingFolder", .what = Discard::NoStagingFolder},
    {.name = "FolderAtStagingPath", .what = Discard::Folder},
    {.name = "NoTemporaryDirectory", .what = Discard::NoTemp},
    {.name = "HeldByRunningUpdater", .what = Discard::HeldByUpdater, .step = Step::Discard,
     .error = ERROR_SHARING_VIOLATION},
    {.name = "ReadOnly", .what = Discard::ReadOnly, .step = Step::Discard, .error = ERROR_ACCESS_DENIED},
    // A refused release discarded: the next download must not resume its bytes.
    {.name = "StagedWithDownloadLeftovers", .what = Discard::Staged, .leftovers = Leftovers::PartAndRecord},
    {.name = "OnlyDownloadLeftovers", .what = Discard::Nothing, .leftovers = Leftovers::PartAndRecord},
    // A download still writing its part: the record goes all the same, so the part is never resumed.
    {.name = "PartHeldByDownload", .what = Discard::Staged, .step = Step::Discard, .error = ERROR_SHARING_VIOLATION,
     .leftovers = Leftovers::PartHeldByDownload},
    {.name = "RecordReadOnly", .what = Discard::Staged, .step = Step::Discard, .error = ERROR_ACCESS_DENIED,
     .leftovers = Leftovers::RecordReadOnly},
    // The staged program held by the updater: the first failure is the one told, the leftovers still go.
    {.name = "HeldByUpdaterWithLeftovers", .what = Discard::HeldByUpdater, .step = Step::Discard,
     .error = ERROR_SHARING_VIOLATION, .leftovers = Leftovers::PartAndRecord},
};

void PrintTo(const DiscardCase& c, std::ostream* os) { *os << c.name; }

class DiscardStaged : public testing::TestWithParam<DiscardCase> {};

TEST_P(DiscardStaged, RemovesTheStagedFileAndTheDownloadsOnly) {
    const DiscardCase& c = GetParam();
    install();
    fake().add_file(L"C:\\Temp\\Tarvex\\readme.txt", "someone's");
    const std::string program = programs::make('n');
    if (c.what != Discard::Nothing && c.what != Discard::NoStagingFolder && c.what != Discard::Folder) {
        fake().add_file(kStaged, program);
    }
    if (c.what == Discard::Folder) fake().add_folder(kStaged);
    if (c.what == Discard::NoStagingFolder) {
        fake().entries.clear();
        fake().add_folder(L"C:\\Temp");
    }
    if (c.what == Discard::NoTemp) fake().temp_path_error = 203;
    if (c.what == Discard::HeldByUpdater) fake().hold_open(kStaged, GENERIC_READ | DELETE, FILE_SHARE_READ);
    if (c.what == Discard::ReadOnly) fake().file(kStaged)->read_only = true;
    if (c.leftovers != Leftovers::None) {
        fake().add_file(kPart, program.substr(0, program.size() / 2));
        fake().add_file(kRecord, "TVPART1\n");
    }
    if (c.leftovers == Leftovers::PartHeldByDownload) {
        fake().hold_open(kPart, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ);
    }
    if (c.leftovers == Leftovers::RecordReadOnly) fake().file(kRecord)->read_only = true;
    std::vector<std::wstring> after = everything();
    const auto removed = [&after](const std::wstring& path) {
        after.erase(std::find(after.begin(), after.end(), path));
    };
    if (c.what == Discard::Staged) removed(kStaged);
    if (c.leftovers == Leftovers::PartAndRecord) {
        removed(kPart);
        removed(kRecord);
    }
    if (c.leftovers == Leftovers::PartHeldByDownload) removed(kRecord);
    if (c.leftovers == Leftovers::RecordReadOnly) removed(kPart);

    const tarvex_update::Result result = tarvex_update::discard_staged();
    EXPECT_EQ(describe(std::to_string(static_cast<int>(result.step)).c_str(), result.error),
              describe(std::to_string(static_cast<int>(c.step)).c_str(), c.error));
    EXPECT_EQ(everything(), after);
    EXPECT_EQ(fake().our_open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, DiscardStaged, testing::ValuesIn(kDiscardCases),
                         [](const testing::TestParamInfo<DiscardCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The library's answers held against what the updater then does on the same
// machine: can_update() said "it can" and pending_update() said Retry only
// where the updater, run now, replaces tarvex.exe with the staged program.

struct AgreementCase {
    const char* name;
    std::wstring module = kProgram;  // the running main program; the updater works on kProgram
    Signing module_signing = Signing::Unsigned;  // when module is not kProgram
    bool installed = true;                       // kProgram exists
    Signing installed_signing = Signing::Unsigned;
    bool installed_read_only = false;
    bool installed_is_link = false;
    std::wstring temp = L"C:\\Temp\\";
    bool updater = true;  // updater.exe beside the program: without it nothing runs
    // can_update() is asked too where what blocks is the installation, not the staged program.
    bool ask_can_update = true;
};

const AgreementCase kAgreementCases[] = {
    {.name = "Plain"},
    {.name = "SignedPlain", .installed_signing = Signing::KeyA, .ask_can_update = false},
    // The updater leaves a read-only tarvex.exe, or a link to one elsewhere, as it is, every run.
    {.name = "InstalledReadOnly", .installed_read_only = true},
    {.name = "InstalledIsALink", .installed_is_link = true},
    // The main program runs under another name beside a signed tarvex.exe: the updater
    // judges by tarvex.exe, which refuses an unsigned successor.
    {.name = "RenamedUnsignedBesideSigned", .module = kFolder + L"\\tarvex-portable.exe",
     .installed_signing = Signing::KeyA, .ask_can_update = false},
    // A signed program under another name, and no tarvex.exe: the updater pins nothing and installs a
    // tarvex.exe beside it, which leaves the running program as old as it was.
    {.name = "RenamedSignedNoTarvexExe", .module = kFolder + L"\\Tarvex Beta.exe", .module_signing = Signing::KeyA,
     .installed = false},
    {.name = "RenamedBesideTarvexExe", .module = kFolder + L"\\myapp.exe"},
    {.name = "NoUpdater", .updater = false},
    // TEMP set to the installation's parent: the staging path is the installed program.
    {.name = "StagingPathIsTheInstalledProgram", .temp = L"C:\\Program Files\\", .ask_can_update = false},
};

void PrintTo(const AgreementCase& c, std::ostream* os) { *os << c.name; }

class Agreement : public testing::TestWithParam<AgreementCase> {};

TEST_P(Agreement, LibraryAnswersWhatTheUpdaterDoes) {
    const AgreementCase& c = GetParam();
    fake() = FakeWin32{};
    fake().crash_throws = false;
    fake().module_path = c.module;
    fake().temp_path = c.temp;
    fake().add_folder(L"C:\\Temp\\Tarvex");
    if (c.updater) fake().add_file(kFolder + L"\\updater.exe", programs::make('u'));
    if (c.module != kProgram) fake().add_file(c.module, signed_as('m', c.module_signing));
    if (c.installed) {
        FakeFile& installed = fake().add_file(kProgram, signed_as('o', c.installed_signing));
        installed.read_only = c.installed_read_only;
        installed.reparse_point = c.installed_is_link;
    }
    const std::wstring staged = c.temp + L"Tarvex\\tarvex.exe";
    const std::string candidate = signed_as('n', Signing::Unsigned);
    if (staged != kProgram) fake().add_file(staged, candidate);
    const std::string offered = *fake().data_of(staged);

    const tarvex_update::Readiness readiness = tarvex_update::can_update();
    const tarvex_update::PendingUpdate pending = tarvex_update::pending_update();

    // The main program has exited; the updater runs in the installation folder.
    fake().next_run();
    fake().current_directory = kFolder;
    if (c.updater) install_update();
    fake().release_all();
    const std::string* now = fake().data_of(kProgram);
    // Updated: the program that asked is the one now replaced by the staged one.
    const bool updated = c.module == kProgram && now && *now == offered && fake().data_of(staged) == nullptr;

    // No case here holds a passing cause: where the program is not updated now, it never will be.
    if (updated) {
        EXPECT_STREQ(pending_name(pending.state), "Retry") << "the updater replaced this program with it";
    } else {
        EXPECT_STRNE(pending_name(pending.state), "Retry") << "this program was not updated";
        EXPECT_STRNE(pending_name(pending.state), "None") << "this program was not updated";
    }
    if (c.ask_can_update) {
        EXPECT_EQ(readiness.blocker == Blocker::None, updated)
            << "can_update() blocker " << blocker_name(readiness.blocker) << ", and this program was "
            << (updated ? "updated" : "not updated");
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Agreement, testing::ValuesIn(kAgreementCases),
                         [](const testing::TestParamInfo<AgreementCase>& info) { return std::string(info.param.name); });

// With TEMP at the installation's parent, the staging path names the installed
// program: discarding "the staged program" must not take the installation with it.
TEST(DiscardStagedAgreement, NeverRemovesTheInstalledProgram) {
    fake() = FakeWin32{};
    fake().crash_throws = false;
    fake().module_path = kFolder + L"\\tarvex-portable.exe";
    fake().add_file(fake().module_path, programs::make('m')).running = true;
    fake().add_file(kFolder + L"\\updater.exe", programs::make('u'));
    fake().add_file(kProgram, programs::make('o'));
    fake().temp_path = L"C:\\Program Files\\";

    tarvex_update::discard_staged();
    EXPECT_TRUE(fake().exists(kProgram)) << "discard_staged() deleted the installed tarvex.exe";
}

}  // namespace
