// Text the system holds: its messages for error codes, and its comparison of names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>

#include "fake_internal.h"

using namespace fake_detail;
using namespace win_error;

namespace {

constexpr DWORD kAllocateBuffer = 0x100;
constexpr DWORD kFromString = 0x400;
constexpr DWORD kFromModule = FORMAT_MESSAGE_FROM_HMODULE;
constexpr DWORD kResourceTypeNotFound = 1813;

// The system's uppercase table, for the letters the tests use: ASCII, Latin-1,
// Greek and Cyrillic; other characters stay as they are.
wchar_t upper(wchar_t c) {
    if (c >= L'a' && c <= L'z') return static_cast<wchar_t>(c - 32);
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return static_cast<wchar_t>(c - 32);
    if (c == 0xFF) return static_cast<wchar_t>(0x178);
    if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<wchar_t>(c - 32);
    if (c >= 0x430 && c <= 0x44F) return static_cast<wchar_t>(c - 32);
    if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 80);
    return c;
}

}  // namespace

DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD message_id, DWORD language_id, LPWSTR buffer,
                            DWORD size, void* arguments) {
    Step step("FormatMessageW", {num(flags), ptr(source), num(message_id), num(language_id), ptr(buffer), num(size),
                                 ptr(arguments)});
    if (step.dead() || injected_failure()) return 0;
    const bool from_module = flags & kFromModule;
    if (flags & kFromString) {
        ADD_FAILURE() << "the fake models message tables only";
        return fail(kInvalidParameter);
    }
    if (from_module && !source) ADD_FAILURE() << "the fake models no table of the program's own image";
    // Without it a message's inserts (%1) would be read from `arguments`.
    if (!(flags & FORMAT_MESSAGE_IGNORE_INSERTS)) ADD_FAILURE() << "messages without IGNORE_INSERTS";
    if (flags & kAllocateBuffer) ADD_FAILURE() << "FormatMessageW asked to allocate";
    if (language_id != 0) ADD_FAILURE() << "the fake models the default language (0) only";
    const std::wstring* found = nullptr;
    if (from_module) {
        // A module without a message table fails the call, whatever else was asked.
        auto table = state.module_messages.find(source);
        if (table == state.module_messages.end()) return fail(kResourceTypeNotFound);
        auto it = table->second.find(message_id);
        if (it != table->second.end()) found = &it->second;
    }
    // The system's table: alone, or after the module's when both are asked for.
    if (!found && (flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        auto it = state.system_messages.find(message_id);
        if (it != state.system_messages.end()) found = &it->second;
    }
    if (!found && !from_module && !(flags & FORMAT_MESSAGE_FROM_SYSTEM)) {
        ADD_FAILURE() << "FormatMessageW without a source";
        return fail(kInvalidParameter);
    }
    if (!found) return fail(kMessageNotFound);
    const std::wstring& text = *found;
    if (text.size() >= size) {
        // Too small: it fails, and what it left in the buffer is no text to use.
        std::fill_n(buffer, size, L'#');
        return fail(kInsufficientBuffer);
    }
    std::copy(text.begin(), text.end(), buffer);
    buffer[text.size()] = 0;
    return static_cast<DWORD>(text.size());
}

int WINAPI CompareStringOrdinal(LPCWSTR a, int a_count, LPCWSTR b, int b_count, BOOL ignore_case) {
    auto counted = [](LPCWSTR s, int count) {
        if (!s || count < -1) return std::wstring();
        return std::wstring(s, count == -1 ? std::wcslen(s) : static_cast<std::size_t>(count));
    };
    const std::wstring left = counted(a, a_count), right = counted(b, b_count);
    Step step("CompareStringOrdinal", {narrow(left), num(a_count), narrow(right), num(b_count), num(ignore_case)});
    if (step.dead()) return 0;
    if (!a || !b || a_count < -1 || b_count < -1) return fail(kInvalidParameter);
    for (std::size_t i = 0; i < std::min(left.size(), right.size()); ++i) {
        const wchar_t x = ignore_case ? upper(left[i]) : left[i];
        const wchar_t y = ignore_case ? upper(right[i]) : right[i];
        if (x != y) return x < y ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
    }
    if (left.size() == right.size()) return CSTR_EQUAL;
    return left.size() < right.size() ? CSTR_LESS_THAN : CSTR_GREATER_THAN;
}
