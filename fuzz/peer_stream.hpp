#pragma once
// Fuzz input as what a peer sent on a stream: the first byte sets how many
// bytes one read returns at most (0: as written), the rest is written to the
// peer's end, which then finishes. The peer's end stays open, so the code
// under test can still write its answers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "qv/core/memory_stream.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::fuzz {

struct PeerStream {
    MemoryPipe pipe;
    MemoryStream& ours() { return *pipe.first; }
};

inline PeerStream peer_stream(std::span<const std::uint8_t> input) {
    PeerStream stream{memory_pipe()};
    if (!input.empty()) {
        stream.ours().set_max_read_chunk(input.front());
        input = input.subspan(1);
    }
    MemoryStream& peer = *stream.pipe.second;
    (void)testing::run_task(peer.write_all(input));
    (void)testing::run_task(peer.finish());
    return stream;
}

}  // namespace qv::fuzz
