// Starts the updater the way the main program would, with a chosen temporary
// directory (TMP and TEMP), current directory and arguments, waits for it and
// writes its start time, the time it saw the last one end and its exit
// status to REPORT_FILE.
// Usage: launcher [--times N] REPORT_FILE TEMP_DIR CURRENT_DIR UPDATER [ARG...]
// With --times N it starts N updaters at once, as a main program started twice
// would, and reports each one's exit status ("exit", "exit_2", ...).
//
// Everything goes through the wide API: Wine hands a program its command line
// in Unicode, so a temporary directory with characters outside the ANSI code
// page (a user name in Japanese, say) reaches the updater as it is.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>
#include <vector>

static unsigned long long now_ms() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    return ((static_cast<unsigned long long>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000;
}

int wmain(int argc, wchar_t** argv) {
    int first = 1;
    int times = 1;
    if (argc > 2 && std::wcscmp(argv[1], L"--times") == 0) {
        times = _wtoi(argv[2]);
        first = 3;
    }
    if (argc - first < 4 || times < 1 || times > MAXIMUM_WAIT_OBJECTS) return 2;
    const wchar_t* report_path = argv[first];
    const wchar_t* temp_dir = argv[first + 1];
    const wchar_t* current_dir = argv[first + 2];
    const wchar_t* updater = argv[first + 3];

    SetEnvironmentVariableW(L"TMP", temp_dir);
    SetEnvironmentVariableW(L"TEMP", temp_dir);
    SetEnvironmentVariableW(L"TARVEX_E2E_MARK", L"inherited");

    std::wstring command_line = std::wstring(L"\"") + updater + L"\"";
    for (int i = first + 4; i < argc; ++i) command_line += std::wstring(L" ") + argv[i];

    std::vector<HANDLE> processes;
    const unsigned long long started = now_ms();
    for (int i = 0; i < times; ++i) {
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        std::wstring writable = command_line;  // CreateProcessW may write to it
        if (!CreateProcessW(updater, &writable[0], NULL, NULL, FALSE, 0, NULL, current_dir, &startup, &process)) {
            return 3;
        }
        CloseHandle(process.hThread);
        processes.push_back(process.hProcess);
    }
    WaitForMultipleObjects(static_cast<DWORD>(processes.size()), processes.data(), TRUE, INFINITE);
    const unsigned long long ended = now_ms();

    FILE* report = _wfopen(report_path, L"w");
    if (!report) return 4;
    std::fprintf(report, "start_ms %llu\nend_ms %llu\n", started, ended);
    for (size_t i = 0; i < processes.size(); ++i) {
        DWORD exit_code = 0;
        GetExitCodeProcess(processes[i], &exit_code);
        if (i == 0) {
            std::fprintf(report, "exit %lu\n", static_cast<unsigned long>(exit_code));
        } else {
            std::fprintf(report, "exit_%u %lu\n", static_cast<unsigned>(i + 1), static_cast<unsigned long>(exit_code));
        }
    }
    std::fclose(report);
    return 0;
}
