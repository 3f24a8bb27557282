// The clipboard's text and file-list blocks, written by any program on the
// machine: the input is read both ways, and what is read writes back to a
// block that reads the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qv/core/utf.hpp"
#include "qv/winui/clipboard_blocks.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::winui;
    const std::span<const std::uint8_t> block(data, size);

    const std::string text = text_from_block(block);
    qv::fuzz::check(qv::is_valid_utf8(text), "block text is UTF-8");
    qv::fuzz::check(text_from_block(text_block(text)) == text, "text writes back to a block of the same text");

    // Narrow paths are taken as they are; only lists of UTF-8 paths can be written back.
    const auto as_is = [](std::string_view path) { return std::string(path); };
    const auto paths = paths_from_file_drop(block, as_is);
    for (const auto& path : paths) qv::fuzz::check(!path.empty(), "a listed path is never empty");
    if (!std::ranges::all_of(paths, [](const std::string& path) { return qv::is_valid_utf8(path); })) return 0;
    qv::fuzz::check(paths_from_file_drop(file_drop_block(paths), as_is) == paths,
                    "a path list writes back to a block of the same paths");
    return 0;
}
