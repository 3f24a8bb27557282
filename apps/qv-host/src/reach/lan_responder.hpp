#pragma once
// The LAN responder: a viewer that knows only the connection code broadcasts
// it ("QVD1 <code>") to the ports 47601-47610; the host answers the sender
// with its code and the port of its QUIC endpoint ("QVD2 <code> <port>").
// It runs on its own blocking thread, qv-lan-responder, for the rest of the
// process once the host first waits on the local network.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include "base/output.hpp"
#include "base/shared_state.hpp"

namespace qv::host {

// Raised by the first spawn_lan_responder of the process.
extern std::atomic<bool> lan_responder_started;

// What one responder answers with: the code is read per request; the port
// follows the QUIC endpoint the host currently waits on.
struct LanResponderState {
    SharedCode code_state;
    std::atomic<std::uint16_t> quic_port{0};
};

// The first call with a port starts the detached responder thread; every call
// records the port that the current endpoint is bound to, or 0 once it has
// closed (nothing is answered then: no QUIC endpoint listens there).
// `name_thread` runs first on the new thread (the program names it there).
void spawn_lan_responder(SharedCode code_state, std::uint16_t quic_port, HostOutput output,
                         void (*name_thread)() = nullptr);

// The first port of first..last that binds on 0.0.0.0, with broadcast on;
// nothing when every one is taken.
std::optional<asio::ip::udp::socket> bind_lan_port(asio::io_context& io, std::uint16_t first, std::uint16_t last);

// The reply for one received datagram, or nothing when it is not a request
// for the current code (compared exactly, after normalising both).
std::optional<std::string> discovery_answer(std::span<const std::uint8_t> datagram, const LanResponderState& state);

// Answers requests on `socket` until `keep_running` reads false (checked after
// each datagram). Receive errors never make it spin: a reset report from an
// earlier reply or an oversized datagram is skipped, anything else pauses.
void answer_discovery(asio::ip::udp::socket& socket, const LanResponderState& state, const HostOutput& output,
                      const std::atomic<bool>& keep_running);

// The thread body: binds 47601-47610, reports, answers for ever.
void lan_responder_thread(std::shared_ptr<LanResponderState> state, HostOutput output);

}  // namespace qv::host
