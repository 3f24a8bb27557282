#pragma once
// Video datagrams: every fragment of an encoded frame, and every XOR parity
// datagram that protects a group of fragments, starts with a 9-byte
// big-endian header.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "qv/core/bytes.hpp"
#include "qv/core/error.hpp"

namespace qv::proto {

inline constexpr std::size_t fragment_header_size = 9;

// Flags byte of the header.
inline constexpr std::uint8_t fragment_flag_key_frame = 1;
inline constexpr std::uint8_t fragment_flag_last = 2;
inline constexpr std::uint8_t fragment_flag_parity = 4;

// Fragment payload sizes that `fragment_frame` cuts with.
inline constexpr std::size_t min_fragment_chunk = 256;
inline constexpr std::size_t max_fragment_chunk = 1200;

// `index` and `count` are 16-bit: one frame has at most this many fragments.
inline constexpr std::size_t max_fragments_per_frame = 65535;

struct FragmentHeader {
    std::uint32_t frame_id = 0;
    // Position in the frame; in a parity datagram the first index of its group.
    std::uint16_t index = 0;
    // Fragments of the frame; in a parity datagram the fragments it covers.
    std::uint16_t count = 0;
    std::uint8_t flags = 0;

    std::array<std::uint8_t, fragment_header_size> encode() const;
    void append_to(Bytes& out) const;

    // Nothing for a datagram shorter than the header.
    static std::optional<FragmentHeader> parse(std::span<const std::uint8_t> datagram);

    bool is_key_frame() const { return (flags & fragment_flag_key_frame) != 0; }
    bool is_last() const { return (flags & fragment_flag_last) != 0; }
    bool is_parity() const { return (flags & fragment_flag_parity) != 0; }

    bool operator==(const FragmentHeader&) const = default;
};

// The bytes after the header of a datagram (empty when it has no header).
std::span<const std::uint8_t> fragment_payload(std::span<const std::uint8_t> datagram);

// `requested_chunk` clamped to 256..1200.
std::size_t clamp_fragment_chunk(std::size_t requested_chunk);

// Cuts `payload` into the datagrams of frame `frame_id`, in index order. Every
// fragment carries `flags`; the one with the highest index also carries the
// last-fragment flag. An empty payload still gives one (header-only)
// fragment. Fails, without cutting anything, when the payload needs more
// fragments than the 16-bit header fields can number.
Result<std::vector<Bytes>> fragment_frame(std::uint32_t frame_id, std::span<const std::uint8_t> payload,
                                          std::uint8_t flags, std::size_t requested_chunk);

// XOR parity over a group of fragments. The parity payload is the XOR of the
// group's fragment payloads, each zero-padded to the longest; one lost
// fragment of the group is the XOR of the parity payload and the others.

// Extends `parity` with zeros to the length of `fragment_payload` when it is
// shorter, then XORs the payload into its first bytes.
void xor_into_parity(Bytes& parity, std::span<const std::uint8_t> fragment_payload);

// The parity datagram of the group of `group_len` fragments from `group_start`:
// header with flags exactly 4, then the parity payload.
Bytes parity_datagram(std::uint32_t frame_id, std::uint16_t group_start, std::uint16_t group_len,
                      std::span<const std::uint8_t> parity);

// The missing payload of a group from its parity payload and the payloads of
// all other fragments of the group; nothing unless each of those has exactly
// the parity payload's length.
std::optional<Bytes> rebuild_fragment(std::span<const std::uint8_t> parity,
                                      std::span<const std::span<const std::uint8_t>> others);

}  // namespace qv::proto
