// A main program's self-update in brief: "app --update PATH" stages the
// program at PATH and starts updater.exe from its own folder, then exits;
// every start says what became of the last update and confirms it.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "tarvex_update.h"

int main(int argc, char** argv) {
    // Started up and working: a release on probation says so, which ends its probation.
    const tarvex_update::LastUpdate last = tarvex_update::last_update();
    if (last.state != tarvex_update::LastUpdateState::None) {
        std::fwprintf(stderr, L"%ls\n", tarvex_update::message(last).c_str());
    }
    // A failure to confirm is told, not fatal: the program still works.
    if (const tarvex_update::Result confirmed = tarvex_update::confirm_update(); !confirmed) {
        std::fwprintf(stderr, L"%ls\n", tarvex_update::message(confirmed).c_str());
    }
    if (argc != 3 || std::strcmp(argv[1], "--update") != 0) return 0;
    wchar_t path[MAX_PATH];
    if (MultiByteToWideChar(CP_ACP, 0, argv[2], -1, path, MAX_PATH) == 0) return 2;
    tarvex_update::Result result = tarvex_update::stage_file(path);
    if (result) result = tarvex_update::start_updater();
    if (!result) {
        std::fwprintf(stderr, L"%ls\n", tarvex_update::message(result).c_str());
        return 1;
    }
    return 0;
}
