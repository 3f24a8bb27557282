#include "qv/net/video_sender.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "qv/core/command_line.hpp"
#include "qv/core/files.hpp"
#include "qv/core/log.hpp"
#include "qv/net/video_clock.hpp"
#include "qv/proto/frame.hpp"

namespace qv::net {
namespace {

constexpr std::string_view log_target = "qv_net::video";
constexpr std::size_t header_size = proto::fragment_header_size;

// Uniform in [0, 1) from the top 53 bits of the thread's generator.
double uniform_draw() {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return static_cast<double>(generator() >> 11) * 0x1.0p-53;
}

// The fragment payload size for this frame before the fragmenter's clamp.
std::size_t fragment_size(const VideoSender& sender, std::optional<std::size_t> max_datagram) {
    if (sender.frag_size) return *sender.frag_size;
    if (!max_datagram) return proto::max_fragment_chunk;
    return std::min(*max_datagram < header_size ? 0 : *max_datagram - header_size, proto::max_fragment_chunk);
}

Bytes timestamped(std::span<const std::uint8_t> frame) {
    Bytes payload;
    payload.reserve(8 + frame.size());
    const std::int64_t micros = now_micros();
    put_u64_be(payload, static_cast<std::uint64_t>(micros));
    payload.insert(payload.end(), frame.begin(), frame.end());
    return payload;
}

void start_backoff(VideoSender& sender, VideoClock::time_point now) {
    sender.backing_off = true;
    sender.backoff_since = now;
}

// Datagrams the peer will never take: waiting and key frames cannot mend it.
SendOutcome path_cannot_carry(VideoSender& sender, std::optional<std::size_t> max_datagram, std::size_t needed) {
    ++sender.unsendable_frames;
    if (!sender.path_unsendable) {
        sender.path_unsendable = true;
        if (max_datagram) {
            log::warn(log_target, "连接无法承载视频分片：最大数据报 {} 字节，至少需要 {} 字节，暂停推流", *max_datagram,
                      needed);
        } else {
            log::warn(log_target, "连接不支持数据报，无法发送视频，暂停推流");
        }
    }
    return SendOutcome::Unsendable;
}

}  // namespace

cli::EnvSetting<std::optional<std::size_t>> frag_chunk_setting() {
    constexpr const char* name = "QV_FRAG_CHUNK";
    const auto text = cli::env_text(name);
    if (!text) return {std::nullopt, std::nullopt};
    const auto asked = cli::read_unsigned(*text);
    if (!asked) return {std::nullopt, cli::env_value_note(name, *text, "不是整数", "视频分片按连接能带的大小切")};
    const std::size_t chunk =
        proto::clamp_fragment_chunk(static_cast<std::size_t>(std::min<std::uint64_t>(*asked, 1'000'000)));
    if (chunk == *asked) return {chunk, std::nullopt};
    return {chunk, cli::env_value_note(name, *text,
                                       fmt::format("不在 {} 到 {} 之间", proto::min_fragment_chunk,
                                                   proto::max_fragment_chunk),
                                       fmt::format("视频分片改按 {} 字节切", chunk))};
}

cli::EnvSetting<double> drop_rate_setting() {
    constexpr const char* name = "QV_DROP_RATE";
    constexpr double most = 0.5;
    const auto text = cli::env_text(name);
    if (!text) return {0.0, std::nullopt};
    std::string_view digits = *text;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    double asked = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), asked);
    // "inf" and "nan" parse too: no share a tester meant.
    if (digits.empty() || digits.starts_with('+') || error != std::errc{} || end != digits.data() + digits.size() ||
        !std::isfinite(asked)) {
        return {0.0, cli::env_value_note(name, *text, fmt::format("不是 0 到 {} 之间的小数", most), "不模拟丢包")};
    }
    const double rate = std::clamp(asked, 0.0, most);
    if (rate == asked) return {rate, std::nullopt};
    return {rate, cli::env_value_note(name, *text, fmt::format("不在 0 到 {} 之间", most),
                                      rate > 0 ? fmt::format("按 {} 模拟丢包", rate) : std::string("不模拟丢包"))};
}

VideoSender video_sender_new() {
    VideoSender sender;
    sender.frag_size = frag_chunk_setting().value;
    return sender;
}

