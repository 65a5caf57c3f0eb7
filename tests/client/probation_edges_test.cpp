// Probation at its edges, the library's side.
#include <gtest/gtest.h>

#include <string>

#include "fake_win32.h"
#include "layout.h"
#include "programs.h"
#include "tarvex_update.h"
#include "update_record.h"

namespace {

using tarvex_shared::Ending;
using tarvex_shared::FileIdentity;
using tarvex_shared::RecordState;
using tarvex_shared::UpdateRecord;
using tarvex_update::Step;

const std::wstring kFolder = L"C:\\Program Files\\Tarvex";
const std::wstring kProgram = kFolder + L"\\tarvex.exe";
const std::wstring kRecord = kFolder + L"\\tarvex.exe.upd";
const std::wstring kPrevious = kFolder + L"\\tarvex.exe.old";

FileIdentity identity(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    EXPECT_NE(file, INVALID_HANDLE_VALUE);
    FileIdentity id{};
    EXPECT_TRUE(tarvex_shared::identity_of(file, id));
    CloseHandle(file);
    return id;
}

void put(const UpdateRecord& record) {
    unsigned char bytes[tarvex_shared::kRecordSize];
    tarvex_shared::encode_record(record, bytes);
    fake().add_file(kRecord, std::string(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// A roll-back is due (the program rejected itself, or the watcher saw it
// fail and recorded it) but has not happened yet (the release was still
// held when the updater came). The release runs again: confirm_update() must
// not answer success, and last_update() must not call it a first start,
// since the next updater run puts the previous program back.
TEST(ProbationEdgesLibrary, ConfirmWhileRollBackDueIsNotReportedAsSuccess) {
    for (Ending ending : {Ending::Rejected, Ending::ExitStatus}) {
        fake() = FakeWin32{};
        fake().full_paths_only = true;
        fake().crash_throws = false;
        fake().add_file(kProgram, programs::make('n'));
        fake().add_file(kPrevious, programs::make('o'));
        fake().add_folder(L"C:\\Temp\\Tarvex");
        put(UpdateRecord{RecordState::Updated, false, ending, ending == Ending::ExitStatus ? 0xC0000005u : 0u,
                         1, 2, identity(kProgram), identity(kPrevious)});
        const tarvex_update::Result result = tarvex_update::confirm_update();
        EXPECT_NE(result.step, Step::None) << "ending " << static_cast<int>(ending)
                                           << ": confirm_update() says success, the roll-back stays due";
        const tarvex_update::LastUpdate last = tarvex_update::last_update();
        EXPECT_FALSE(last.state == tarvex_update::LastUpdateState::Updated && !last.confirmed)
            << "ending " << static_cast<int>(ending) << ": last_update() says 'first start of a new release'";
    }
}

}  // namespace
