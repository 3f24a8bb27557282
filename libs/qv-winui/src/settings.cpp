#include "qv/winui/settings.hpp"

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/core/marked_text.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/ansi_text.hpp"
#include "qv/winui/file_lock.hpp"

namespace qv::winui {

std::filesystem::path settings_path() {
    // Unlike the other files, settings fall back to the current folder, not
    // the temporary one: a settings.ini beside the program is meant to be found.
    if (cli::env_text("APPDATA")) return app_data_folder() / "settings.ini";
    return fs::path(".") / "Quillvane" / "settings.ini";
}

bool settings_value_is_true(std::string_view value) {
    std::string word(trim_white_space(value));
    for (char& c : word) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return word == "1" || word == "on" || word == "yes" || word == "true";
}

namespace {

constexpr std::string_view log_target = "qv_winui::settings";

// The marks come first: UTF-16 read in a single-byte code page would "read"
// as junk with NUL bytes between the letters. Only unmarked bytes that are not
// UTF-8 are taken to be in the system's ANSI code page.
Result<std::string> decoded_text(std::string_view bytes, CodePageReader code_page) {
    const TextEncoding encoding = marked_encoding(bytes);
    // Read as UTF-16, UTF-32 would give a NUL after every letter, and a save
    // would write those back.
    if (encoding == TextEncoding::utf32) {
        return fail("它以 UTF-32 的字节顺序标记开头，而设置文件只能是 UTF-8、UTF-16 或 ANSI 代码页的文本");
    }
    if (encoding == TextEncoding::unmarked && !is_valid_utf8(bytes)) {
        auto text = code_page(bytes);
        if (!text) return fail("它不是 UTF-8 文本，也不能按系统的 ANSI 代码页读出");
        return std::move(*text);
    }
    return text_by_mark(bytes);
}

}  // namespace

// Text that itself begins with U+FEFF (a file that had two marks) would lose
// it to the reader as a mark: a mark before it keeps the text as it was.
std::string settings_bytes(std::string_view text) {
    constexpr std::string_view utf8_mark = "\xEF\xBB\xBF";
    if (!text.starts_with(utf8_mark)) return std::string(text);
    return std::string(utf8_mark) + std::string(text);
}

// No editor puts a NUL in text: one there means the bytes were read in the
// wrong encoding (UTF-32 without a mark, say), or are no text at all.
Result<std::string> settings_text(std::string_view bytes, CodePageReader code_page) {
    auto text = decoded_text(bytes, code_page);
    if (text && text->find('\0') != std::string::npos) return fail("它含有 NUL 字符（U+0000），不是文本");
    return text;
}

// Said when the file is read, not only at a save: a setting it holds (the
// host's elevate=no) is not applied, and nothing else would tell why.
SettingsMap settings_load(const std::filesystem::path& file) {
    const auto bytes = read_file(file);
    if (!bytes) {
        if (!is_not_found(bytes.error())) {
            log::warn(log_target, "读取设置文件 {} 失败，本次按没有设置运行：{}", path_text(file),
                      os_error_text(bytes.error()));
        }
        return {};
    }
    const auto text = settings_text(*bytes);
    if (!text) {
        log::warn(log_target, "设置文件 {} 读不出，本次按没有设置运行，也不改写它：{}", path_text(file),
                  text.error().message());
        return {};
    }
    return parse_settings(*text);
}

namespace {

Result<void> create_settings_folder(const std::filesystem::path& file) {
    if (auto made = create_folders(file.parent_path()); !made) {
        return fail(fmt::format("创建文件夹 {} 失败", path_text(made.error().path)), os_error_text(made.error().code));
    }
    return {};
}

// The whole text through a temporary file and one replacing rename, so the
// old file stays whole until the new one is.
Result<void> write_settings(const std::filesystem::path& file, std::string_view text, CreateWritingFile create) {
    if (auto written = write_file_replacing(file, settings_bytes(text), FileAccess::Default, create); !written) {
        return fail(fmt::format("写入 {} 失败", path_text(written.error().path)), os_error_text(written.error().code));
    }
    return {};
}

}  // namespace

std::filesystem::path settings_lock_path(const std::filesystem::path& file) {
    std::filesystem::path lock = file;
    lock += ".lock";
    return lock;
}

Result<void> settings_save_change(const std::filesystem::path& file, std::string_view key, std::string_view value,
                                  CreateWritingFile create) {
    if (auto made = create_settings_folder(file); !made) return made;
    // Read, change and write as one step against the other program's writers;
    // the lock is a file of its own because the settings file is replaced.
    auto lock = lock_file(settings_lock_path(file), settings_lock_patience);
    if (!lock) return std::unexpected(lock.error());
    std::string on_disk;
    // Writing without what the file holds would drop the lines it has: one
    // that cannot be read, or read as text, is left as it is.
    if (auto bytes = read_file(file)) {
        auto text = settings_text(*bytes);
        if (!text) return fail(fmt::format("没有改动 {}：{}", path_text(file), text.error().message()));
        on_disk = std::move(*text);
    } else if (!is_not_found(bytes.error())) {
        return fail(fmt::format("读取 {} 失败，没有改动它", path_text(file)), os_error_text(bytes.error()));
    }
    return write_settings(file, set_in_settings_text(on_disk, key, value), create);
}

SettingsMap& SettingsStore::loaded() {
    if (!map_) map_ = settings_load(file_);
    return *map_;
}

std::optional<std::string> SettingsStore::get(std::string_view key) {
    std::lock_guard lock(map_mutex_);
    const auto& map = loaded();
    const auto found = map.find(key);
    if (found == map.end()) return std::nullopt;
    return found->second;
}

bool SettingsStore::get_bool(std::string_view key, bool fallback) {
    const auto value = get(key);
    if (!value) return fallback;
    if (settings_value_is_true(*value)) return true;
    if (!cli::is_off_word(*value)) {
        note_unusable(key, *value, "1 / 0、on / off、yes / no、true / false", fallback ? "按开启处理" : "按关闭处理");
        return fallback;
    }
    return false;
}

void SettingsStore::note_unusable(std::string_view key, std::string_view value, std::string_view accepted,
                                  std::string_view instead) {
    {
        std::lock_guard lock(map_mutex_);
        if (!noted_.emplace(key).second) return;
    }
    log::warn(log_target, "{} 里 {} 的值「{}」用不了（只认 {}），{}", path_text(file_), key, cli::shown_value(value),
              accepted, instead);
}

Result<void> SettingsStore::set(std::string_view key, std::string_view value) {
    std::lock_guard save_lock(save_mutex_);
    {
        std::lock_guard lock(map_mutex_);
        loaded().insert_or_assign(std::string(key), std::string(value));
    }
    auto saved = settings_save_change(file_, key, value);
    // Most callers go on without the answer: the log says which file kept its old contents.
    if (!saved) log::warn(log_target, "设置 {} 没能写入文件：{}", key, saved.error().display());
    return saved;
}

SettingsStore& process_settings() {
    static SettingsStore store(settings_path());
    return store;
}

std::optional<std::string> settings_get(std::string_view key) { return process_settings().get(key); }

bool settings_get_bool(std::string_view key, bool fallback) { return process_settings().get_bool(key, fallback); }

void settings_note_unusable(std::string_view key, std::string_view value, std::string_view accepted,
                            std::string_view instead) {
    process_settings().note_unusable(key, value, accepted, instead);
}

Result<void> settings_set(std::string_view key, std::string_view value) { return process_settings().set(key, value); }

Result<void> set_elevate_setting(std::string_view value) { return settings_set("elevate", value); }

}  // namespace qv::winui
