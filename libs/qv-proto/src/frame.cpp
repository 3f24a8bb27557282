#include "qv/proto/frame.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace qv::proto {

std::array<std::uint8_t, fragment_header_size> FragmentHeader::encode() const {
    return {static_cast<std::uint8_t>(frame_id >> 24),
            static_cast<std::uint8_t>(frame_id >> 16),
            static_cast<std::uint8_t>(frame_id >> 8),
            static_cast<std::uint8_t>(frame_id),
            static_cast<std::uint8_t>(index >> 8),
            static_cast<std::uint8_t>(index),
            static_cast<std::uint8_t>(count >> 8),
            static_cast<std::uint8_t>(count),
            flags};
}

void FragmentHeader::append_to(Bytes& out) const {
    const auto header = encode();
    out.insert(out.end(), header.begin(), header.end());
}

std::optional<FragmentHeader> FragmentHeader::parse(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < fragment_header_size) return std::nullopt;
    return FragmentHeader{get_u32_be(datagram), get_u16_be(datagram.subspan(4)), get_u16_be(datagram.subspan(6)),
                          datagram[8]};
}

std::span<const std::uint8_t> fragment_payload(std::span<const std::uint8_t> datagram) {
    if (datagram.size() < fragment_header_size) return {};
    return datagram.subspan(fragment_header_size);
}

std::size_t clamp_fragment_chunk(std::size_t requested_chunk) {
    return std::clamp(requested_chunk, min_fragment_chunk, max_fragment_chunk);
}

Result<std::vector<Bytes>> fragment_frame(std::uint32_t frame_id, std::span<const std::uint8_t> payload,
                                          std::uint8_t flags, std::size_t requested_chunk) {
    const std::size_t chunk = clamp_fragment_chunk(requested_chunk);
    const std::size_t count = std::max<std::size_t>(1, (payload.size() + chunk - 1) / chunk);
    // Beyond this the 16-bit index and count would wrap and the receiver
    // would assemble a different frame than was sent.
    if (count > max_fragments_per_frame) {
        return fail(
            fmt::format("视频帧过大：{} 字节需要 {} 个分片，上限 {}", payload.size(), count, max_fragments_per_frame));
    }
    std::vector<Bytes> fragments;
    fragments.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t begin = i * chunk;
        const std::size_t end = std::min(begin + chunk, payload.size());
        const bool last = i + 1 == count;
        const FragmentHeader header{frame_id, static_cast<std::uint16_t>(i), static_cast<std::uint16_t>(count),
                                    static_cast<std::uint8_t>(last ? (flags | fragment_flag_last) : flags)};
        Bytes& fragment = fragments.emplace_back(fragment_header_size + (end - begin));
        const auto encoded = header.encode();
        std::memcpy(fragment.data(), encoded.data(), encoded.size());
        if (end > begin) std::memcpy(fragment.data() + fragment_header_size, payload.data() + begin, end - begin);
    }
    return fragments;
}

void xor_into_parity(Bytes& parity, std::span<const std::uint8_t> fragment_payload) {
    if (parity.size() < fragment_payload.size()) parity.resize(fragment_payload.size(), 0);
    std::size_t i = 0;
    // Whole machine words first; the parity sits on the path of every frame.
    for (; i + sizeof(std::uint64_t) <= fragment_payload.size(); i += sizeof(std::uint64_t)) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy(&a, parity.data() + i, sizeof a);
        std::memcpy(&b, fragment_payload.data() + i, sizeof b);
        a ^= b;
        std::memcpy(parity.data() + i, &a, sizeof a);
    }
    for (; i < fragment_payload.size(); ++i) parity[i] ^= fragment_payload[i];
}

Bytes parity_datagram(std::uint32_t frame_id, std::uint16_t group_start, std::uint16_t group_len,
                      std::span<const std::uint8_t> parity) {
    Bytes datagram;
    datagram.reserve(fragment_header_size + parity.size());
    FragmentHeader{frame_id, group_start, group_len, fragment_flag_parity}.append_to(datagram);
    datagram.insert(datagram.end(), parity.begin(), parity.end());
    return datagram;
}

std::optional<Bytes> rebuild_fragment(std::span<const std::uint8_t> parity,
                                      std::span<const std::span<const std::uint8_t>> others) {
    Bytes rebuilt(parity.begin(), parity.end());
    for (const auto& other : others) {
        if (other.size() != parity.size()) return std::nullopt;
        xor_into_parity(rebuilt, other);
    }
    return rebuilt;
}

}  // namespace qv::proto
