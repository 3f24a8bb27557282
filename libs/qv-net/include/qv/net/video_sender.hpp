#pragma once
// The host's video datagram sender: each encoded frame, behind an 8-byte
// time stamp, is cut into fragments, groups of fragments get one XOR parity
// datagram each, and everything goes out as unreliable datagrams.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "qv/core/bytes.hpp"
#include "qv/core/command_line.hpp"
#include "qv/core/error.hpp"
#include "qv/net/datagram_sink.hpp"

namespace qv::net {

using VideoClock = std::chrono::steady_clock;

enum class SendOutcome : std::uint8_t {
    // Every fragment was accepted.
    Sent = 0,
    // Dropped during the back-off after a failure; no frame id used.
    Skipped = 1,
    // The frame did not go out and the viewer will need a key frame: the
    // caller asks the encoder for one, through its key-frame rate limit.
    Failed = 2,
    // The path cannot carry video datagrams at all (datagrams unsupported or
    // too small for one fragment). A lasting condition, reported once in the
    // log; asking for key frames would not help, so the caller does not.
    Unsendable = 3,
};

struct VideoSender {
    std::optional<std::size_t> frag_size;
    std::optional<VideoClock::time_point> backoff_since;
    std::uint64_t frames_sent = 0;
    std::uint64_t send_failures = 0;
    std::uint64_t datagrams_sent = 0;
    std::uint64_t parity_sent = 0;
    std::uint64_t bytes_sent = 0;
    std::uint64_t too_large = 0;
    std::uint64_t connection_lost = 0;
    std::uint64_t unsupported = 0;
    std::uint64_t simulated_drops = 0;
    std::uint64_t skipped_frames = 0;
    std::uint64_t backoffs_expired = 0;
    std::uint64_t unsendable_frames = 0;
    double drop_rate = 0.0;
    std::uint32_t next_frame_id = 1;
    bool backing_off = false;
    bool path_unsendable = false;  // the condition has been reported and still holds
};

inline constexpr auto send_backoff = std::chrono::milliseconds(1500);

// Reads QV_FRAG_CHUNK once.
VideoSender video_sender_new();

// QV_FRAG_CHUNK, read now (white space around it dropped): the fragment size,
// an unsigned integer held to 256..1200 (a number outside named with the size
// used); nothing, the size the path allows, when it is unset or empty, and in
// place of any other value, which the note names.
cli::EnvSetting<std::optional<std::size_t>> frag_chunk_setting();

// QV_DROP_RATE, read now (white space around it dropped): the share of video
// datagrams the loss simulation drops, a finite number held to 0..0.5 (a
// number outside named with the share used); 0, no simulation, when it is
// unset or empty, and in place of any other value, which the note names.
cli::EnvSetting<double> drop_rate_setting();

SendOutcome send_frame(VideoSender& sender, DatagramSink& connection, std::span<const std::uint8_t> frame, bool is_key,
                       VideoClock::time_point now = VideoClock::now());

// True when the datagram was accepted or dropped by the loss simulation.
bool send_datagram(VideoSender& sender, DatagramSink& connection, Bytes datagram);

// Parity is never dropped by the simulation and its refusal is not counted.
void send_parity(VideoSender& sender, DatagramSink& connection, std::uint32_t frame_id, std::uint16_t group_start,
                 std::uint16_t group_len, std::span<const std::uint8_t> parity);

}  // namespace qv::net
