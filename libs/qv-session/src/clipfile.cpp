#include "qv/session/clipfile.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>

#include "qv/core/utf.hpp"
#include "qv/session/received_file.hpp"

namespace qv::session {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }
bool is_trimmed(char c) { return c == '.' || c == ' '; }

void trim_trailing_dots_and_spaces(std::string& name) {
    while (!name.empty() && is_trimmed(name.back())) name.pop_back();
}

// Keeps the first `max_chars` characters (scalar values) of UTF-8 `text`.
void cut_to_chars(std::string& text, std::size_t max_chars) {
    std::size_t chars = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
        if (chars == max_chars) {
            text.resize(i);
            return;
        }
        ++chars;
    }
}

// Keeps at most `max_chars` characters of a name, taking them from its stem
// so that an extension of up to `max_kept_extension_chars` characters stays
// and the file still opens with its program. A cut stem may end in "." or " ":
// inside a name Windows keeps them.
void cut_name(std::string& name, std::size_t max_chars) {
    if (utf8_char_count(name) <= max_chars) return;
    const NameParts parts = split_file_name(name);
    const std::size_t extension_chars = utf8_char_count(parts.extension);
    if (!parts.has_extension || extension_chars == 0 || extension_chars > max_kept_extension_chars) {
        cut_to_chars(name, max_chars);
        return;
    }
    std::string stem = parts.stem;
    cut_to_chars(stem, max_chars - extension_chars - 1);
    name = stem + "." + parts.extension;
}

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), ascii_lower);
    return out;
}

}  // namespace

bool is_windows_device_name(std::string_view name) {
    std::string_view base = name.substr(0, name.find('.'));
    // Windows ignores spaces at the end of the part before the extension.
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    const std::string lowered = ascii_lowered(base);
    static constexpr std::array<std::string_view, 6> fixed = {"con", "prn", "aux", "nul", "conin$", "conout$"};
    if (std::find(fixed.begin(), fixed.end(), lowered) != fixed.end()) return true;
    if (!lowered.starts_with("com") && !lowered.starts_with("lpt")) return false;
    const std::string_view number = std::string_view(lowered).substr(3);
    // Windows counts the superscript digits ¹, ² and ³ (UTF-8) as port numbers too.
    static constexpr std::array<std::string_view, 3> superscripts = {"\xC2\xB9", "\xC2\xB2", "\xC2\xB3"};
    return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') ||
           std::find(superscripts.begin(), superscripts.end(), number) != superscripts.end();
}

std::string sanitize_file_name(std::string_view name) {
    const auto last_separator = std::find_if(name.rbegin(), name.rend(), is_separator);
    std::string_view part = name.substr(static_cast<std::size_t>(name.rend() - last_separator));
    while (!part.empty() && is_trimmed(part.front())) part.remove_prefix(1);
    while (!part.empty() && is_trimmed(part.back())) part.remove_suffix(1);
    if (part.empty()) return "download.bin";

    // Control characters (C0, DEL, the C1 ones) would steer a console or a
    // box that shows the name, and the invisible ones that reorder a line
    // would show another name than the file has ("报告\u202Efdp.exe" as a
    // PDF): each becomes one "_". Bytes that are not UTF-8 stay as they are.
    std::string safe;
    safe.reserve(part.size());
    for (std::size_t i = 0; i < part.size();) {
        const std::size_t start = i;
        const char32_t c = decode_utf8(part, i);
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || steers_the_line(c) ||
            (c < 0x80 && std::string_view("\"*/:<>?\\|").find(static_cast<char>(c)) != std::string_view::npos)) {
            safe += '_';
        } else {
            safe.append(part.substr(start, i - start));
        }
    }
    // Windows drops dots and spaces at the end of a name, so a cut that ends
    // in them would save under a different name than the one chosen.
    cut_name(safe, max_file_name_chars);
    trim_trailing_dots_and_spaces(safe);
    if (is_windows_device_name(safe)) {
        safe.insert(safe.begin(), '_');
        cut_name(safe, max_file_name_chars);
        trim_trailing_dots_and_spaces(safe);
    }
    return safe;
}

NameParts split_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return {"download", "", false};
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {std::string(name), "", false};
    return {std::string(name.substr(0, dot)), std::string(name.substr(dot + 1)), true};
}

std::string numbered_name(std::string_view name, unsigned number) {
    const NameParts parts = split_file_name(name);
    const std::string suffix = parts.has_extension ? "." + parts.extension : "";
    return fmt::format("{} ({}){}", parts.stem, number, suffix);
}

std::string process_id_name(std::string_view name) {
    const NameParts parts = split_file_name(name);
    const std::string suffix = parts.has_extension ? "." + parts.extension : "";
    return fmt::format("{}-{}{}", parts.stem, process_id_text(), suffix);
}

bool exists_now(const fs::path& path) {
    std::error_code ec;
    static_cast<void>(fs::status(path, ec));
    return !ec;
}

