#pragma once
// Reason texts crossing the C interface: copied into the caller's buffer byte
// by byte, always NUL-terminated, never past errlen.
#include <array>
#include <cstddef>
#include <string_view>

namespace qv::kernel {

void copy_error_text(char* err, std::size_t errlen, std::string_view text);

// The fixed reason buffer the facades hand to their backends.
class ReasonBuffer {
public:
    char* data() { return bytes_.data(); }
    std::size_t size() const { return bytes_.size(); }
    std::string_view text() const;
    void clear() { bytes_.fill('\0'); }

private:
    std::array<char, 256> bytes_{};
};

}  // namespace qv::kernel
