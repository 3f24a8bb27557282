/*
 * Cuts reason texts to fit a caller's buffer and reads them back up to the terminator.
 */
#include "base/error_text.hpp"

#include <algorithm>
#include <cstring>

namespace qv::kernel {

void copy_error_text(char* err, std::size_t errlen, std::string_view text) {
    if (err == nullptr || errlen == 0) return;
    const std::size_t count = std::min(text.size(), errlen - 1);
    std::memcpy(err, text.data(), count);
    err[count] = '\0';
}

std::string_view ReasonBuffer::text() const {
    // Without a NUL, find returns the end, so the text is the whole buffer.
    const auto end = std::find(bytes_.begin(), bytes_.end(), '\0');
    return {bytes_.data(), static_cast<std::size_t>(end - bytes_.begin())};
}

}  // namespace qv::kernel
