#pragma once
// The receive folder a file target's stream wrote into. A stream that ends
// while a write-pool thread still writes one of its temporary files leaves
// that file's removal to the thread, once its write is done; the check waits
// for that (as long as a slow disk may need) before it calls a ".part" left.
#include <chrono>
#include <system_error>
#include <thread>

#include "check.hpp"
#include "qv/core/files.hpp"

namespace qv::fuzz {

inline bool holds_part_file(const fs::path& folder) {
    std::error_code ignored;
    for (const auto& entry : fs::directory_iterator(folder, ignored)) {
        if (entry.path().filename().string().find(".part") != std::string::npos) return true;
    }
    return false;
}

// Checks that nothing but complete files stays in `folder`, then empties it.
inline void check_no_part_file_left(const fs::path& folder) {
    using namespace std::chrono_literals;
    const auto give_up_at = std::chrono::steady_clock::now() + 5s;
    while (holds_part_file(folder) && std::chrono::steady_clock::now() < give_up_at) std::this_thread::sleep_for(1ms);
    check(!holds_part_file(folder), "no temporary file is left behind");
    std::error_code ignored;
    fs::remove_all(folder, ignored);
}

}  // namespace qv::fuzz
