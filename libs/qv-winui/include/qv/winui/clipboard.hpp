#pragma once
// Windows only: the clipboard's text and copied-file lists. Opening retries
// while another program holds the clipboard; nothing is reported beyond the
// results below.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qv::winui {

// OpenClipboard with no owner, retried: 8 tries 5 ms apart for reading, 20
// tries 25 ms apart for writing. The caller closes with CloseClipboard.
bool open_clipboard_for_read();
bool open_clipboard_for_write();

// The clipboard's Unicode text (invalid UTF-16 replaced), or nothing when it
// holds none or cannot be opened.
std::optional<std::string> clipboard_get_text();

// Replaces the clipboard's contents with the text; true when it was set. The
// clipboard is emptied only when the new text is ready to go on it.
bool clipboard_set_text(std::string_view text);

// The copied files as path texts, or nothing when there is no non-empty file
// list or the clipboard cannot be opened.
std::optional<std::vector<std::string>> clipboard_get_files();

// Replaces the clipboard's contents with the file list (as given, unchecked)
// and the "Preferred DropEffect" copy, so that pasting copies rather than
// moves. False for an empty list, which leaves the clipboard untouched.
bool clipboard_set_files(std::span<const std::string> paths);

}  // namespace qv::winui
