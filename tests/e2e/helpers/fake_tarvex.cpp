// Stands in for tarvex.exe: appends one line per start to tarvex-starts.log
// beside itself, or to the file TARVEX_E2E_LOG names (an installation folder
// may be read-only or full), with its version, start time, current directory,
// an inherited environment marker and its command line, so a test can tell
// which program the updater started, when, and how.
// "fake_tarvex stay RELEASE_FILE" keeps it running until that file exists.
//
// Built with TARVEX_SELF_UPDATE it also plays the main program's half of an
// update, as Tarvex does with the client library: started as
// "tarvex.exe --update DOWNLOADED_PATH" it logs its start, stages that file,
// starts updater.exe from its own folder and exits 0; when a call fails it
// says which step on stderr and exits 3 (staging) or 4 (starting the updater).
// Started as "tarvex.exe --state REPORT_FILE" it logs its start, asks the
// library whether it can update (can_update), whether an update still waits
// (pending_update) and whether another copy runs (other_instances), writes
// the answers to REPORT_FILE as "can_update BLOCKER ERROR", "pending_update
// STATE ERROR BLOCKER" and "other_instances STATE ERROR" (the enums' numbers,
// the error in decimal), then each answer's message() as "message CALL TEXT"
// in UTF-8, and exits 0 (5 when it cannot write them).
#include <windows.h>

#include <cstdio>
#include <cstring>

#ifdef TARVEX_SELF_UPDATE
#include <shellapi.h>

#include "tarvex_update.h"
#endif

#ifndef TARVEX_VERSION
#error TARVEX_VERSION must name the version
#endif

static unsigned long long now_ms() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
}

int main(int argc, char** argv) {
    const unsigned long long started = now_ms();
    char log_path[MAX_PATH];
    const DWORD named = GetEnvironmentVariableA("TARVEX_E2E_LOG", log_path, MAX_PATH);
    if (named == 0 || named >= MAX_PATH) {
        DWORD n = GetModuleFileNameA(NULL, log_path, MAX_PATH);
        while (n > 0 && log_path[n - 1] != '\\') --n;
        lstrcpynA(log_path + n, "tarvex-starts.log", MAX_PATH - n);
    }

    char cwd[MAX_PATH] = "";
    GetCurrentDirectoryA(MAX_PATH, cwd);
    char mark[64] = "";
    GetEnvironmentVariableA("TARVEX_E2E_MARK", mark, sizeof mark);

    // One write to a handle opened for appending only, so two copies started at
    // the same instant (two updaters at once) each add their whole line.
    char line[1024];
    const int length = std::snprintf(line, sizeof line, "%s\t%llu\t%s\t%s\t%s\n", TARVEX_VERSION, started, cwd,
                                     mark, GetCommandLineA());
    for (int attempt = 0; attempt < 100 && length > 0; ++attempt) {
        HANDLE log = CreateFileA(log_path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
        if (log == INVALID_HANDLE_VALUE) {
            Sleep(10);
            continue;
        }
        DWORD written = 0;
        WriteFile(log, line, static_cast<DWORD>(length < static_cast<int>(sizeof line) ? length : sizeof line - 1),
                  &written, NULL);
        CloseHandle(log);
        break;
    }
    if (argc == 3 && std::strcmp(argv[1], "stay") == 0) {
        for (int i = 0; i < 1200 && GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++i) Sleep(50);
    }
#ifdef TARVEX_SELF_UPDATE
    if (argc == 3 && std::strcmp(argv[1], "--state") == 0) {
        const tarvex_update::Readiness readiness = tarvex_update::can_update();
        const tarvex_update::PendingUpdate pending = tarvex_update::pending_update();
        const tarvex_update::OtherInstances others = tarvex_update::other_instances();
        char answers[8192];
        int size = std::snprintf(answers, sizeof answers,
                                 "can_update %d %lu\npending_update %d %lu %d\nother_instances %d %lu\n",
                                 static_cast<int>(readiness.blocker), static_cast<unsigned long>(readiness.error),
                                 static_cast<int>(pending.state), static_cast<unsigned long>(pending.error),
                                 static_cast<int>(pending.blocker), static_cast<int>(others.state),
                                 static_cast<unsigned long>(others.error));
        const struct {
            const char* call;
            tarvex_update::Message text;
        } messages[] = {{"can_update", tarvex_update::message(readiness)},
                        {"pending_update", tarvex_update::message(pending)},
                        {"other_instances", tarvex_update::message(others)}};
        for (const auto& m : messages) {
            size += std::snprintf(answers + size, sizeof answers - size, "message %s ", m.call);
            size += WideCharToMultiByte(CP_UTF8, 0, m.text.c_str(), -1, answers + size,
                                        static_cast<int>(sizeof answers) - size, NULL, NULL) - 1;
            answers[size++] = '\n';
        }
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        if (!wide || count != 3) return 2;
        HANDLE report = CreateFileW(wide[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
        LocalFree(wide);
        DWORD written = 0;
        const bool ok = report != INVALID_HANDLE_VALUE && WriteFile(report, answers, static_cast<DWORD>(size), &written, NULL) &&
                        written == static_cast<DWORD>(size);
        if (report != INVALID_HANDLE_VALUE) CloseHandle(report);
        return ok ? 0 : 5;
    }
    if (argc == 3 && std::strcmp(argv[1], "--update") == 0) {
        // The path as typed, in Unicode: a download folder need not be in the ANSI code page.
        int count = 0;
        wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
        if (!wide || count != 3) return 2;
        tarvex_update::Result result = tarvex_update::stage_file(wide[2]);
        LocalFree(wide);
        if (!result) {
            std::fprintf(stderr, "stage_file failed at step %d, error %lu\n", static_cast<int>(result.step),
                         static_cast<unsigned long>(result.error));
            return 3;
        }
        result = tarvex_update::start_updater();
        if (!result) {
            std::fprintf(stderr, "start_updater failed at step %d, error %lu\n", static_cast<int>(result.step),
                         static_cast<unsigned long>(result.error));
            return 4;
        }
    }
#endif
    return 0;
}
