#pragma once
// An in-memory datagram sink for driving the video sender in tests.
#include <cstddef>
#include <optional>
#include <vector>

#include "qv/net/video_sender.hpp"

namespace qv::net::testing {

class MemorySink : public DatagramSink {
public:
    std::optional<std::size_t> max_size = 1200;
    // Refuse the datagram with this 0-based position among all offered ones.
    std::optional<std::size_t> refuse_at;
    DatagramRefusal refusal = DatagramRefusal::ConnectionLost;
    std::vector<Bytes> sent;
    std::size_t offered = 0;

    std::optional<std::size_t> max_datagram_size() const override { return max_size; }

    Result<void, DatagramRefusal> send_datagram(Bytes datagram) override {
        const std::size_t position = offered++;
        if (refuse_at && *refuse_at == position) return std::unexpected(refusal);
        if (max_size && datagram.size() > *max_size) return std::unexpected(DatagramRefusal::TooLarge);
        if (!max_size) return std::unexpected(DatagramRefusal::UnsupportedByPeer);
        sent.push_back(std::move(datagram));
        return {};
    }
};

}  // namespace qv::net::testing
