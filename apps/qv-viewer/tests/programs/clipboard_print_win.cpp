// Prints the clipboard's text as UTF-8 on one line, "clipboard: <text>", or
// "clipboard: none": the end-to-end tests read the clipboard of a peer that
// runs in a Wine prefix of its own through it.
#include <windows.h>

#include <cstdio>
#include <string>

#include "qv/core/utf.hpp"

int main() {
    std::wstring text;
    bool found = false;
    for (int attempt = 0; attempt < 20 && !found; ++attempt) {
        if (!OpenClipboard(nullptr)) {
            Sleep(50);
            continue;
        }
        if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
            if (const auto* chars = static_cast<const wchar_t*>(GlobalLock(data))) {
                text = chars;
                found = true;
                GlobalUnlock(data);
            }
        }
        CloseClipboard();
        break;
    }
    std::printf("clipboard: %s\n", found ? qv::wide_to_utf8(text).c_str() : "none");
    return 0;
}
