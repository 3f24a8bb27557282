#include "qv/net/video_rx.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>

#include "qv/net/video_clock.hpp"
#include "qv/proto/frame.hpp"

namespace qv::net {
namespace {

constexpr std::size_t timestamp_size = 8;

using Groups = std::map<std::uint16_t, ParityGroup>;

// One past the last fragment a group covers; saturates at the highest
// fragment count a header can name.
std::size_t group_end(std::size_t start, std::size_t length) {
    return std::min(start + length, proto::max_fragments_per_frame);
}

void note_held(ParityGroup& group, std::size_t size) {
    ++group.held;
    if (!group.held_size) {
        group.held_size = size;
    } else if (*group.held_size != size) {
        group.uneven = true;
    }
}

// Rebuilds the group's one missing fragment once every other fragment of it
// below the frame's count is held, all as long as the parity. A group
// repairs at most once and the check before is constant, so the work stays
// within the bytes that arrived.
void repair(FrameInProgress& frame, std::uint16_t start, ParityGroup& group) {
    if (!frame.count) return;
    const std::size_t end = std::min<std::size_t>(group_end(start, group.length), *frame.count);
    if (end <= start || group.held + 1 != end - start) return;
    if (group.uneven || (group.held_size && *group.held_size != group.parity.size())) return;
    Bytes rebuilt = group.parity;
    std::optional<std::size_t> gap;
    std::size_t next = start;
    for (auto it = frame.pieces.lower_bound(start); it != frame.pieces.end() && it->first < end; ++it) {
        if (!gap && it->first != next) gap = next;
        next = std::size_t{it->first} + 1;
        proto::xor_into_parity(rebuilt, it->second);
    }
    note_held(group, rebuilt.size());
    frame.pieces.emplace(static_cast<std::uint16_t>(gap.value_or(next)), std::move(rebuilt));
}

// The group that covers fragment `index`, if any.
Groups::iterator group_of(Groups& groups, std::uint16_t index) {
    auto it = groups.upper_bound(index);
    if (it == groups.begin()) return groups.end();
    --it;
    return index < group_end(it->first, it->second.length) ? it : groups.end();
}

void add_piece(FrameInProgress& frame, std::uint16_t index, std::span<const std::uint8_t> bytes) {
    if (index >= *frame.count) return;
    const auto [piece, added] = frame.pieces.try_emplace(index, bytes.begin(), bytes.end());
    if (!added) return;  // a duplicate: the first copy stays
    const auto group = group_of(frame.parity, index);
    if (group == frame.parity.end()) return;
    note_held(group->second, piece->second.size());
    repair(frame, group->first, group->second);
}

void add_parity(FrameInProgress& frame, std::uint16_t start, std::uint16_t length,
                std::span<const std::uint8_t> bytes) {
    const std::size_t end = group_end(start, length);
    if (end <= start || (frame.count && start >= *frame.count)) return;
    const auto same_start = frame.parity.find(start);
    if (same_start != frame.parity.end()) {
        // The same group again replaces its parity; another one from this
        // start overlaps it.
        if (same_start->second.length != length) return;
        same_start->second.parity.assign(bytes.begin(), bytes.end());
        repair(frame, start, same_start->second);
        return;
    }
    const auto next = frame.parity.upper_bound(start);
    if (next != frame.parity.end() && next->first < end) return;
    if (next != frame.parity.begin()) {
        const auto& [previous_start, previous] = *std::prev(next);
        if (group_end(previous_start, previous.length) > start) return;
    }
    ParityGroup group{.length = length, .parity = Bytes(bytes.begin(), bytes.end())};
    for (auto it = frame.pieces.lower_bound(start); it != frame.pieces.end() && it->first < end; ++it) {
        note_held(group, it->second.size());
    }
    const auto added = frame.parity.emplace_hint(next, start, std::move(group));
    repair(frame, start, added->second);
}

// The first data fragment gives the frame its shape: parity held for groups
// beyond its count goes.
void take_shape(FrameInProgress& frame, const proto::FragmentHeader& header) {
    frame.count = header.count;
    frame.key = header.is_key_frame();
    frame.parity.erase(frame.parity.lower_bound(header.count), frame.parity.end());
}

std::uint64_t latency_since(std::uint64_t sent_micros) {
    const std::int64_t now = now_micros();
    if (now <= 0 || sent_micros >= static_cast<std::uint64_t>(now)) return 0;
    return static_cast<std::uint64_t>(now) - sent_micros;
}

}  // namespace

void LatencySamples::add(std::uint64_t micros) {
    ++seen_;
    if (values_.size() < capacity) {
        values_.push_back(micros);
        return;
    }
    const std::uint64_t slot = std::uniform_int_distribution<std::uint64_t>(0, seen_ - 1)(generator_);
    if (slot < capacity) values_[slot] = micros;
}

std::optional<ReceivedFrame> video_rx_try_complete(VideoRx& rx) {
    if (!rx.current || !rx.current->count || *rx.current->count == 0) return std::nullopt;
    FrameInProgress& frame = *rx.current;
    // Only fragments below the count are held, repairs included.
    if (frame.pieces.size() < *frame.count) return std::nullopt;

    std::size_t total = 0;
    for (const auto& [index, piece] : frame.pieces) total += piece.size();
    if (total < timestamp_size) {
        ++rx.incomplete;
        rx.current.reset();
        return std::nullopt;
    }

    // Join the fragments, peeling the time stamp off the front as it passes.
    std::uint8_t stamp[timestamp_size];
    std::size_t stamp_len = 0;
    ReceivedFrame done;
    done.payload.reserve(total - timestamp_size);
    for (const auto& [index, bytes] : frame.pieces) {
        std::span<const std::uint8_t> piece = bytes;
        const std::size_t into_stamp = std::min(piece.size(), timestamp_size - stamp_len);
        // An empty fragment has no bytes to copy, and maybe no buffer at all.
        if (into_stamp > 0) std::memcpy(stamp + stamp_len, piece.data(), into_stamp);
        stamp_len += into_stamp;
        piece = piece.subspan(into_stamp);
        done.payload.insert(done.payload.end(), piece.begin(), piece.end());
    }
    done.latency_us = latency_since(get_u64_be(stamp));
    done.frame_id = frame.frame_id;
    done.key = frame.key;

    ++rx.completed;
    rx.latency_samples.add(done.latency_us);
    rx.last_done_id = frame.frame_id;
    rx.current.reset();
    return done;
}

std::optional<ReceivedFrame> video_rx_push(VideoRx& rx, std::span<const std::uint8_t> datagram) {
    const auto header = proto::FragmentHeader::parse(datagram);
    if (!header || header->frame_id <= rx.last_done_id) return std::nullopt;
    // A straggler of a frame already given up must not end the one in progress.
    if (rx.current && header->frame_id < rx.current->frame_id) return std::nullopt;
    ++rx.datagrams;

    if (!rx.current || header->frame_id != rx.current->frame_id) {
        if (rx.current) {
            if (auto finished = video_rx_try_complete(rx)) {
                rx.ready.push_back(std::move(*finished));
            } else if (rx.current) {
                ++rx.replaced;
            }
        }
        rx.current.emplace();
        rx.current->frame_id = header->frame_id;
    }

    FrameInProgress& frame = *rx.current;
    const auto bytes = proto::fragment_payload(datagram);
    if (header->is_parity()) {
        add_parity(frame, header->index, header->count, bytes);
    } else if (frame.count) {
        add_piece(frame, header->index, bytes);
    } else {
        take_shape(frame, *header);
        add_piece(frame, header->index, bytes);
        // Parity that came first may now cover a group one fragment short.
        for (auto& [start, group] : frame.parity) repair(frame, start, group);
    }

    if (auto finished = video_rx_try_complete(rx)) rx.ready.push_back(std::move(*finished));
    if (rx.ready.empty()) return std::nullopt;
    ReceivedFrame front = std::move(rx.ready.front());
    rx.ready.pop_front();
    return front;
}

std::uint64_t percentile(std::span<const std::uint64_t> values, double p) {
    if (values.empty()) return 0;
    std::vector<std::uint64_t> sorted(values.begin(), values.end());
    std::sort(sorted.begin(), sorted.end());
    const double wanted = std::ceil(static_cast<double>(sorted.size()) * p / 100.0);
    std::size_t rank = 0;
    if (wanted >= static_cast<double>(sorted.size())) {
        rank = sorted.size();
    } else if (wanted > 0) {
        rank = static_cast<std::size_t>(wanted);
    }
    const std::size_t index = std::min(std::max<std::size_t>(rank, 1) - 1, sorted.size() - 1);
    return sorted[index];
}

}  // namespace qv::net
