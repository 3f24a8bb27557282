// Offered file names become local names: whatever the peer sends, the result
// is one plain component Windows keeps as it is, a cut keeps its extension,
// and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.hpp"
#include "qv/core/utf.hpp"
#include "qv/session/clipfile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qv::session;
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const std::string safe = sanitize_file_name(name);
    qv::fuzz::check(!safe.empty(), "a name is never empty");
    for (std::size_t i = 0; i < safe.size(); ++i) {
        const auto byte = static_cast<unsigned char>(safe[i]);
        const auto next = i + 1 < safe.size() ? static_cast<unsigned char>(safe[i + 1]) : 0;
        qv::fuzz::check(byte >= 0x20 && std::string_view("\"*/:<>?\\|").find(safe[i]) == std::string_view::npos,
                        "no character Windows refuses");
        qv::fuzz::check(byte != 0x7F && !(byte == 0xC2 && next >= 0x80 && next <= 0x9F), "no DEL or C1 control");
    }
    for (std::size_t i = 0; i < safe.size();) {
        qv::fuzz::check(!qv::steers_the_line(qv::decode_utf8(safe, i)), "nothing that reorders or ends the line");
    }
    qv::fuzz::check(safe.back() != '.' && safe.back() != ' ', "no trailing dot or space");
    qv::fuzz::check(safe != "." && safe != "..", "never a folder reference");
    qv::fuzz::check(!is_windows_device_name(safe), "never a device name");
    qv::fuzz::check(qv::utf8_char_count(safe) <= max_file_name_chars, "at most 120 characters");
    if (qv::is_valid_utf8(name)) qv::fuzz::check(qv::is_valid_utf8(safe), "UTF-8 stays UTF-8");
    // A plain name given a short extension keeps it, however long the name.
    if (name.find_first_of("/\\") == std::string_view::npos && name.find_first_not_of(". ") != std::string_view::npos) {
        qv::fuzz::check(sanitize_file_name(std::string(name) + ".txt").ends_with(".txt"), "a cut keeps the extension");
    }
    qv::fuzz::check(sanitize_file_name(safe) == safe, "a clean name stays as it is");

    const std::string last = last_path_component(name);
    qv::fuzz::check(last.find_first_of("/\\") == std::string::npos, "a last component has no separator");
    (void)split_file_name(safe);
    (void)numbered_name(safe, max_numbered_name);
    return 0;
}
