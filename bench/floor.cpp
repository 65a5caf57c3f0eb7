// The least an updater can do, which the benchmark (bench/run.sh) holds the
// real one against. Built plain, it waits its second and starts tarvex.exe,
// as with nothing staged. Built with SWAP, it also installs the staged
// program the shortest way there is: one plain copy of the staged file into
// the installation folder under a temporary name, one rename over tarvex.exe.
// No checks, no backup, no flush, no error box: the updater's safety is what
// the difference between the two measures. Built with ROLLBACK, it keeps the
// previous program under another name as it swaps, waits for the new one to
// end, renames the previous one back (trying again while the crashed program's
// file is still held) and starts it: the least a roll-back of a release that
// crashed at start can do, whatever its exit status.
#include <windows.h>

extern "C" void floor_entry() {
    Sleep(1000);
#if defined(SWAP) || defined(ROLLBACK)
    // The staging path, found as the updater finds it.
    static const wchar_t suffix[] = L"Tarvex\\tarvex.exe";
    wchar_t staged[MAX_PATH + sizeof suffix / sizeof suffix[0]];
    DWORD length = GetTempPathW(MAX_PATH, staged);
    if (length > 0 && length < MAX_PATH) {
        for (unsigned i = 0; i < sizeof suffix / sizeof suffix[0]; ++i) staged[length + i] = suffix[i];
        if (CopyFileW(staged, L"tarvex.exe.new", FALSE)) {
#ifdef ROLLBACK
            MoveFileExW(L"tarvex.exe", L"tarvex.exe.old", MOVEFILE_REPLACE_EXISTING);
#endif
            MoveFileExW(L"tarvex.exe.new", L"tarvex.exe", MOVEFILE_REPLACE_EXISTING);
        }
    }
#endif
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process = {};
    CreateProcessA("tarvex.exe", NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
#ifdef ROLLBACK
    WaitForSingleObject(process.hProcess, INFINITE);
    // Just after a crash the program's file may still be held (a crash handler reading it, the
    // process not yet gone): the rename is tried again for up to two seconds.
    for (int attempt = 0; attempt < 400 && !MoveFileExW(L"tarvex.exe.old", L"tarvex.exe", MOVEFILE_REPLACE_EXISTING);
         ++attempt) {
        Sleep(5);
    }
    CreateProcessA("tarvex.exe", NULL, NULL, NULL, FALSE, 0, NULL, NULL, &startup, &process);
#endif
    ExitProcess(0);
}
