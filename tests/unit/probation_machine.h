// The machine the probation tests run on: the updater against the fake, with
// started programs that act on a simulated clock, and the library's side
// (confirm_update(), reject_update()) modelled as the library does it: under
// the probation mutex, the record stored, the event set.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "fake_win32.h"
#include "layout.h"
#include "programs.h"
#include "update_installer.h"
#include "update_record.h"

namespace probation_machine {

using namespace tarvex_shared;
using namespace win_error;

inline const std::string kInstalled = "tarvex.exe";
inline const std::string kPrevious = "tarvex.exe.old";
inline const std::string kRecord = "tarvex.exe.upd";
inline const std::string kStaging = "C:\\Temp\\Tarvex\\tarvex.exe";

constexpr std::uint64_t v(unsigned major) { return static_cast<std::uint64_t>(major) << 48; }

// A version resource (none for a publisher who gives none), and the opt-in as
// the CMake helper writes it (an RCDATA of digits).
inline std::vector<programs::Resource> resources(std::optional<unsigned> major, std::optional<std::string> opt_in) {
    std::vector<programs::Resource> r;
    if (major) r.push_back({programs::kRtVersion, "", 1, 0x409, programs::version_info(v(*major))});
    if (opt_in) r.push_back({programs::kRtRcdata, "TARVEX_UPDATE_PROBATION", 0, 0x409, *opt_in});
    return r;
}

// The programs: version 1 installed, 2 and 3 released later, on probation of
// 30 seconds unless said otherwise; two releases without a version resource.
inline const std::string kV1 = programs::make('1', 3 * 65536 + 11, resources(1, std::nullopt));
inline const std::string kV2 = programs::make('2', 2 * 65536 + 22, resources(2, std::string("30")));
inline const std::string kV3 = programs::make('3', 2 * 65536 + 33, resources(3, std::string("30")));
inline const std::string kBare2 = programs::make('b', 2 * 65536 + 44, resources(std::nullopt, std::string("30")));
inline const std::string kBare3 = programs::make('c', 2 * 65536 + 55, resources(std::nullopt, std::string("30")));
inline const std::string kPlanted = programs::make('p', 4096, resources(1, std::nullopt));

inline std::string name_of(const std::string* data) {
    if (!data) return "none";
    if (*data == kV1) return "v1";
    if (*data == kV2) return "v2";
    if (*data == kV3) return "v3";
    if (*data == kBare2) return "bare2";
    if (*data == kBare3) return "bare3";
    if (*data == kPlanted) return "planted";
    return "other (" + std::to_string(data->size()) + " bytes)";
}

inline std::string name_of(const std::string& data) { return name_of(&data); }

// --- The library's side, as the program's own process does it ---

// Set when reject_update() found no watcher and started an updater.
inline bool updater_requested = false;

inline bool identity_now(const wchar_t* name, FileIdentity& identity) {
    HANDLE file = CreateFileW(name, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool known = identity_of(file, identity);
    CloseHandle(file);
    return known;
}

// The record, if it speaks of the tarvex.exe there now.
inline bool current_record(UpdateRecord& record) {
    DWORD error;
    FileIdentity own;
    return load_record(layout::kUpdateRecordWide, record, error) == RecordRead::Found &&
           identity_now(layout::kInstalledWide, own) && same_file(own, record.installed);
}

inline void signal_watcher(const UpdateRecord& record, bool start_updater_if_none) {
    char name[kProbationEventNameSize];
    probation_event_name(record.kept, name);
    HANDLE event = OpenEventA(EVENT_MODIFY_STATE, FALSE, name);
    if (event) {
        EXPECT_TRUE(SetEvent(event));
        CloseHandle(event);
    } else if (start_updater_if_none) {
        updater_requested = true;
    }
}

inline void library_confirm() {
    HANDLE mutex = CreateMutexA(NULL, FALSE, layout::kProbationMutex);
    ASSERT_NE(mutex, nullptr);
    WaitForSingleObject(mutex, 10000);
    UpdateRecord record;
    const bool current = current_record(record);
    if (current && record.state == RecordState::Updated && !record.confirmed && record.ending == Ending::None) {
        record.confirmed = true;
        EXPECT_EQ(store_record(layout::kUpdateRecordWide, layout::kUpdateRecordTempWide, record), 0u);
        signal_watcher(record, false);
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
    FileIdentity old;
    if (current && record.state == RecordState::Updated && record.confirmed &&
        identity_now(layout::kPreviousWide, old) && same_file(old, record.kept)) {
        DeleteFileW(layout::kPreviousWide);
    }
}

inline void library_reject() {
    HANDLE mutex = CreateMutexA(NULL, FALSE, layout::kProbationMutex);
    ASSERT_NE(mutex, nullptr);
    WaitForSingleObject(mutex, 10000);
    UpdateRecord record;
    if (current_record(record) && record.state == RecordState::Updated && !record.confirmed &&
        record.ending != Ending::ExitStatus) {
        record.ending = Ending::Rejected;
        EXPECT_EQ(store_record(layout::kUpdateRecordWide, layout::kUpdateRecordTempWide, record), 0u);
        signal_watcher(record, true);
    }
    ReleaseMutex(mutex);
    CloseHandle(mutex);
}

// Runs `act` as another program of the machine: its calls are its own.
inline void as_program(const std::function<void()>& act) {
    ++fake().other_program;
    act();
    --fake().other_program;
}

// --- Scripts of the started programs ---

inline FakeProgram exits(std::uint64_t after, DWORD status) {
    FakeProgram p;
    p.exits_after = after;
    p.status = status;
    return p;
}

inline FakeProgram runs() { return FakeProgram{}; }

inline FakeProgram acts(std::uint64_t at, std::function<void()> act, std::optional<std::uint64_t> exit_at = {},
                        DWORD status = 0) {
    FakeProgram p;
    p.acts_after = at;
    p.act = std::move(act);
    p.exits_after = exit_at;
    p.status = status;
    return p;
}

// --- The machine ---

struct Machine {
    std::vector<std::string> starts;  // every program started, over all runs, in order
    int boxes = 0;
    int runs = 0;
    std::map<std::string, FakeProgram> scripts;  // by program; another program exits 0 after 500 ms
    std::vector<FakeCall> last_calls;            // the calls of the last run
    std::vector<FakeStart> last_started;         // the programs the last run started

    void set_up(bool posix) {
        FakeWin32& f = fake();
        f = FakeWin32{};
        f.next_run();
        updater_requested = false;
        f.add_volume(L"C:\\Temp\\");
        f.add_folder(L"C:\\Temp\\Tarvex");
        f.volume(f.current_directory).posix_delete = posix;
        f.add_file(kInstalled, kV1);
        f.program = [this](const FakeStart& s) {
            auto it = scripts.find(name_of(s.data));
            return it != scripts.end() ? it->second : exits(500, 0);
        };
    }

    void stage(const std::string& program) { fake().add_file(kStaging, program); }

    // One run of the updater, as started by the main program.
    void run() {
        fake().next_run();
        ++runs;
        EXPECT_EQ(install_update(), 0);
        collect();
        fake().kill();  // the updater's process ends: its handles close, its event goes
    }

    void collect() {
        for (const FakeStart& s : fake().started) starts.push_back(name_of(s.data));
        for (const FakeCall& c : fake().calls) boxes += c.name == "MessageBoxA";
        last_calls = fake().calls;
        last_started = fake().started;
        fake().started.clear();
        fake().calls.clear();
    }

    // `program` staged and installed on probation, where it fails to start
    // (ends with `status` at once); the programs go on after the run.
    void install_failing(const std::string& program, DWORD status) {
        scripts[name_of(program)] = exits(300, status);
        scripts["v1"] = exits(100, 0);
        stage(program);
        run();
        settle();
    }

    // The programs go on after the updater; an updater reject_update() started runs then.
    void settle() {
        fake().finish_programs();
        if (updater_requested) {
            updater_requested = false;
            run();
            fake().finish_programs();
        }
    }
};

}  // namespace probation_machine
