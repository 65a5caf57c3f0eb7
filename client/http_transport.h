// HTTP(S) GET over WinHTTP, loaded at run time from the system folder, with
// the user's proxy settings as the browser has them. One request at a time;
// each request is made in a session of its own, opened with its proxy.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

namespace tarvex_update {
namespace http {

enum class Failure : std::uint8_t {
    None,
    Url,      // not an absolute http(s) URL, or http:// where it is not allowed
    Network,  // winhttp.dll missing, no connection, TLS, a timeout (error: the Windows error)
};

struct Outcome {
    Failure failure = Failure::None;
    DWORD error = 0;
    explicit operator bool() const { return failure == Failure::None; }
};

class Connection {
public:
    Connection() = default;
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Sends GET `url` with `headers` ("Name: value\r\n" lines, or null) and
    // reads the response's status line and headers. Redirects are followed,
    // never from https:// to http://. A request before is closed first.
    Outcome get(const wchar_t* url, bool allow_http, const wchar_t* headers);
    // The status of the response, 0 before one.
    DWORD status() const { return status_; }
    // A response header (WINHTTP_QUERY_*) as text, NUL-terminated; false when absent or too long.
    bool header(DWORD query, wchar_t* into, DWORD capacity) const;
    // A date header (WINHTTP_QUERY_DATE, _LAST_MODIFIED) as a time; false when absent or unreadable.
    bool header_time(DWORD query, FILETIME& time) const;
    // Up to `size` bytes of the body; `got` 0 at its end.
    Outcome read(void* into, DWORD size, DWORD& got);

private:
    // A session of its own for each request, with the proxy the user's settings give for its URL.
    Outcome open_session(const wchar_t* url);
    void close_request();
    void* session_ = nullptr;
    void* connect_ = nullptr;
    void* request_ = nullptr;
    DWORD status_ = 0;
};

// The module that holds WinHTTP's error texts (12001-12186), when it is loaded.
HMODULE error_text_module();

}  // namespace http
}  // namespace tarvex_update
