/*
 * Loads user32.dll through load_system_library and looks up MessageBoxA by name, so the updater
 * needs no user32 import; if either step fails, no box is shown and the function returns quietly.
 */
#include "error_box.h"

#include "system_library.h"

namespace {

using namespace tarvex_shared;

const char kErrorText[] = "Updating failed\n\nAccess to TARVEX.EXE denied";
const char kErrorTitle[] = "Tarvex Update";

typedef int(WINAPI* MessageBoxAFn)(HWND, LPCSTR, LPCSTR, UINT);

}  // namespace

void show_error_box() {
    HMODULE user32 = load_system_library("user32.dll");
    if (!user32) return;
    MessageBoxAFn message_box = system_function<MessageBoxAFn>(user32, "MessageBoxA");
    if (message_box) message_box(NULL, kErrorText, kErrorTitle, MB_ICONERROR);
}
