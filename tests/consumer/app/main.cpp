// A main program's self-update in brief: "app --update PATH" stages the
// program at PATH and starts updater.exe from its own folder, then exits.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "tarvex_update.h"

int main(int argc, char** argv) {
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
