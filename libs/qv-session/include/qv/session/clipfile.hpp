#pragma once
// Rules around received files and the files a user copies to send: where
// received files land, safe local names, numbered targets, the checks and
// batching of copied files, and the texts that describe them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "qv/core/files.hpp"
#include "qv/proto/file_offer.hpp"

namespace qv::session {

inline constexpr std::size_t max_batch_files = 64;
inline constexpr std::uint64_t max_batch_bytes = 4'294'967'296;  // 4 GiB, which still fits
inline constexpr std::uint64_t max_clip_file_size = proto::max_offer_file_size;
inline constexpr std::size_t max_file_name_chars = 120;
// The longest extension a cut name keeps; a longer one is cut with the rest.
inline constexpr std::size_t max_kept_extension_chars = 16;

// %USERPROFILE%\Downloads\Quillvane, or .\Downloads\Quillvane without
// USERPROFILE; the variable is used as it is. Not created here.
fs::path receive_dir();

// A safe local name for an offered file name: its last component, trimmed of
// dots and spaces, without characters Windows refuses, at most 120
// characters (a longer name loses the end of its stem and keeps its
// extension), and never a device name.
std::string sanitize_file_name(std::string_view name);

// True for CON, PRN, AUX, NUL, COM1-9, COM¹-COM³, LPT1-9, LPT¹-LPT³, CONIN$ and CONOUT$, in any
// case, also with an extension ("nul.txt"): names that open a device on Windows.
bool is_windows_device_name(std::string_view name);

// `name` split at its last dot, unless that dot begins the name: ("a.tar", "gz"),
// (".profile", none). `has_extension` is false without such a dot.
struct NameParts {
    std::string stem;
    std::string extension;
    bool has_extension = false;
};
NameParts split_file_name(std::string_view name);

// The names `unique_target_path` (received_file.hpp) tries after `name`
// itself: "report (1).pdf" ... "report (999).pdf", then "report-<process id>.pdf".
std::string numbered_name(std::string_view name, unsigned number);
std::string process_id_name(std::string_view name);
inline constexpr unsigned max_numbered_name = 999;

// True when file-system information can be read for `path` (links followed).
bool exists_now(const fs::path& path);

// One copied file to send.
struct ClipFile {
    std::string path;
    std::string name;
    std::uint64_t size = 0;

    bool operator==(const ClipFile&) const = default;
};

// One line of output, without its line break.
using LineSink = std::function<void(std::string_view line)>;

// Writes `line` and a line break to standard output in one piece; a failed write is ignored.
void print_line(std::string_view line);

// The copied paths that can be sent: regular files of at most 500 MiB, at
// most 64 of them. Every path left out is reported as a line.
std::vector<ClipFile> collect_clip_files(const std::vector<std::string>& paths, const LineSink& report = print_line);

// Consecutive batches of at most 64 files and 4 GiB (a single larger file
// forms a batch of its own), in the order of `files`.
std::vector<std::vector<ClipFile>> split_batches(std::vector<ClipFile> files);

struct BatchSummary {
    std::size_t count = 0;
    std::string text;  // "a.txt 等 3 个 · 3 KB"
};
BatchSummary batch_summary(const std::vector<std::string>& paths);

// "1023 B", "1 KB", "1.0 MB", "5.0 GB".
std::string size_text(std::uint64_t bytes);

// True for anything inside a folder "Downloads\Quillvane", in any case and
// with either separator: files that just arrived and must not be sent back.
bool in_receive_dir(std::string_view path);

// The last component of a path text with either separator, or empty when
// it has none ("C:\", "..").
std::string last_path_component(std::string_view path);

// One line "{path}|{size}|{modified, Unix ms}\n" per path, 0 for what cannot
// be read: equal signatures mean the same unchanged copied files.
std::string file_set_signature(const std::vector<std::string>& paths);

}  // namespace qv::session
