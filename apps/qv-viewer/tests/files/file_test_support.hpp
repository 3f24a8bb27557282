#pragma once
// What the file tests share: a recording desktop and console, the receiving
// setup over a temporary folder, the sender's records built with the
// libraries' own encoders (the host's writer, byte for byte), and the names
// a folder holds.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "files/incoming_streams.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/files.hpp"
#include "qv/proto/file_offer.hpp"

namespace qv::viewer::testing {

// Lines and toasts from any thread.
struct Recorder {
    std::mutex mutex;
    std::vector<std::string> lines;
    std::vector<std::string> errors;
    std::vector<std::string> toasts;  // "title|body"
    std::vector<std::vector<std::string>> clipboard;
    PictureWindow window = PictureWindow::Absent;
    bool clipboard_works = true;

    ViewerOutput output() {
        return ViewerOutput{[this](std::string_view line) {
                                std::lock_guard lock(mutex);
                                lines.emplace_back(line);
                            },
                            [this](std::string_view line) {
                                std::lock_guard lock(mutex);
                                errors.emplace_back(line);
                            }};
    }
    FileDesktop desktop() {
        return FileDesktop{[this](std::string_view title, std::string_view body) {
                               std::lock_guard lock(mutex);
                               toasts.push_back(std::string(title) + "|" + std::string(body));
                           },
                           [this](std::span<const std::string> paths) {
                               std::lock_guard lock(mutex);
                               if (clipboard_works) clipboard.emplace_back(paths.begin(), paths.end());
                               return clipboard_works;
                           },
                           [this] { return window; }};
    }
    bool printed(std::string_view text) {
        std::lock_guard lock(mutex);
        for (const auto& line : lines) {
            if (line.find(text) != std::string::npos) return true;
        }
        return false;
    }
};

inline Bytes offer_bytes(std::string_view name, std::uint64_t size) {
    auto offer = proto::encode_file_offer(name, size);
    return offer ? *offer : Bytes{};
}

// A raw offer, also one the encoder would refuse.
inline Bytes raw_offer(std::string_view name, std::uint64_t size) {
    Bytes out;
    put_u16_le(out, static_cast<std::uint16_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    put_u64_le(out, size);
    return out;
}

inline void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// The names in `folder`, sorted; none when it is missing.
inline std::vector<std::string> files_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
        names.push_back(path_text(entry.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
}

// The names in `folder` once they are `expected`, or as they are after five
// seconds: a dropped file goes once the pool's write in progress on it is done.
inline std::vector<std::string> settled_files_in(const std::filesystem::path& folder,
                                                 const std::vector<std::string>& expected) {
    for (int i = 0; i < 500 && files_in(folder) != expected; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return files_in(folder);
}

}  // namespace qv::viewer::testing
