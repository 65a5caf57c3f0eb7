// A program of the user that keeps trying to put its own bytes into the copy
// the updater makes in the installation folder: while the file exists it
// opens it for writing and overwrites its start, deletes it, and renames it
// away, each as any program may, sharing everything. It never creates the
// file itself.
// Usage: rewrite_copy FILE READY_FILE RELEASE_FILE REPORT_FILE
// Creates READY_FILE once it runs, tries until RELEASE_FILE exists, then
// writes to REPORT_FILE how often it found FILE and how often each try got through.
#include <windows.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const char* target = argv[1];
    HANDLE ready = CreateFileA(argv[2], GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    CloseHandle(ready);
    char moved[MAX_PATH + 8];
    std::snprintf(moved, sizeof moved, "%s.moved", target);
    static const char kForeign[] = "MZ not the program that was checked";
    const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    unsigned long seen = 0, written = 0, deleted = 0, renamed = 0;
    // Two minutes at most, should the release never come.
    const DWORD began = GetTickCount();
    while (GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES && GetTickCount() - began < 120000) {
        if (GetFileAttributesA(target) == INVALID_FILE_ATTRIBUTES) continue;
        ++seen;
        HANDLE file = CreateFileA(target, GENERIC_WRITE, kShareAll, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD done = 0;
            if (WriteFile(file, kForeign, sizeof kForeign, &done, NULL) && done > 0) ++written;
            CloseHandle(file);
        }
        if (DeleteFileA(target)) ++deleted;
        if (MoveFileA(target, moved)) ++renamed;
    }
    FILE* report = std::fopen(argv[4], "w");
    if (!report) return 3;
    std::fprintf(report, "seen %lu\nwritten %lu\ndeleted %lu\nrenamed %lu\n", seen, written, deleted, renamed);
    std::fclose(report);
    return 0;
}
