#pragma once
// What the host's file tests share: the receive folder read back, file
// contents of a known pattern, the toasts shown, and `qv::pause`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "channels/file_sender.hpp"
#include "qv/core/bytes.hpp"
#include "qv/core/files.hpp"
#include "qv/core/pause.hpp"

namespace qv::host::testing {

// The folder's entries by name with their contents; none when it is missing.
inline std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
    std::map<std::string, std::string> files;
    if (!std::filesystem::exists(folder)) return files;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        files[path_text(entry.path().filename())] = read_file(entry.path()).value_or("<unreadable>");
    }
    return files;
}

// Bytes that differ from `seed` on and do not repeat within a QUIC packet.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7 + i / 251);
    return bytes;
}

using Toast = std::pair<std::string, std::string>;

// The toasts shown (title, body), read while the senders still run.
struct Toasts {
    std::mutex mutex;
    std::vector<Toast> shown;
    Notify notify() {
        return [this](std::string_view title, std::string_view body) {
            std::lock_guard lock(mutex);
            shown.emplace_back(title, body);
        };
    }
    std::vector<Toast> now() {
        std::lock_guard lock(mutex);
        return shown;
    }
};

}  // namespace qv::host::testing
