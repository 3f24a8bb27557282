#pragma once
// Frames measured in fragments, for the video sender and receiver tests.
#include <cstddef>
#include <cstdint>

#include "qv/core/bytes.hpp"

namespace qv::net::testing {

// The fragment size the tests give the sender.
inline constexpr std::size_t chunk_size = 256;

// A frame whose timestamped payload makes `fragments` fragments of chunk_size
// bytes, the last one `short_by` bytes shorter; `seed` varies the content.
inline Bytes frame_of(std::size_t fragments, std::size_t short_by = 0, std::uint8_t seed = 1) {
    Bytes frame(fragments * chunk_size - short_by - 8);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return frame;
}

}  // namespace qv::net::testing
