#pragma once
// settings.ini: the preferences of both programs, key=value lines loaded once
// per process into an ordered map. Both programs write the file, and people
// edit it by hand, so a change is made in the file's text as it is on disk at
// that moment, under a lock file every writer takes: only the value set
// changes, every other line stays as it was.
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "qv/core/error.hpp"
#include "qv/core/files.hpp"
#include "qv/winui/ansi_text.hpp"

namespace qv::winui {

// Keys ordered byte-wise, as they are written.
using SettingsMap = std::map<std::string, std::string, std::less<>>;

// The first line of a file the programs make.
inline constexpr std::string_view settings_header = "# Quillvane 2 设置（程序自动维护，可手改）";

// %APPDATA%\Quillvane\settings.ini, or .\Quillvane\settings.ini when APPDATA is not set.
std::filesystem::path settings_path();

// Reads key=value lines: trimmed, "#" comments and lines without "=" or
// without a key skipped, the first "=" splits, a later duplicate wins. A "#"
// that begins the value or follows white space begins a comment
// ("quality=low  # note" sets "low"); one inside a word is part of it.
SettingsMap parse_settings(std::string_view text);
// `text` with `key` set to `value`: the value of the key's last line (the one
// that is read) is replaced in place, its spacing and comment kept; without
// such a line, "key=value" is added at the end in the file's own line end.
// Every other line is kept byte for byte. Empty text gets the header first.
std::string set_in_settings_text(std::string_view text, std::string_view key, std::string_view value);
// "1", "on", "yes", "true" in any ASCII case, after trimming.
bool settings_value_is_true(std::string_view value);

// Reads bytes in a code page: ansi_to_utf8 (the system's ANSI code page), or
// in tests one chosen outright.
using CodePageReader = std::optional<std::string> (*)(std::string_view bytes);

// The file's bytes as UTF-8 text. A byte-order mark, as Notepad writes one,
// names the encoding: UTF-8 (the mark is dropped) or UTF-16 in either byte
// order; the UTF-32 mark is refused. Without one: UTF-8, else read in the
// code page. Text holding U+0000 is refused whatever it was read in. The error
// says why the bytes read in neither, or not in the encoding their mark names.
Result<std::string> settings_text(std::string_view bytes, CodePageReader code_page = ansi_to_utf8);

// The bytes written for `text`: UTF-8 without a mark, unless the text itself
// begins with U+FEFF, which a mark in front keeps from being read as one.
std::string settings_bytes(std::string_view text);

// The file's pairs, read as settings_text reads them (Notepad's default on a
// Chinese Windows is the ANSI code page); a missing or unreadable file, or
// one whose text cannot be read, gives none, and the log says why for any but
// a missing one.
SettingsMap settings_load(const std::filesystem::path& file);
// The lock file every writer of `file` holds: `file` with ".lock" appended.
std::filesystem::path settings_lock_path(const std::filesystem::path& file);
// How long a writer waits for another one's lock before giving up.
inline constexpr std::chrono::seconds settings_lock_patience{5};
// Under the lock: reads `file` as it is now, sets `key` in its text
// (set_in_settings_text) and writes that back (as UTF-8 without a mark)
// through a temporary file and one replacing rename, so what other processes
// stored since this one loaded stays and the old file stays whole until the
// new one is. A missing file counts as empty; any other is read as it loads;
// a file that exists but cannot be read, or whose text cannot be read, is
// left alone and the error names it: no line the user wrote is dropped.
// `create` makes the temporary file (tests pass one whose steps fail).
Result<void> settings_save_change(const std::filesystem::path& file, std::string_view key, std::string_view value,
                                  CreateWritingFile create = create_writing_file);

// One settings file with its in-memory map, loaded on first use. Readers never
// wait for the disk; writers are serialised so saves land in change order.
class SettingsStore {
public:
    explicit SettingsStore(std::filesystem::path file) : file_(std::move(file)) {}

    std::optional<std::string> get(std::string_view key);
    bool get_bool(std::string_view key, bool fallback);
    // Stores the value and merges it into the file (settings_save_change);
    // the change stays in memory even when the write fails. Changes other
    // processes make are kept in the file but not read here until a restart.
    Result<void> set(std::string_view key, std::string_view value);
    // A stored value the program cannot use is named in the log, once per
    // key, with what the key takes and what runs instead.
    void note_unusable(std::string_view key, std::string_view value, std::string_view accepted,
                       std::string_view instead);

    const std::filesystem::path& file() const { return file_; }

private:
    SettingsMap& loaded();  // needs map_mutex_

    const std::filesystem::path file_;
    std::mutex save_mutex_;  // taken before map_mutex_
    std::mutex map_mutex_;
    std::optional<SettingsMap> map_;
    std::set<std::string, std::less<>> noted_;  // keys whose unusable value was named (map_mutex_)
};

// The process's store at settings_path().
SettingsStore& process_settings();

std::optional<std::string> settings_get(std::string_view key);
bool settings_get_bool(std::string_view key, bool fallback);
void settings_note_unusable(std::string_view key, std::string_view value, std::string_view accepted,
                            std::string_view instead);
Result<void> settings_set(std::string_view key, std::string_view value);
// "no" after a refused elevated restart, "auto" when the user asked for one.
Result<void> set_elevate_setting(std::string_view value);

}  // namespace qv::winui