void print_line(std::string_view line) {
    std::string whole(line);
    whole.push_back('\n');
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

std::string last_path_component(std::string_view path) {
    std::string_view rest = path;
    for (;;) {
        while (!rest.empty() && is_separator(rest.back())) rest.remove_suffix(1);
        const auto separator = std::find_if(rest.rbegin(), rest.rend(), is_separator);
        const std::size_t start = static_cast<std::size_t>(rest.rend() - separator);
        const std::string_view component = rest.substr(start);
        // "a/." names "a"; "a/.." and a bare drive like "C:" name no file.
        if (component == "." && start > 0) {
            rest = rest.substr(0, start);
            continue;
        }
        if (component.empty() || component == "." || component == "..") return {};
        if (start == 0 && component.size() == 2 && component[1] == ':') return {};
        return std::string(component);
    }
}

std::vector<ClipFile> collect_clip_files(const std::vector<std::string>& paths, const LineSink& report) {
    std::vector<ClipFile> files;
    for (const auto& path : paths) {
        if (files.size() == max_batch_files) {
            report(fmt::format("剪贴板文件超过 {} 个上限，其余忽略", max_batch_files));
            break;
        }
        std::error_code ec;
        const fs::path native = path_from_utf8(path);
        const fs::file_status status = fs::status(native, ec);
        if (ec) {
            report(fmt::format("剪贴板文件跳过「{}」：{}", path, os_error_text(ec)));
            continue;
        }
        if (!fs::is_regular_file(status)) {
            report(fmt::format("剪贴板文件跳过「{}」：不是普通文件（暂不支持目录）", path));
            continue;
        }
        const std::uint64_t size = fs::file_size(native, ec);
        if (ec) {
            report(fmt::format("剪贴板文件跳过「{}」：{}", path, os_error_text(ec)));
            continue;
        }
        if (size > max_clip_file_size) {
            report(fmt::format("剪贴板文件跳过「{}」：超过 {} MB 上限", path, max_clip_file_size / (1024 * 1024)));
            continue;
        }
        std::string name = last_path_component(path);
        files.push_back(ClipFile{path, name.empty() ? "clip.bin" : std::move(name), size});
    }
    return files;
}

std::vector<std::vector<ClipFile>> split_batches(std::vector<ClipFile> files) {
    std::vector<std::vector<ClipFile>> batches;
    std::vector<ClipFile> current;
    std::uint64_t total = 0;
    for (auto& file : files) {
        const std::uint64_t grown = total + file.size < total ? UINT64_MAX : total + file.size;
        if (!current.empty() && (current.size() == max_batch_files || grown > max_batch_bytes)) {
            batches.push_back(std::move(current));
            current.clear();
            total = 0;
        }
        total = total + file.size < total ? UINT64_MAX : total + file.size;
        current.push_back(std::move(file));
    }
    if (!current.empty()) batches.push_back(std::move(current));
    return batches;
}

namespace {

// The size of a regular file, 0 for anything else or what cannot be read.
std::uint64_t readable_size(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::status(path, ec)) || ec) return 0;
    const std::uint64_t size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

}  // namespace

BatchSummary batch_summary(const std::vector<std::string>& paths) {
    std::uint64_t total = 0;
    for (const auto& path : paths) {
        const std::uint64_t size = readable_size(path_from_utf8(path));
        total = total + size < total ? UINT64_MAX : total + size;
    }
    std::string name;
    if (!paths.empty()) {
        name = last_path_component(paths.front());
        if (name.empty()) name = paths.front();
    }
    if (paths.size() > 1) return {paths.size(), fmt::format("{} 等 {} 个 · {}", name, paths.size(), size_text(total))};
    return {paths.size(), fmt::format("{} · {}", name, size_text(total))};
}

std::string size_text(std::uint64_t bytes) {
    const double value = static_cast<double>(bytes);
    if (bytes < 1024) return fmt::format("{} B", bytes);
    if (bytes < 1024ull * 1024) return fmt::format("{:.0f} KB", value / 1024.0);
    if (bytes < 1024ull * 1024 * 1024) return fmt::format("{:.1f} MB", value / (1024.0 * 1024.0));
    return fmt::format("{:.1f} GB", value / (1024.0 * 1024.0 * 1024.0));
}

bool in_receive_dir(std::string_view path) {
    // Lower-casing ASCII is enough: the only other characters whose lower
    // case is ASCII are the Kelvin sign (k, not in the folder names) and the
    // dotted capital I (i followed by a combining dot, which cannot match).
    std::string folded = ascii_lowered(path);
    std::replace(folded.begin(), folded.end(), '/', '\\');
    return folded.find("\\downloads\\quillvane\\") != std::string::npos;
}

std::string file_set_signature(const std::vector<std::string>& paths) {
    std::string signature;
    for (const auto& path : paths) {
        const fs::path native = path_from_utf8(path);
        std::uint64_t size = 0;
        std::int64_t modified_ms = 0;
        std::error_code ec;
        const auto written = fs::last_write_time(native, ec);
        if (!ec) {
            size = readable_size(native);
            const auto since_epoch = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::file_clock::to_sys(written).time_since_epoch());
            modified_ms = std::max<std::int64_t>(0, since_epoch.count());
        }
        signature += fmt::format("{}|{}|{}\n", path, size, modified_ms);
    }
    return signature;
}

}  // namespace qv::session
