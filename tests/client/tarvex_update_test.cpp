#include "tarvex_update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fake_win32.h"

namespace {

using tarvex_update::Result;
using tarvex_update::Step;

const char kOld[] = "MZ old tarvex.exe, staged earlier";
const std::vector<std::string> kChunks = {"MZ new tar", "vex.exe, written ", "as it downloads"};
const std::string kNew = kChunks[0] + kChunks[1] + kChunks[2];

// Left behind by a staging that failed or was killed, or by the caller; any
// other value in the last error after a call came from a failing call.
constexpr DWORD kStaleError = ERROR_FILE_EXISTS;

const char* step_name(Step step) {
    switch (step) {
        case Step::None: return "None";
        case Step::TempPath: return "TempPath";
        case Step::Folder: return "Folder";
        case Step::Create: return "Create";
        case Step::SourceOpen: return "SourceOpen";
        case Step::SourceRead: return "SourceRead";
        case Step::Write: return "Write";
        case Step::Flush: return "Flush";
        case Step::Close: return "Close";
        case Step::Rename: return "Rename";
        case Step::NotStarted: return "NotStarted";
        case Step::ModulePath: return "ModulePath";
        case Step::NotInstalledProgram: return "NotInstalledProgram";
        case Step::Start: return "Start";
        case Step::Discard: return "Discard";
        case Step::Record: return "Record";
        case Step::RollBackDue: return "RollBackDue";
        case Step::NotOnProbation: return "NotOnProbation";
    }
    return "?";
}

std::string describe(const Result& r) { return std::string(step_name(r.step)) + "/" + std::to_string(r.error); }
std::string describe(Step step, DWORD error) { return std::string(step_name(step)) + "/" + std::to_string(error); }

std::wstring temp_path_of(std::size_t length) { return L"C:\\Temp" + std::wstring(length - 8, L'x') + L"\\"; }

std::vector<std::string> call_names() {
    std::vector<std::string> names;
    for (const FakeCall& call : fake().calls) names.push_back(call.name);
    return names;
}

std::vector<const FakeCall*> calls_named(const std::string& name) {
    std::vector<const FakeCall*> found;
    for (const FakeCall& call : fake().calls)
        if (call.name == name) found.push_back(&call);
    return found;
}

std::vector<std::wstring> names(std::initializer_list<const wchar_t*> list) {
    std::vector<std::wstring> v(list.begin(), list.end());
    std::sort(v.begin(), v.end());
    return v;
}

std::string content_at(const std::wstring& path) {
    const std::string* data = fake().data_of(path);
    return data ? *data : "<none>";
}

// A fresh machine. The library has no current directory of its own to rely
// on, and a process killed at a call runs nothing after it.
void reset_machine() {
    fake() = FakeWin32{};
    fake().full_paths_only = true;
    fake().crash_throws = false;
}

// Nothing may be created, renamed or deleted in the folder.
void lock(const std::wstring& folder) {
    fake().folder(folder).can_create = false;
    fake().folder(folder).can_delete = false;
}

void limit_free_space(std::uint64_t bytes) {
    if (bytes != UINT64_MAX) fake().set_free_space(L"C:\\", bytes);
}

Result stage_in_chunks(const std::vector<std::string>& chunks) {
    tarvex_update::Stager stager;
    Result result = stager.begin();
    for (const std::string& chunk : chunks)
        if (result) result = stager.write(chunk.data(), chunk.size());
    if (result) result = stager.commit();
    return result;
}

// ---------------------------------------------------------------------------
// Staging from memory: what is at the staging path afterwards, and what else.

enum class Folder { Exists, Missing, IsAFile, TempMissing };
enum class Hold { None, Updater, ReadOnly };

struct StageCase {
    const char* name;
    // The machine before.
    bool previous = true;  // a staged file from an earlier staging
    Folder folder = Folder::Exists;
    bool temp_locked = false;    // nothing may be created in the temporary directory
    bool folder_locked = false;  // ... nor in its Tarvex folder
    Hold hold = Hold::None;
    std::uint64_t disk_free = UINT64_MAX;
    DWORD flush_error = 0;
    std::size_t temp_length = 8;  // "C:\Temp\", longer ones padded
    const wchar_t* temp = nullptr;  // instead of a padded one
    DWORD temp_path_error = 0;
    // The outcome.
    Step step = Step::None;
    DWORD error = 0;
};

const StageCase kStageCases[] = {
    {.name = "NothingStagedBefore", .previous = false},
    {.name = "ReplacesTheStagedFile"},
    {.name = "CreatesTheMissingFolder", .previous = false, .folder = Folder::Missing},
    {.name = "FolderIsAFile", .previous = false, .folder = Folder::IsAFile, .step = Step::Folder,
     .error = ERROR_ALREADY_EXISTS},
    {.name = "TemporaryDirectoryMissing", .previous = false, .folder = Folder::TempMissing, .step = Step::Folder,
     .error = ERROR_PATH_NOT_FOUND},
    {.name = "TemporaryDirectoryNotWritable", .previous = false, .folder = Folder::Missing, .temp_locked = true,
     .step = Step::Folder, .error = ERROR_ACCESS_DENIED},
    {.name = "FolderNotWritable", .folder_locked = true, .step = Step::Create, .error = ERROR_ACCESS_DENIED},

    // A full disk wherever the data runs out: before the first byte, inside
    // and at the end of a chunk, one byte short of the whole.
    {.name = "DiskFullAtOnce", .disk_free = 0, .step = Step::Write, .error = ERROR_DISK_FULL},
    {.name = "DiskFullAfterOneByte", .disk_free = 1, .step = Step::Write, .error = ERROR_DISK_FULL},
    {.name = "DiskFullInsideFirstChunk", .disk_free = 7, .step = Step::Write, .error = ERROR_DISK_FULL},
    {.name = "DiskFullAtEndOfFirstChunk", .disk_free = 10, .step = Step::Write, .error = ERROR_DISK_FULL},
    {.name = "DiskFullInsideSecondChunk", .disk_free = 20, .step = Step::Write, .error = ERROR_DISK_FULL},
    {.name = "DiskFullOneByteShort", .disk_free = 41, .step = Step::Write, .error = ERROR_DISK_FULL},
    {.name = "DiskFullNothingStagedBefore", .previous = false, .disk_free = 20, .step = Step::Write,
     .error = ERROR_DISK_FULL},
    {.name = "DiskJustLargeEnough", .disk_free = 42},

    {.name = "FlushFails", .flush_error = ERROR_WRITE_FAULT, .step = Step::Flush, .error = ERROR_WRITE_FAULT},
    // The updater holds the staged file open while it installs it.
    {.name = "UpdaterReadingStagedFile", .hold = Hold::Updater, .step = Step::Rename,
     .error = ERROR_SHARING_VIOLATION},
    {.name = "StagedFileReadOnly", .hold = Hold::ReadOnly, .step = Step::Rename, .error = ERROR_ACCESS_DENIED},

    // The updater accepts temporary directories up to 242 characters.
    {.name = "TempPath241FolderMissing", .previous = false, .folder = Folder::Missing, .temp_length = 241},
    {.name = "TempPath242", .temp_length = 242},
    // CreateDirectoryW stops short of MAX_PATH: an existing folder must not depend on it.
    {.name = "TempPath242FolderMissing", .previous = false, .folder = Folder::Missing, .temp_length = 242,
     .step = Step::Folder,
     .error = ERROR_FILENAME_EXCED_RANGE},
    {.name = "TempPath243", .temp_length = 243, .step = Step::TempPath, .error = ERROR_FILENAME_EXCED_RANGE},
    {.name = "TempPath260", .temp_length = 260, .step = Step::TempPath, .error = ERROR_FILENAME_EXCED_RANGE},
    {.name = "TempPathBeyondBuffer", .temp_length = 400, .step = Step::TempPath,
     .error = ERROR_FILENAME_EXCED_RANGE},
    {.name = "NoTempPath", .temp_path_error = 203, .step = Step::TempPath, .error = 203},
    {.name = "TempPathNotAscii", .previous = false, .folder = Folder::Missing,
     .temp = L"C:\\Users\u7530\u4e2d\u00e9\\AppData\\Local\\Temp\\"},
};

void PrintTo(const StageCase& c, std::ostream* os) { *os << c.name; }

class StageFromMemory : public testing::TestWithParam<StageCase> {
protected:
    void SetUp() override {
        const StageCase& c = GetParam();
        reset_machine();
        fake().temp_path = c.temp ? c.temp : temp_path_of(c.temp_length);
        fake().temp_path_error = c.temp_path_error;
        folder_ = fake().temp_path + L"Tarvex";
        staged_ = folder_ + L"\\tarvex.exe";

        if (c.folder != Folder::TempMissing) fake().add_folder(fake().temp_path);
        if (c.folder == Folder::Exists) fake().add_folder(folder_);
        if (c.folder == Folder::IsAFile) fake().add_file(folder_, "not a folder");
        if (c.previous) fake().add_file(staged_, kOld);
        if (c.hold == Hold::Updater) fake().hold_open(staged_, GENERIC_READ | DELETE, FILE_SHARE_READ);
        if (c.hold == Hold::ReadOnly) fake().file(staged_)->read_only = true;
        if (c.temp_locked) lock(fake().temp_path);
        if (c.folder_locked) lock(folder_);
        limit_free_space(c.disk_free);
        if (c.flush_error) fake().fail = {{"FlushFileBuffers", 1, c.flush_error, ""}};
        fake().last_error = kStaleError;
    }