bool send_datagram(VideoSender& sender, DatagramSink& connection, Bytes datagram) {
    if (sender.drop_rate > 0 && sender.drop_rate > uniform_draw()) {
        ++sender.simulated_drops;
        return true;
    }
    const std::size_t length = datagram.size();
    const auto sent = connection.send_datagram(std::move(datagram));
    if (sent) {
        ++sender.datagrams_sent;
        sender.bytes_sent += length;
        return true;
    }
    ++sender.send_failures;
    switch (sent.error()) {
    case DatagramRefusal::TooLarge: ++sender.too_large; break;
    case DatagramRefusal::ConnectionLost: ++sender.connection_lost; break;
    case DatagramRefusal::UnsupportedByPeer:
    case DatagramRefusal::DisabledLocally: ++sender.unsupported; break;
    }
    return false;
}

void send_parity(VideoSender& sender, DatagramSink& connection, std::uint32_t frame_id, std::uint16_t group_start,
                 std::uint16_t group_len, std::span<const std::uint8_t> parity) {
    if (connection.send_datagram(proto::parity_datagram(frame_id, group_start, group_len, parity))) {
        ++sender.parity_sent;
    }
}

SendOutcome send_frame(VideoSender& sender, DatagramSink& connection, std::span<const std::uint8_t> frame, bool is_key,
                       VideoClock::time_point now) {
    if (sender.backing_off) {
        const auto waited = now < *sender.backoff_since ? VideoClock::duration::zero() : now - *sender.backoff_since;
        if (is_key) {
            sender.backing_off = false;
            sender.backoff_since.reset();
        } else if (waited < send_backoff) {
            ++sender.skipped_frames;
            return SendOutcome::Skipped;
        } else {
            sender.backing_off = false;
            sender.backoff_since.reset();
            ++sender.backoffs_expired;
        }
    }

    const auto max_datagram = connection.max_datagram_size();
    const std::size_t size = fragment_size(sender, max_datagram);
    const std::size_t needed = header_size + proto::clamp_fragment_chunk(size);
    const std::uint32_t frame_id = sender.next_frame_id;
    if (!max_datagram || *max_datagram < needed) {
        // The id is used up so that the viewer sees the gap once video flows again.
        ++sender.next_frame_id;
        return path_cannot_carry(sender, max_datagram, needed);
    }
    if (sender.path_unsendable) {
        sender.path_unsendable = false;
        log::info(log_target, "连接恢复承载视频分片（最大数据报 {} 字节），继续推流", *max_datagram);
        if (!is_key) {
            // Frames were lost meanwhile: hold deltas back until a key frame.
            start_backoff(sender, now);
            return SendOutcome::Failed;
        }
    }

    const Bytes payload = timestamped(frame);
    auto cut = proto::fragment_frame(frame_id, payload, is_key ? proto::fragment_flag_key_frame : 0, size);
    ++sender.next_frame_id;
    if (!cut) {
        log::warn(log_target, "视频帧无法分片：{}", cut.error().display());
        start_backoff(sender, now);
        return SendOutcome::Failed;
    }
    std::vector<Bytes>& fragments = *cut;

    const std::size_t n = fragments.size();
    const bool with_parity = n >= 4;
    std::size_t group_len = 0;
    if (with_parity) {
        const std::size_t groups = is_key ? (n + 3) / 4 : (n + 7) / 8;
        group_len = (n + groups - 1) / groups;
    }

    std::size_t group_start = 0;
    std::size_t in_group = 0;
    Bytes parity;
    const auto flush_parity = [&] {
        send_parity(sender, connection, frame_id, static_cast<std::uint16_t>(group_start),
                    static_cast<std::uint16_t>(in_group), parity);
    };
    for (std::size_t i = 0; i < n; ++i) {
        const bool last = i + 1 == n;
        const std::size_t slice = fragments[i].size() - header_size;
        // A short last fragment stays out of the groups: the viewer repairs
        // only from fragments as long as the parity.
        if (with_parity && last && slice < size) {
            if (in_group > 0) flush_parity();
            if (!send_datagram(sender, connection, std::move(fragments[i]))) break;
            ++sender.frames_sent;
            return SendOutcome::Sent;
        }
        if (with_parity) proto::xor_into_parity(parity, std::span(fragments[i]).subspan(header_size));
        if (!send_datagram(sender, connection, std::move(fragments[i]))) break;
        ++in_group;
        if (with_parity && (last || in_group == group_len)) {
            flush_parity();
            group_start = i + 1;
            in_group = 0;
            parity.clear();
        }
        if (last) {
            ++sender.frames_sent;
            return SendOutcome::Sent;
        }
    }

    // A fragment was refused; the rest of the frame is useless to the viewer.
    start_backoff(sender, now);
    return SendOutcome::Failed;
}

}  // namespace qv::net
