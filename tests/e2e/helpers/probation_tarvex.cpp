// A release of tarvex.exe for the probation scenarios, built with the client
// library. First thing, it appends one line to probation.log beside itself:
//
//   start LABEL MS PID STATE FROM TO CONFIRMED REJECTED STATUS ERROR ARGS
//
// (tab-separated: its label, the start time in ms of Windows' system clock,
// what last_update() answered: the state's name, the versions as a.b.c.d, the
// flags as 0/1, the exit status in hex, the error in decimal; then its
// arguments). Then it does what it was built for (PROBATION_ENDING): exit 0,
// die of an access violation, throw a C++ exception nobody catches, call a
// function of a DLL that is not shipped (it never gets as far as logging),
// reject_update() or confirm_update() and exit 0 (a "did" line tells how the
// call went), or keep running well past its probation (these two log an
// "end" line as they exit).
// Started with the argument "next" it only logs and exits 0: the program that
// runs after the update, asked what became of it. With "reject" it logs,
// calls reject_update() and exits 0: a release that finds it cannot run on a
// later start, after the updater stopped watching.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "tarvex_update.h"

#ifndef PROBATION_LABEL
#error PROBATION_LABEL must name the stand-in
#endif

#define ENDING_EXIT 0
#define ENDING_ACCESS_VIOLATION 1
#define ENDING_THROW 2
#define ENDING_MISSING_DLL 3
#define ENDING_REJECT 4
#define ENDING_CONFIRM 5
#define ENDING_STAY 6

#if PROBATION_ENDING == ENDING_MISSING_DLL
// Exported by probation_absent.dll, which is built and linked but never installed.
extern "C" __declspec(dllimport) int probation_absent_function();
#endif

namespace {

unsigned long long now_ms() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
}

// One write to a handle opened for appending only: the programs of a run may log at the same moment.
void append(const char* line, int length) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(NULL, path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    while (n > 0 && path[n - 1] != '\\') --n;
    lstrcpynA(path + n, "probation.log", MAX_PATH - n);
    for (int attempt = 0; attempt < 100 && length > 0; ++attempt) {
        HANDLE log = CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
        if (log == INVALID_HANDLE_VALUE) {
            Sleep(10);
            continue;
        }
        DWORD written = 0;
        WriteFile(log, line, static_cast<DWORD>(length), &written, NULL);
        CloseHandle(log);
        return;
    }
}

const char* state_name(tarvex_update::LastUpdateState state) {
    switch (state) {
    case tarvex_update::LastUpdateState::None: return "None";
    case tarvex_update::LastUpdateState::Updated: return "Updated";
    case tarvex_update::LastUpdateState::RolledBack: return "RolledBack";
    case tarvex_update::LastUpdateState::Unknown: return "Unknown";
    case tarvex_update::LastUpdateState::RollBackDue: return "RollBackDue";
    }
    return "?";
}

void version_text(std::uint64_t version, char (&text)[32]) {
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(version >> 48 & 0xffff),
                  static_cast<unsigned>(version >> 32 & 0xffff), static_cast<unsigned>(version >> 16 & 0xffff),
                  static_cast<unsigned>(version & 0xffff));
}

void log_start(unsigned long long started, int argc, char** argv) {
    const tarvex_update::LastUpdate last = tarvex_update::last_update();
    char from[32], to[32];
    version_text(last.from_version, from);
    version_text(last.to_version, to);
    char line[1024];
    int length = std::snprintf(line, sizeof line, "start\t%s\t%llu\t%lu\t%s\t%s\t%s\t%d\t%d\t%08lx\t%lu\t",
                               PROBATION_LABEL, started, static_cast<unsigned long>(GetCurrentProcessId()),
                               state_name(last.state), from, to, last.confirmed ? 1 : 0, last.rejected ? 1 : 0,
                               static_cast<unsigned long>(last.exit_status), static_cast<unsigned long>(last.error));
    for (int i = 1; i < argc && length < static_cast<int>(sizeof line) - 2; ++i) {
        length += std::snprintf(line + length, sizeof line - length, i > 1 ? " %s" : "%s", argv[i]);
    }
    if (length > static_cast<int>(sizeof line) - 2) length = static_cast<int>(sizeof line) - 2;
    line[length++] = '\n';
    append(line, length);
}

#if PROBATION_ENDING == ENDING_CONFIRM || PROBATION_ENDING == ENDING_STAY
// The moment it is about to exit, for telling whether the updater waited for that.
void log_end() {
    char line[128];
    const int length = std::snprintf(line, sizeof line, "end\t%s\t%llu\n", PROBATION_LABEL, now_ms());
    append(line, length);
}
#endif

void log_call(const char* call, const tarvex_update::Result& result) {
    char line[256];
    const int length = std::snprintf(line, sizeof line, "did\t%s\t%llu\t%s\t%d\t%lu\n", PROBATION_LABEL, now_ms(),
                                     call, static_cast<int>(result.step), static_cast<unsigned long>(result.error));
    append(line, length);
}

}  // namespace

int main(int argc, char** argv) {
    log_start(now_ms(), argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "next") == 0) return 0;
    if (argc == 2 && std::strcmp(argv[1], "reject") == 0) {
        log_call("reject_update", tarvex_update::reject_update());
        return 0;
    }
#if PROBATION_ENDING == ENDING_ACCESS_VIOLATION
    // An address the compiler cannot see is null, so the store is made and faults.
    static volatile std::uintptr_t nowhere = 0;
    *reinterpret_cast<volatile int*>(nowhere) = 1;
#elif PROBATION_ENDING == ENDING_THROW
    throw std::runtime_error("the user's data is in a format this release cannot read");
#elif PROBATION_ENDING == ENDING_MISSING_DLL
    return probation_absent_function();
#elif PROBATION_ENDING == ENDING_REJECT
    log_call("reject_update", tarvex_update::reject_update());
#elif PROBATION_ENDING == ENDING_CONFIRM
    log_call("confirm_update", tarvex_update::confirm_update());
    // Still running a while after confirming: the watching updater must end on the word, not on the exit.
    Sleep(1500);
    log_end();
#elif PROBATION_ENDING == ENDING_STAY
    Sleep(PROBATION_STAY_MS);
    log_end();
#endif
    return 0;
}
