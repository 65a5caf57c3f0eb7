/*
 * Performs HTTP GETs through winhttp.dll, loaded at run time from the system folder with all
 * thirteen of its functions resolved once per process. A Connection owns a session, connect and
 * request handle: get closes any earlier request, checks the URL's scheme, derives the request
 * path, opens a session whose proxy follows the user's browser settings, connects, sends, waits
 * for the response and records its status. Afterwards header, header_time and read act on that
 * same request until the next get, close_request or the destructor. Each failure comes back as an
 * Outcome with a Failure kind and a nonzero Windows error.
 */
#include "http_transport.h"

#include <winhttp.h>

#include "system_library.h"
#include "tarvex_update.h"

namespace tarvex_update {
namespace http {

namespace {

using tarvex_shared::load_system_library;
using tarvex_shared::system_function;

// Long enough for a server that is slow, not for one that stalls.
constexpr int kTimeoutMs = 30 * 1000;

// WinHTTP's functions, looked up in winhttp.dll from the system folder: the library imports kernel32.dll alone.
struct Api {
    HMODULE module = NULL;
    decltype(&WinHttpOpen) open = nullptr;
    decltype(&WinHttpCloseHandle) close = nullptr;
    decltype(&WinHttpSetTimeouts) set_timeouts = nullptr;
    decltype(&WinHttpCrackUrl) crack_url = nullptr;
    decltype(&WinHttpConnect) connect = nullptr;
    decltype(&WinHttpOpenRequest) open_request = nullptr;
    decltype(&WinHttpSetOption) set_option = nullptr;
    decltype(&WinHttpSendRequest) send = nullptr;
    decltype(&WinHttpReceiveResponse) receive = nullptr;
    decltype(&WinHttpQueryHeaders) query_headers = nullptr;
    decltype(&WinHttpReadData) read = nullptr;
    decltype(&WinHttpGetIEProxyConfigForCurrentUser) ie_proxy = nullptr;
    decltype(&WinHttpGetProxyForUrl) proxy_for_url = nullptr;