    std::wstring folder_;
    std::wstring staged_;
};

TEST_P(StageFromMemory, LeavesWholeFileOrPrevious) {
    const StageCase& c = GetParam();
    const Result result = stage_in_chunks(kChunks);
    EXPECT_EQ(describe(result), describe(c.step, c.error));
    EXPECT_EQ(static_cast<bool>(result), c.step == Step::None);

    // At the staging path: the whole new program, or what was there before.
    const bool ok = c.step == Step::None;
    EXPECT_EQ(content_at(staged_), ok ? kNew : (c.previous ? kOld : "<none>"));
    // And nothing else in the folder: no temporary file stays behind.
    if (c.folder != Folder::IsAFile && c.folder != Folder::TempMissing && c.step != Step::TempPath) {
        const bool staged_there = ok || c.previous;
        EXPECT_EQ(fake().names_in(folder_), staged_there ? names({L"tarvex.exe"}) : names({}));
    }
    if (c.folder == Folder::IsAFile) {
        EXPECT_EQ(content_at(folder_), "not a folder");
    }
    EXPECT_EQ(fake().our_open_handles(), 0u);

    // A temporary directory the updater would not look in gets no file calls.
    if (c.step == Step::TempPath) {
        EXPECT_EQ(call_names(), std::vector<std::string>{"GetTempPathW"});
    }
    if (c.step == Step::TempPath || c.step == Step::Folder) {
        EXPECT_TRUE(calls_named("CreateFileW").empty());
    }

    // The temporary file: created anew, shared with nobody, in the same folder.
    const auto creates = calls_named("CreateFileW");
    for (const FakeCall* create : creates) {
        EXPECT_EQ(create->args[0].rfind(narrow(folder_) + "\\", 0), 0u) << create->args[0];
        EXPECT_EQ(create->args[2], "0") << "share mode";
        EXPECT_EQ(create->args[4], std::to_string(CREATE_NEW));
    }

    // One rename, written through, of the file that was written and flushed.
    const auto renames = calls_named("MoveFileExW");
    if (c.step == Step::None || c.step == Step::Rename) {
        ASSERT_EQ(renames.size(), 1u);
        ASSERT_FALSE(creates.empty());
        EXPECT_EQ(renames[0]->args,
                  (std::vector<std::string>{creates.back()->args[0], narrow(staged_),
                                            std::to_string(MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)}));
        // Flushed, then closed, then renamed; a failed rename removes the file.
        std::vector<std::string> tail = {"FlushFileBuffers", "CloseHandle", "MoveFileExW"};
        if (c.step == Step::Rename) tail.push_back("DeleteFileW");
        const std::vector<std::string> all = call_names();
        ASSERT_GE(all.size(), tail.size());
        EXPECT_EQ(std::vector<std::string>(all.end() - static_cast<std::ptrdiff_t>(tail.size()), all.end()), tail);
        if (c.step == Step::Rename) {
            EXPECT_EQ(fake().calls.back().args[0], creates.back()->args[0]);
        }
    } else {
        EXPECT_TRUE(renames.empty());
    }
    if (ok) {
        // Power lost right after: the staged file keeps its whole content.
        fake().power_cut();
        EXPECT_EQ(content_at(staged_), kNew);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StageFromMemory, testing::ValuesIn(kStageCases),
                         [](const testing::TestParamInfo<StageCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The staging object over its life: calls out of order, failures that stick,
// and what it removes when dropped.

enum class Act { Begin, Write, Commit, Abort, Drop };

struct Op {
    Act act;
    const char* data = nullptr;  // for Write
    Step expect = Step::None;
    bool silent = false;  // makes no Win32 call at all
};

struct UseCase {
    const char* name;
    std::uint64_t disk_free = UINT64_MAX;
    std::vector<Op> ops;
    const char* staged_after;  // the staged file afterwards (kOld was there before)
};

const UseCase kUseCases[] = {
    {.name = "WriteAndCommitBeforeBegin",
     .ops = {{Act::Write, "x", Step::NotStarted, true}, {Act::Commit, nullptr, Step::NotStarted, true}},
     .staged_after = kOld},
    {.name = "CommitTwice",
     .ops = {{Act::Begin}, {Act::Write, "first"}, {Act::Commit}, {Act::Commit, nullptr, Step::NotStarted, true},
             {Act::Write, "x", Step::NotStarted, true}},
     .staged_after = "first"},
    {.name = "FailureSticksUntilBegin",
     .disk_free = 8,
     .ops = {{Act::Begin}, {Act::Write, "12345"}, {Act::Write, "67890", Step::Write},
             {Act::Write, "x", Step::Write, true}, {Act::Commit, nullptr, Step::Write, true},
             {Act::Begin}, {Act::Write, "short"}, {Act::Commit}},
     .staged_after = "short"},
    {.name = "DroppedWithoutCommit", .ops = {{Act::Begin}, {Act::Write, "half a progr"}, {Act::Drop}},
     .staged_after = kOld},
    {.name = "Aborted",
     .ops = {{Act::Begin}, {Act::Write, "half"}, {Act::Abort}, {Act::Commit, nullptr, Step::NotStarted, true}},
     .staged_after = kOld},
    {.name = "BeginAgainDiscardsTheFirst",
     .ops = {{Act::Begin}, {Act::Write, "first attempt"}, {Act::Begin}, {Act::Write, "second"}, {Act::Commit}},
     .staged_after = "second"},
    {.name = "EmptyProgram", .ops = {{Act::Begin}, {Act::Commit}}, .staged_after = ""},
};

void PrintTo(const UseCase& c, std::ostream* os) { *os << c.name; }

class StagerUse : public testing::TestWithParam<UseCase> {};

TEST_P(StagerUse, Sequence) {
    const UseCase& c = GetParam();
    reset_machine();
    fake().add_folder(L"C:\\Temp");
    fake().add_folder(L"C:\\Temp\\Tarvex");
    fake().add_file(L"C:\\Temp\\Tarvex\\tarvex.exe", kOld);
    limit_free_space(c.disk_free);

    auto stager = std::make_unique<tarvex_update::Stager>();
    for (std::size_t i = 0; i < c.ops.size(); ++i) {
        const Op& op = c.ops[i];
        SCOPED_TRACE("operation " + std::to_string(i));
        const std::size_t calls_before = fake().calls.size();
        Result result;
        switch (op.act) {
            case Act::Begin: result = stager->begin(); break;
            case Act::Write: result = stager->write(op.data, std::char_traits<char>::length(op.data)); break;
            case Act::Commit: result = stager->commit(); break;
            case Act::Abort: stager->abort(); break;
            case Act::Drop: stager.reset(); break;
        }
        EXPECT_EQ(result.step, op.expect) << describe(result);
        if (op.silent) {
            EXPECT_EQ(fake().calls.size(), calls_before) << "made Win32 calls";
        }
        if (!stager) break;
    }
    stager.reset();
    EXPECT_EQ(content_at(L"C:\\Temp\\Tarvex\\tarvex.exe"), c.staged_after);
    EXPECT_EQ(fake().names_in(L"C:\\Temp\\Tarvex"), names({L"tarvex.exe"}));
    EXPECT_EQ(fake().our_open_handles(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagerUse, testing::ValuesIn(kUseCases),
                         [](const testing::TestParamInfo<UseCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// What other stagings leave in the folder.

class StagingFolder : public testing::Test {
protected:
    void SetUp() override {
        reset_machine();
        fake().add_folder(L"C:\\Temp");
        fake().add_folder(kFolder);
        fake().add_file(kStaged, kOld);
    }
    static constexpr const wchar_t* kFolder = L"C:\\Temp\\Tarvex";
    static constexpr const wchar_t* kStaged = L"C:\\Temp\\Tarvex\\tarvex.exe";
};

// A staging killed before it could clean up leaves its temporary file; the
// next staging removes it. One still being written by another staging (open,
// shared with nobody) stays, as does anything that is not a temporary file.
TEST_F(StagingFolder, NextStagingRemovesLeftovers) {
    fake().add_file(L"C:\\Temp\\Tarvex\\tv0a1b.tmp", "killed half");
    fake().add_file(L"C:\\Temp\\Tarvex\\TV00FF.TMP", "killed");
    fake().add_file(L"C:\\Temp\\Tarvex\\tv7777.tmp", "being written");
    fake().hold_open(L"C:\\Temp\\Tarvex\\tv7777.tmp", GENERIC_WRITE, 0);
    fake().add_file(L"C:\\Temp\\Tarvex\\tv12.tmp", "someone's");
    fake().add_file(L"C:\\Temp\\Tarvex\\tvzzzz.tmp", "someone's");
    fake().add_file(L"C:\\Temp\\Tarvex\\readme.txt", "someone's");
    fake().add_folder(L"C:\\Temp\\Tarvex\\tv0000.tmp");

    EXPECT_EQ(describe(stage_in_chunks(kChunks)), "None/0");
    EXPECT_EQ(content_at(kStaged), kNew);
    EXPECT_EQ(fake().names_in(kFolder),
              names({L"readme.txt", L"tarvex.exe", L"tv0000.tmp", L"tv12.tmp", L"tv7777.tmp", L"tvzzzz.tmp"}));
    EXPECT_EQ(content_at(L"C:\\Temp\\Tarvex\\tv7777.tmp"), "being written");
    EXPECT_EQ(fake().our_open_handles(), 0u);
}

// TEMP set to the installation's parent folder, in another case: the staging
// path would be the installed program itself, which staging must not replace.
TEST_F(StagingFolder, NeverStagesOverTheInstalledProgram) {
    fake().module_path = L"C:\\TEMP\\TARVEX\\tarvex-portable.exe";
    EXPECT_EQ(describe(stage_in_chunks(kChunks)), describe(Step::TempPath, ERROR_BAD_PATHNAME));
    EXPECT_EQ(content_at(kStaged), kOld);
    EXPECT_EQ(fake().names_in(kFolder), names({L"tarvex.exe"}));
    EXPECT_EQ(fake().our_open_handles(), 0u);
}

// Another Tarvex creates the folder between the look and the creation.
TEST_F(StagingFolder, FolderCreatedMeanwhile) {
    reset_machine();
    fake().add_folder(L"C:\\Temp");
    fake().on_call = [](const FakeCall& call) {
        if (call.name == "CreateDirectoryW") fake().add_folder(kFolder);
    };
    EXPECT_EQ(describe(stage_in_chunks(kChunks)), "None/0");
    EXPECT_EQ(content_at(kStaged), kNew);
    EXPECT_EQ(calls_named("CreateDirectoryW").size(), 1u);
}

// A virus scanner opens the new file the moment it is closed, without delete
// sharing: neither the rename nor the removal can go through. The failure
// names the rename; the temporary file goes with the next staging.
TEST_F(StagingFolder, ScannerHoldsTheTemporaryFile) {
    HANDLE scanner = nullptr;
    fake().on_call = [&scanner](const FakeCall& call) {
        if (call.name == "MoveFileExW" && !scanner) {
            scanner = fake().hold_open(std::wstring(call.args[0].begin(), call.args[0].end()), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE);
        }
    };
    fake().last_error = kStaleError;
    EXPECT_EQ(describe(stage_in_chunks(kChunks)), describe(Step::Rename, ERROR_SHARING_VIOLATION));
    EXPECT_EQ(content_at(kStaged), kOld);
    EXPECT_EQ(fake().names_in(kFolder).size(), 2u);

    fake().release(scanner);  // the scan is over
    EXPECT_EQ(describe(stage_in_chunks({"MZ next"})), "None/0");
    EXPECT_EQ(content_at(kStaged), "MZ next");
    EXPECT_EQ(fake().names_in(kFolder), names({L"tarvex.exe"}));
}

// Names other stagings are writing are passed over, and when there is no free
// one left the staging gives up with a clear error instead of trying forever.
TEST_F(StagingFolder, TakenNamesArePassedOverThenGivenUp) {
    std::vector<std::wstring> taken;
    std::optional<Result> last;
    for (int run = 0; run < 1000; ++run) {
        fake().calls.clear();
        Result result = stage_in_chunks(kChunks);
        if (!result) {
            last = result;
            break;
        }
        const auto creates = calls_named("CreateFileW");
        ASSERT_FALSE(creates.empty());
        // Keep the name it used busy, as another staging writing it would.
        std::wstring used(creates.back()->args[0].begin(), creates.back()->args[0].end());
        ASSERT_EQ(std::find(taken.begin(), taken.end(), used), taken.end()) << "used a taken name";
        fake().add_file(used, "being written");
        fake().hold_open(used, GENERIC_WRITE, 0);
        taken.push_back(used);
    }
    ASSERT_TRUE(last.has_value()) << "never gave up";
    EXPECT_EQ(describe(*last), describe(Step::Create, ERROR_FILE_EXISTS));
    EXPECT_GE(taken.size(), 2u) << "gave up at the first taken name";
    EXPECT_EQ(content_at(kStaged), kNew);  // from the runs that succeeded
    for (const std::wstring& name : taken) EXPECT_EQ(content_at(name), "being written");
}

// ---------------------------------------------------------------------------
// Killed, or the power lost, at every call in turn.

enum class Source { Memory, File };
enum class Stop { Kill, PowerCut };

struct StopCase {
    Source source;
    Stop stop;
    bool previous;
};

std::string stop_case_name(const testing::TestParamInfo<StopCase>& info) {
    return std::string(info.param.source == Source::Memory ? "Memory" : "File") +
           (info.param.stop == Stop::Kill ? "Killed" : "PowerCut") +
           (info.param.previous ? "OverStaged" : "NothingStaged");
}

class StoppedAtEveryCall : public testing::TestWithParam<StopCase> {};

const wchar_t kDownload[] = L"C:\\Users\\ana\\Downloads\\tarvex-2.0.exe";

TEST_P(StoppedAtEveryCall, StagingPathHoldsAWholeFile) {
    const StopCase& c = GetParam();
    const std::wstring staged = L"C:\\Temp\\Tarvex\\tarvex.exe";
    // Larger than the copy buffer, so stage_file reads and writes several times.
    std::string big(80000, 'n');
    big.replace(0, 2, "MZ");
    const std::string fresh = c.source == Source::Memory ? kNew : big;

    bool completed = false;
    for (long stop_at = 0; !completed && stop_at < 200; ++stop_at) {
        SCOPED_TRACE("stopped at call " + std::to_string(stop_at));
        reset_machine();
        fake().add_folder(L"C:\\Temp");
        fake().add_folder(L"C:\\Users\\ana\\Downloads");
        fake().add_file(kDownload, big);
        if (c.previous) {  // else the Tarvex folder is missing too: its creation is a step
            fake().add_folder(L"C:\\Temp\\Tarvex");
            fake().add_file(staged, kOld);
        }
        fake().crash_at = static_cast<int>(stop_at) + 1;

        const Result result = c.source == Source::Memory ? stage_in_chunks(kChunks) : tarvex_update::stage_file(kDownload);
        completed = !fake().dead;
        if (completed) {
            EXPECT_TRUE(result) << describe(result);
            EXPECT_EQ(content_at(staged), fresh);
            EXPECT_GE(stop_at, 8) << "too few calls for a whole staging";
        }
        // The rename took effect unless the process died just before it.
        const auto moves = calls_named("MoveFileExW");
        const bool renamed = !moves.empty() && !(fake().dead && moves.back() == &fake().calls.back());
        if (c.stop == Stop::Kill) fake().kill();
        else fake().power_cut();

        // Never a part: the new program once renamed, before that the previous one (or none).
        EXPECT_EQ(content_at(staged), renamed ? fresh : (c.previous ? kOld : "<none>"));
        EXPECT_EQ(content_at(kDownload), big);

        // Whatever the stop left behind, the next staging removes.
        fake().crash_at = 0;
        fake().dead = false;
        EXPECT_EQ(describe(stage_in_chunks({"MZ next"})), "None/0");
        EXPECT_EQ(content_at(staged), "MZ next");
        EXPECT_EQ(fake().names_in(L"C:\\Temp\\Tarvex"), names({L"tarvex.exe"}));
        EXPECT_EQ(fake().our_open_handles(), 0u);
    }
    EXPECT_TRUE(completed) << "the staging never ran to its end";
}

INSTANTIATE_TEST_SUITE_P(Cases, StoppedAtEveryCall,
                         testing::Values(StopCase{Source::Memory, Stop::Kill, true},
                                         StopCase{Source::Memory, Stop::Kill, false},
                                         StopCase{Source::Memory, Stop::PowerCut, true},
                                         StopCase{Source::Memory, Stop::PowerCut, false},
                                         StopCase{Source::File, Stop::Kill, true},
                                         StopCase{Source::File, Stop::PowerCut, true}),
                         stop_case_name);

// ---------------------------------------------------------------------------
// Staging a copy of a downloaded file.

enum class Origin { Download, Missing, StillBeingWritten, TheStagedFile, NotAscii };

struct FileCase {
    const char* name;
    Origin origin = Origin::Download;
    std::size_t size = 80000;
    std::size_t read_fails_at = SIZE_MAX;
    std::uint64_t disk_free = UINT64_MAX;
    Step step = Step::None;
    DWORD error = 0;
};

const FileCase kFileCases[] = {
    {.name = "CopiesTheWholeFile"},
    {.name = "EmptyFile", .size = 0},
    {.name = "ExactlyOneBuffer", .size = 32 * 1024},
    {.name = "SourceMissing", .origin = Origin::Missing, .step = Step::SourceOpen, .error = ERROR_FILE_NOT_FOUND},
    {.name = "SourceStillOpenForWriting", .origin = Origin::StillBeingWritten, .step = Step::SourceOpen,
     .error = ERROR_SHARING_VIOLATION},
    {.name = "ReadFailsHalfway", .read_fails_at = 40000, .step = Step::SourceRead, .error = ERROR_READ_FAULT},
    {.name = "DiskFullHalfway", .disk_free = 50000, .step = Step::Write, .error = ERROR_DISK_FULL},
    // Staging the staged file again is a copy of itself, closed before the rename.
    {.name = "SourceIsTheStagedFile", .origin = Origin::TheStagedFile},
    {.name = "SourcePathNotAscii", .origin = Origin::NotAscii},
};

void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class StageFile : public testing::TestWithParam<FileCase> {};

TEST_P(StageFile, CopiesOrLeavesPrevious) {
    const FileCase& c = GetParam();
    const std::wstring folder = L"C:\\Temp\\Tarvex";
    const std::wstring staged = folder + L"\\tarvex.exe";
    std::string program(c.size, 'p');
    for (std::size_t i = 0; i < program.size(); ++i) program[i] = static_cast<char>('a' + i * 7 % 26);

    reset_machine();
    fake().add_folder(L"C:\\Temp");
    fake().add_folder(L"C:\\Users\\ana\\Downloads");
    fake().add_folder(L"C:\\Users\\ana\\\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9");
    std::wstring source = kDownload;
    if (c.origin == Origin::NotAscii) source = L"C:\\Users\\ana\\\u30c0\u30a6\u30f3\u30ed\u30fc\u30c9\\tarvex.exe";
    std::string previous = kOld;
    fake().add_folder(folder);
    if (c.origin == Origin::TheStagedFile) {
        source = staged;
        previous = program;
    } else if (c.origin != Origin::Missing) {
        fake().add_file(source, program);
    }
    fake().add_file(staged, previous);
    if (c.origin == Origin::StillBeingWritten) fake().hold_open(source, GENERIC_WRITE, 0);
    if (c.read_fails_at != SIZE_MAX) fake().file(source)->bad_from = c.read_fails_at;
    limit_free_space(c.disk_free);
    fake().last_error = kStaleError;

    const Result result = tarvex_update::stage_file(source.c_str());
    EXPECT_EQ(describe(result), describe(c.step, c.error));
    EXPECT_EQ(content_at(staged), c.step == Step::None ? program : previous);
    EXPECT_EQ(fake().names_in(folder), names({L"tarvex.exe"}));
    if (c.origin != Origin::Missing && c.origin != Origin::TheStagedFile) {
        EXPECT_EQ(content_at(source), program);
    }
    EXPECT_EQ(fake().our_open_handles(), 0u);
    // The source is opened for reading only, and before anything is created.
    const auto opens = calls_named("CreateFileW");
    ASSERT_FALSE(opens.empty());
    EXPECT_EQ(opens[0]->args[0], narrow(source));
    EXPECT_EQ(opens[0]->args[1], std::to_string(GENERIC_READ));
    EXPECT_EQ(opens[0]->args[4], std::to_string(OPEN_EXISTING));
    if (c.step == Step::SourceOpen) {
        EXPECT_EQ(call_names(), std::vector<std::string>{"CreateFileW"});
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, StageFile, testing::ValuesIn(kFileCases),
                         [](const testing::TestParamInfo<FileCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Starting the updater.

struct StartCase {
    const char* name;
    std::wstring module = L"C:\\Program Files\\Tarvex\\tarvex.exe";
    DWORD module_error = 0;
    bool xp_truncation = false;
    bool updater_present = true;
    DWORD start_error = 0;
    Step step = Step::None;
    DWORD error = 0;
    std::wstring folder = L"C:\\Program Files\\Tarvex";  // the updater's folder and current directory
};

// A program path of `length` characters, in folders of a name padded to fit.
std::wstring long_module_path(std::size_t length) {
    return L"C:\\" + std::wstring(length - 3 - 11, L'd') + L"\\tarvex.exe";
}

const StartCase kStartCases[] = {
    {.name = "Installed"},
    {.name = "DriveRoot", .module = L"D:\\tarvex.exe", .folder = L"D:\\"},
    {.name = "NetworkShare", .module = L"\\\\server\\apps\\Tarvex\\tarvex.exe", .folder = L"\\\\server\\apps\\Tarvex"},
    {.name = "NameInCapitals", .module = L"C:\\Tools\\TARVEX.EXE", .folder = L"C:\\Tools"},
    // The updater would install a tarvex.exe beside it and leave this program old: not started.
    {.name = "ProgramRenamed", .module = L"C:\\Tools\\Tarvex Beta.EXE", .step = Step::NotInstalledProgram,
     .error = ERROR_NOT_SUPPORTED, .folder = L"C:\\Tools"},
    {.name = "ProgramNamedLikeItButLonger", .module = L"C:\\Tools\\tarvex.exe.exe",
     .step = Step::NotInstalledProgram, .error = ERROR_NOT_SUPPORTED, .folder = L"C:\\Tools"},
    {.name = "FolderNotAscii", .module = L"C:\\Users\\\u7530\u4e2d\\Tarvex\\tarvex.exe",
     .folder = L"C:\\Users\\\u7530\u4e2d\\Tarvex"},
    // updater.exe's name is a character longer than tarvex.exe's.
    {.name = "UpdaterPathJustFits", .module = long_module_path(258), .folder = long_module_path(258).substr(0, 247)},
    {.name = "UpdaterPathTooLong", .module = long_module_path(259), .step = Step::ModulePath,
     .error = ERROR_FILENAME_EXCED_RANGE, .folder = long_module_path(259).substr(0, 248)},
    {.name = "ModulePathFillsBuffer", .module = long_module_path(260), .step = Step::ModulePath,
     .error = ERROR_INSUFFICIENT_BUFFER, .folder = long_module_path(260).substr(0, 249)},
    {.name = "ModulePathTruncated", .module = long_module_path(300), .step = Step::ModulePath,
     .error = ERROR_INSUFFICIENT_BUFFER, .folder = long_module_path(300).substr(0, 289)},
    {.name = "ModulePathTruncatedAsOnXP", .module = long_module_path(300), .xp_truncation = true,
     .step = Step::ModulePath, .error = ERROR_INSUFFICIENT_BUFFER, .folder = long_module_path(300).substr(0, 289)},
    {.name = "NoModulePath", .module_error = 8, .step = Step::ModulePath, .error = 8},
    {.name = "UpdaterMissing", .updater_present = false, .step = Step::Start, .error = ERROR_FILE_NOT_FOUND},
    {.name = "StartRefused", .start_error = ERROR_ACCESS_DENIED, .step = Step::Start, .error = ERROR_ACCESS_DENIED},
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.name; }

class StartUpdater : public testing::TestWithParam<StartCase> {};

TEST_P(StartUpdater, FromOwnFolder) {
    const StartCase& c = GetParam();
    reset_machine();
    fake().module_path = c.module;
    if (c.module_error) fake().fail.push_back({"GetModuleFileNameW", 1, c.module_error, ""});
    fake().xp_truncation = c.xp_truncation;
    if (c.start_error) fake().fail.push_back({"CreateProcessW", 1, c.start_error, ""});
    fake().add_folder(c.folder);
    const std::wstring updater = c.folder + (c.folder.back() == L'\\' ? L"" : L"\\") + L"updater.exe";
    if (c.updater_present) fake().add_file(updater, "MZ updater");
    // A truncation check that reads the last error would trip over this one.
    fake().last_error = ERROR_INSUFFICIENT_BUFFER;
    if (c.step != Step::None) fake().last_error = kStaleError;

    const Result result = tarvex_update::start_updater();
    EXPECT_EQ(describe(result), describe(c.step, c.error));
    EXPECT_EQ(fake().our_open_handles(), 0u) << "process or thread handle left open";

    const auto module_calls = calls_named("GetModuleFileNameW");
    ASSERT_EQ(module_calls.size(), 1u);
    EXPECT_EQ(module_calls[0]->args, (std::vector<std::string>{"NULL", "PTR", std::to_string(MAX_PATH)}));

    const auto starts = calls_named("CreateProcessW");
    if (c.step == Step::ModulePath || c.step == Step::NotInstalledProgram) {
        EXPECT_TRUE(starts.empty());
        return;
    }
    ASSERT_EQ(starts.size(), 1u);
    const std::string quoted = "\"" + narrow(updater) + "\"";
    // Full path as the program, quoted on the command line, no security
    // attributes, no inherited handles, no console, this environment, its folder.
    EXPECT_EQ(starts[0]->args,
              (std::vector<std::string>{narrow(updater), quoted, "NULL", "NULL", "0",
                                        std::to_string(CREATE_NO_WINDOW), "NULL", narrow(c.folder), "PTR", "PTR"}));
    if (c.step != Step::None) {
        EXPECT_TRUE(fake().started.empty());
        return;
    }
    ASSERT_EQ(fake().started.size(), 1u);
    ASSERT_EQ(fake().startup_info.size(), sizeof(STARTUPINFOW));
    DWORD cb;
    std::memcpy(&cb, fake().startup_info.data(), sizeof cb);
    EXPECT_EQ(cb, sizeof(STARTUPINFOW));
    EXPECT_EQ(std::vector<unsigned char>(fake().startup_info.begin() + sizeof cb, fake().startup_info.end()),
              std::vector<unsigned char>(sizeof(STARTUPINFOW) - sizeof cb, 0));
    EXPECT_EQ(fake().process_info, std::vector<unsigned char>(sizeof(PROCESS_INFORMATION), 0));
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpdater, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& info) { return std::string(info.param.name); });

}  // namespace
