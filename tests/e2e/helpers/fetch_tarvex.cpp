// Stands in for tarvex.exe finding and fetching its next release through the
// client library, as the main program does.
// Usage: tarvex.exe FEED_URL REPORT_FILE [--http] [--check-only] [--cancel-at BYTES] [--install]
// It asks check_for_update(FEED_URL) and, when a release is available (and
// not --check-only), download_update() of it, whose progress callback cancels
// once BYTES have arrived (--cancel-at); with --install, once it is staged,
// start_updater() and exit, as the main program does. It writes REPORT_FILE,
// UTF-8, one answer a line:
//   check OFFER FAILURE ERROR FEED_FAULT FEED_KEY FEED_LINE VERSION SIZE
//   download OUTCOME STEP ERROR RESUMED_AT PROGRESS_CALLS LAST_RECEIVED FIRST_RECEIVED
//   message-check TEXT
//   message-download TEXT
//   start_updater STEP ERROR      (with --install, after a download that staged)
// (the enums of tarvex_update.h by number) and exits 0; 2 on bad arguments, 5 when it cannot write.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "tarvex_update.h"

namespace {

struct Progress {
    unsigned long long cancel_at = 0;  // 0: never
    unsigned long long calls = 0, first = 0, last = 0;
};

bool on_progress(void* context, std::uint64_t received, std::uint64_t) {
    Progress& p = *static_cast<Progress*>(context);
    if (p.calls++ == 0) p.first = received;
    p.last = received;
    return !(p.cancel_at != 0 && received >= p.cancel_at);
}

std::string utf8(const wchar_t* text) {
    char bytes[2048];
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, bytes, sizeof bytes, NULL, NULL);
    return n > 0 ? std::string(bytes, n - 1) : std::string();
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 2;
    const wchar_t* feed = argv[1];
    const wchar_t* report_path = argv[2];
    bool allow_http = false, check_only = false, install = false;
    Progress progress;
    for (int i = 3; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--http") == 0) {
            allow_http = true;
        } else if (std::wcscmp(argv[i], L"--install") == 0) {
            install = true;
        } else if (std::wcscmp(argv[i], L"--check-only") == 0) {
            check_only = true;
        } else if (std::wcscmp(argv[i], L"--cancel-at") == 0 && i + 1 < argc) {
            progress.cancel_at = std::wcstoull(argv[++i], nullptr, 10);
        } else {
            return 2;
        }
    }

    std::string report;
    char line[512];
    const tarvex_update::UpdateCheck check = tarvex_update::check_for_update(feed, allow_http);
    std::snprintf(line, sizeof line, "check %d %d %lu %d %d %lu %llu %llu\n", static_cast<int>(check.offer),
                  static_cast<int>(check.failure), static_cast<unsigned long>(check.error),
                  static_cast<int>(check.feed.fault), static_cast<int>(check.feed.key),
                  static_cast<unsigned long>(check.feed.line), static_cast<unsigned long long>(check.release.version),
                  static_cast<unsigned long long>(check.release.size));
    report += line;
    report += "message-check " + utf8(tarvex_update::message(check).c_str()) + "\n";
    if (check.offer == tarvex_update::Offer::Available && !check_only) {
        const tarvex_update::Download d =
            tarvex_update::download_update(check.release, on_progress, &progress, allow_http);
        std::snprintf(line, sizeof line, "download %d %d %lu %llu %llu %llu %llu\n", static_cast<int>(d.outcome),
                      static_cast<int>(d.step), static_cast<unsigned long>(d.error),
                      static_cast<unsigned long long>(d.resumed_at), progress.calls, progress.last, progress.first);
        report += line;
        report += "message-download " + utf8(tarvex_update::message(d).c_str()) + "\n";
        if (d && install) {
            const tarvex_update::Result started = tarvex_update::start_updater();
            std::snprintf(line, sizeof line, "start_updater %d %lu\n", static_cast<int>(started.step),
                          static_cast<unsigned long>(started.error));
            report += line;
        }
    }
    HANDLE file = CreateFileW(report_path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 5;
    DWORD written = 0;
    const bool ok = WriteFile(file, report.data(), static_cast<DWORD>(report.size()), &written, NULL) &&
                    written == report.size();
    CloseHandle(file);
    return ok ? 0 : 5;
}