    // True only when the DLL loads and every one of the thirteen functions resolves; otherwise the
    // last error is left for load_once to record.
    bool load() {
        module = load_system_library("winhttp.dll");
        if (!module) return false;
        open = system_function<decltype(open)>(module, "WinHttpOpen");
        close = system_function<decltype(close)>(module, "WinHttpCloseHandle");
        set_timeouts = system_function<decltype(set_timeouts)>(module, "WinHttpSetTimeouts");
        crack_url = system_function<decltype(crack_url)>(module, "WinHttpCrackUrl");
        connect = system_function<decltype(connect)>(module, "WinHttpConnect");
        open_request = system_function<decltype(open_request)>(module, "WinHttpOpenRequest");
        set_option = system_function<decltype(set_option)>(module, "WinHttpSetOption");
        send = system_function<decltype(send)>(module, "WinHttpSendRequest");
        receive = system_function<decltype(receive)>(module, "WinHttpReceiveResponse");
        query_headers = system_function<decltype(query_headers)>(module, "WinHttpQueryHeaders");
        read = system_function<decltype(read)>(module, "WinHttpReadData");
        ie_proxy = system_function<decltype(ie_proxy)>(module, "WinHttpGetIEProxyConfigForCurrentUser");
        proxy_for_url = system_function<decltype(proxy_for_url)>(module, "WinHttpGetProxyForUrl");
        if (open && close && set_timeouts && crack_url && connect && open_request && set_option && send && receive &&
            query_headers && read && ie_proxy && proxy_for_url) {
            return true;
        }
        SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
};

// One per process, loaded on first use by whichever thread comes first, and
// kept: a DLL of the system's own, never unloaded midway.
Api g_api;
INIT_ONCE g_loaded = INIT_ONCE_STATIC_INIT;
// Stays 0 after a successful load; once set, every later open_session and get reports it without
// trying to load again.
DWORD g_load_error = 0;

BOOL CALLBACK load_once(PINIT_ONCE, PVOID, PVOID*) {
    // Falls back to ERROR_MOD_NOT_FOUND when the failure left no last error, so a failed load is
    // never mistaken for success.
    if (!g_api.load()) g_load_error = GetLastError() != 0 ? GetLastError() : ERROR_MOD_NOT_FOUND;
    return TRUE;
}

Api& api() { return g_api; }

// An error of 0 becomes ERROR_GEN_FAILURE, so a failed Outcome always carries a nonzero code.
Outcome failed(Failure failure, DWORD error) {
    Outcome outcome;
    outcome.failure = failure;
    outcome.error = error != 0 ? error : ERROR_GEN_FAILURE;
    return outcome;
}

// Must follow the failing WinHTTP call directly, before anything else can change the thread's last
// error.
Outcome network_error() { return failed(Failure::Network, GetLastError()); }

// The proxy settings one request is made with, as WinHttpOpen takes them.
struct ProxyChoice {
    DWORD access = WINHTTP_ACCESS_TYPE_DEFAULT_PROXY;  // none of the user's: the machine's WinHTTP setting
    wchar_t* proxy = nullptr;                          // GlobalAlloc'ed by WinHTTP; freed by the destructor
    wchar_t* bypass = nullptr;
    ProxyChoice() = default;
    // Not copyable: two copies would each GlobalFree the same strings.
    ProxyChoice(const ProxyChoice&) = delete;
    ProxyChoice& operator=(const ProxyChoice&) = delete;
    ~ProxyChoice() {
        if (proxy) GlobalFree(proxy);
        if (bypass) GlobalFree(bypass);
    }
};

// The proxy for `url` as the user's browser settings give it: automatic
// configuration (WPAD, or a script's URL), else the proxy named there; with
// none of them, the machine's default. Given to WinHttpOpen itself, the one
// place every WinHTTP (Wine's included) takes it from.
void choose_proxy(const wchar_t* url, ProxyChoice& choice) {
    Api& winhttp = api();
    WINHTTP_CURRENT_USER_IE_PROXY_CONFIG user = {};
    // If the user's settings cannot be read, the choice keeps its default of the machine's WinHTTP
    // setting.
    if (!winhttp.ie_proxy(&user)) return;
    bool resolved = false;
    if (user.fAutoDetect || user.lpszAutoConfigUrl) {
        WINHTTP_AUTOPROXY_OPTIONS automatic = {};
        if (user.fAutoDetect) {
            automatic.dwFlags |= WINHTTP_AUTOPROXY_AUTO_DETECT;
            automatic.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
        }
        if (user.lpszAutoConfigUrl) {
            automatic.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
            automatic.lpszAutoConfigUrl = user.lpszAutoConfigUrl;
        }
        automatic.fAutoLogonIfChallenged = TRUE;
        // A separate session with no proxy serves only to run the automatic lookup, and is closed
        // whether or not the lookup succeeds.
        void* resolver = winhttp.open(L"Tarvex-Update/1", WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME,
                                      WINHTTP_NO_PROXY_BYPASS, 0);
        WINHTTP_PROXY_INFO found = {};
        if (resolver && winhttp.proxy_for_url(resolver, url, &automatic, &found)) {
            resolved = true;
            choice.proxy = found.lpszProxy;
            choice.bypass = found.lpszProxyBypass;
            // Automatic configuration may answer with no proxy at all, which means connecting
            // directly.
            choice.access = found.lpszProxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY;
        }
        if (resolver) winhttp.close(resolver);
    }
    // A named proxy is used only when automatic configuration is absent or failed; with neither,
    // the choice stays at its default.
    if (!resolved && user.lpszProxy) {
        choice.access = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
        choice.proxy = user.lpszProxy;
        choice.bypass = user.lpszProxyBypass;
        // Cleared so the frees below skip the strings that now belong to the choice.
        user.lpszProxy = user.lpszProxyBypass = nullptr;  // now the choice's to free
    }
    // Whatever the user configuration still holds is freed here, including the named proxy when
    // automatic configuration won.
    if (user.lpszAutoConfigUrl) GlobalFree(user.lpszAutoConfigUrl);
    if (user.lpszProxy) GlobalFree(user.lpszProxy);
    if (user.lpszProxyBypass) GlobalFree(user.lpszProxyBypass);
}

}  // namespace

Connection::~Connection() { close_request(); }

// Handles are closed child first: request, then connection, then session. Clearing them and the
// status makes a second call, and a later get, start clean.
void Connection::close_request() {
    if (request_) api().close(request_);
    if (connect_) api().close(connect_);
    if (session_) api().close(session_);
    request_ = connect_ = session_ = nullptr;
    status_ = 0;
}

Outcome Connection::open_session(const wchar_t* url) {
    InitOnceExecuteOnce(&g_loaded, load_once, NULL, NULL);
    if (g_load_error != 0) return failed(Failure::Network, g_load_error);
    Api& winhttp = api();
    ProxyChoice proxy;
    choose_proxy(url, proxy);
    // A proxy name and bypass list are passed only for a named proxy, and the bypass list only
    // when there is one.
    session_ = winhttp.open(L"Tarvex-Update/1", proxy.access,
                            proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY ? proxy.proxy : WINHTTP_NO_PROXY_NAME,
                            proxy.access == WINHTTP_ACCESS_TYPE_NAMED_PROXY && proxy.bypass ? proxy.bypass
                                                                                          : WINHTTP_NO_PROXY_BYPASS,
                            0);
    if (!session_) return network_error();
    // On failure session_ stays set, so close_request frees it on the next get or in the
    // destructor.
    if (!winhttp.set_timeouts(session_, kTimeoutMs, kTimeoutMs, kTimeoutMs, kTimeoutMs)) return network_error();
    // Windows 7 and 8 offer only SSL 3 and TLS 1.0 unless asked: TLS 1.2 and 1.3, or 1.2 and 1.1 where
    // 1.3 is unknown (Windows 7 needs its 2016 update for TLS 1.2 in WinHTTP).
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!winhttp.set_option(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_1;
        // The result of this second attempt is not checked; the session is used either way.
        winhttp.set_option(session_, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols);
    }
    return Outcome{};
}

Outcome Connection::get(const wchar_t* url, bool allow_http, const wchar_t* headers) {
    // Closing first lets one Connection make several requests in turn, each with a fresh session.
    close_request();
    InitOnceExecuteOnce(&g_loaded, load_once, NULL, NULL);
    if (g_load_error != 0) return failed(Failure::Network, g_load_error);
    Api& winhttp = api();

    wchar_t host[256];
    URL_COMPONENTS parts = {};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = sizeof host / sizeof host[0];
    // Any failure to split the URL, including a host that does not fit in `host`, is reported as a
    // Url failure.
    if (!winhttp.crack_url(url, 0, 0, &parts)) return failed(Failure::Url, GetLastError());
    if (parts.nScheme != INTERNET_SCHEME_HTTPS && !(allow_http && parts.nScheme == INTERNET_SCHEME_HTTP)) {
        return failed(Failure::Url, ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    }
    // What is asked of the server: the URL after its host and port, path and query, without a fragment.
    wchar_t object[kMaxUrlLength + 2];
    const wchar_t* rest = url;
    while (*rest && !(rest[0] == L'/' && rest[1] == L'/')) ++rest;
    if (*rest) rest += 2;
    while (*rest && *rest != L'/' && *rest != L'?' && *rest != L'#') ++rest;
    std::size_t length = 0;
    if (*rest != L'/') object[length++] = L'/';
    while (*rest && *rest != L'#' && length < kMaxUrlLength + 1) object[length++] = *rest++;
    // The copy stopped because `object` was full, not at the URL's end or a fragment, so the URL
    // is refused rather than cut short.
    if (*rest && *rest != L'#') return failed(Failure::Url, ERROR_WINHTTP_INVALID_URL);
    object[length] = 0;
    if (Outcome opened = open_session(url); !opened) return opened;

    connect_ = winhttp.connect(session_, host, parts.nPort, 0);
    if (!connect_) return network_error();
    request_ = winhttp.open_request(connect_, L"GET", object, NULL, WINHTTP_NO_REFERER,
                                    WINHTTP_DEFAULT_ACCEPT_TYPES,
                                    parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return network_error();
    // A header length of -1 tells WinHTTP the headers end at their terminating zero.
    if (!winhttp.send(request_, headers ? headers : WINHTTP_NO_ADDITIONAL_HEADERS, headers ? static_cast<DWORD>(-1) : 0,
                      WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !winhttp.receive(request_, NULL)) {
        return network_error();
    }
    DWORD status = 0, size = sizeof status;
    // Any status, 404 or 500 included, counts as a successful get here; the caller judges it from
    // status_.
    if (!winhttp.query_headers(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return network_error();
    }
    status_ = status;
    return Outcome{};
}

bool Connection::header(DWORD query, wchar_t* into, DWORD capacity) const {
    if (!request_ || capacity == 0) return false;
    // The capacity is counted in wide characters, but WinHTTP takes bytes, hence the conversion; a
    // capacity of 0 is refused above so into[0] is always writable.
    DWORD size = capacity * sizeof(wchar_t);
    if (!api().query_headers(request_, query, WINHTTP_HEADER_NAME_BY_INDEX, into, &size, WINHTTP_NO_HEADER_INDEX)) {
        // A header that is absent or does not fit leaves an empty string, so callers need not
        // check the result before reading `into`.
        into[0] = 0;
        return false;
    }
    return true;
}

bool Connection::header_time(DWORD query, FILETIME& time) const {
    if (!request_) return false;
    SYSTEMTIME when = {};
    DWORD size = sizeof when;
    // WinHTTP parses the header's date into a SYSTEMTIME, which is then converted; an absent or
    // unparsable header gives false.
    return api().query_headers(request_, query | WINHTTP_QUERY_FLAG_SYSTEMTIME, WINHTTP_HEADER_NAME_BY_INDEX, &when,
                               &size, WINHTTP_NO_HEADER_INDEX) &&
           SystemTimeToFileTime(&when, &time);
}

Outcome Connection::read(void* into, DWORD size, DWORD& got) {
    got = 0;
    if (!request_) return failed(Failure::Network, ERROR_WINHTTP_INCORRECT_HANDLE_STATE);
    // A successful read with `got` at 0 means the body has ended.
    if (!api().read(request_, into, size, &got)) return network_error();
    return Outcome{};
}

// Does not load the DLL or add a reference to it: null when winhttp.dll is not loaded in this
// process.
HMODULE error_text_module() { return GetModuleHandleW(L"winhttp.dll"); }

}  // namespace http
}  // namespace tarvex_update
