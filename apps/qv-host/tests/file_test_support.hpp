#pragma once
// What the host's file tests share: the receive folder read back, file
// contents of a known pattern, the toasts shown, the viewer's end of a
// tagged stream, and `qv::pause`.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "qv/core/bytes.hpp"
#include "qv/core/files.hpp"
#include "qv/core/pause.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/testing/run_task.hpp"
#include "transfer/file_sender.hpp"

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

// The next stream the host opens, with its 4-byte tag read and checked; none
// once the connection is gone. Exactly the tag: what follows is the
// receiver's to read.
inline asio::awaitable<std::optional<net::QuicStream>> accept_tagged(net::Connection viewer, std::string tag) {
    auto accepting = viewer.accept_bidi();
    auto stream = co_await std::move(accepting);
    if (!stream) co_return std::nullopt;
    auto reading = qv::testing::read_exactly(*stream, tag.size());
    const Bytes got = co_await std::move(reading);
    EXPECT_EQ(std::string(got.begin(), got.end()), tag);
    co_return std::move(*stream);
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
