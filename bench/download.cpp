// Times one download of a release, in one of two ways, and writes the
// milliseconds taken to REPORT_FILE:
//   bench_download library FEED_FILE REPORT_FILE  download_update of the release the feed in
//                                                 FEED_FILE names (read with parse_feed): the library's
//                                                 whole way (resume, digest, rules, flush, rename)
//   bench_download plain URL FILE REPORT_FILE     a plain WinHTTP loop: GET, read, write to FILE
// Both over http:// from the benchmark's loopback server. The library's line
// also gives the time until its progress callback saw the last byte arrive
// (the transfer, before the checks), its answer and where it resumed:
// "ms M transfer_ms T outcome O resumed R".
#include <windows.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>
#include <vector>

#include "tarvex_update.h"

namespace {

double now_ms() {
    LARGE_INTEGER count, frequency;
    QueryPerformanceCounter(&count);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(count.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// What a program without the library would write: the response body into a file, 64 KiB at a time.
bool plain_download(const wchar_t* url, const wchar_t* path) {
    wchar_t host[256];
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.dwUrlPathLength = static_cast<DWORD>(-1);
    if (!WinHttpCrackUrl(url, 0, 0, &parts)) return false;
    HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, 0);
    HINTERNET connect = session ? WinHttpConnect(session, host, parts.nPort, 0) : NULL;
    HINTERNET request = connect ? WinHttpOpenRequest(connect, L"GET", parts.lpszUrlPath, NULL, WINHTTP_NO_REFERER,
                                                     WINHTTP_DEFAULT_ACCEPT_TYPES, 0)
                                : NULL;
    bool ok = request && WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
              WinHttpReceiveResponse(request, NULL);
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    ok = ok && file != INVALID_HANDLE_VALUE;
    std::vector<unsigned char> buffer(64 * 1024);
    while (ok) {
        DWORD got = 0, written = 0;
        ok = WinHttpReadData(request, buffer.data(), static_cast<DWORD>(buffer.size()), &got);
        if (!ok || got == 0) break;
        ok = WriteFile(file, buffer.data(), got, &written, NULL) && written == got;
    }
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    if (request) WinHttpCloseHandle(request);
    if (connect) WinHttpCloseHandle(connect);
    if (session) WinHttpCloseHandle(session);
    return ok;
}

struct Transfer {
    double start = 0, done = 0;
};

bool on_progress(void* context, std::uint64_t received, std::uint64_t total) {
    Transfer& t = *static_cast<Transfer*>(context);
    if (received == total && t.done == 0) t.done = now_ms();
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    char line[256];
    const wchar_t* report = nullptr;
    if (argc == 4 && std::wcscmp(argv[1], L"library") == 0) {
        report = argv[3];
        HANDLE feed = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        if (feed == INVALID_HANDLE_VALUE) return 3;
        char text[tarvex_update::kMaxFeedSize];
        DWORD size = 0;
        const BOOL read = ReadFile(feed, text, sizeof text, &size, NULL);
        CloseHandle(feed);
        static tarvex_update::Release release;
        if (!read || !tarvex_update::parse_feed(text, size, true, release)) return 3;
        Transfer transfer;
        transfer.start = now_ms();
        const tarvex_update::Download d = tarvex_update::download_update(release, on_progress, &transfer, true);
        std::snprintf(line, sizeof line, "ms %.1f transfer_ms %.1f outcome %d resumed %llu\n", now_ms() - transfer.start,
                      transfer.done - transfer.start, static_cast<int>(d.outcome),
                      static_cast<unsigned long long>(d.resumed_at));
    } else if (argc == 5 && std::wcscmp(argv[1], L"plain") == 0) {
        report = argv[4];
        const double start = now_ms();
        if (!plain_download(argv[2], argv[3])) return 3;
        std::snprintf(line, sizeof line, "ms %.1f\n", now_ms() - start);
    } else {
        return 2;
    }
    FILE* out = _wfopen(report, L"w");
    if (!out) return 4;
    std::fputs(line, out);
    std::fclose(out);
    return 0;
}
