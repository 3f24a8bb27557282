/*
 * Answers viewers on the local network that broadcast the connection code, telling them the port
 * of the QUIC endpoint. spawn_lan_responder starts one detached thread, which binds a discovery
 * port and then loops over receive, check and reply. The spawning side and the thread share one
 * LanResponderState, through which later calls change the port without touching the thread.
 */
#include "reach/lan_responder.hpp"

#include <array>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "qv/net/lan.hpp"
#include "qv/proto/code.hpp"

namespace qv::host {

std::atomic<bool> lan_responder_started{false};

namespace {

constexpr std::size_t datagram_limit = 256;
constexpr std::chrono::milliseconds receive_error_pause{100};

// Null until the responder is first spawned. The pointer itself is used only under spawn_mutex;
// the thread works with its own copy and sees new ports through the atomic inside.
std::shared_ptr<LanResponderState>& responder_state() {
    static std::shared_ptr<LanResponderState> state;
    return state;
}

std::string endpoint_text(const asio::ip::udp::endpoint& peer) {
    if (peer.address().is_v6()) return fmt::format("[{}]:{}", peer.address().to_string(), peer.port());
    return fmt::format("{}:{}", peer.address().to_string(), peer.port());
}

}  // namespace

// Once the responder has started, only `quic_port` of a later call counts and its other arguments
// are ignored. Calls with 0, 5000, 0 and 6000 in turn do nothing, start the thread, silence it,
// and let it answer with 6000.
void spawn_lan_responder(SharedCode code_state, std::uint16_t quic_port, HostOutput output, void (*name_thread)()) {
    static std::mutex spawn_mutex;
    std::lock_guard lock(spawn_mutex);
    if (lan_responder_started.load()) {
        if (auto& state = responder_state()) state->quic_port.store(quic_port);
        return;
    }
    if (quic_port == 0) return;  // no endpoint to name yet
    // Set before the thread exists, so a start that fails is not tried again by later calls.
    lan_responder_started.store(true);
    auto state = std::make_shared<LanResponderState>();
    state->code_state = std::move(code_state);
    state->quic_port.store(quic_port);
    responder_state() = state;
    try {
        // The detached thread outlives this call, so everything it uses is captured by value.
        std::thread([state = std::move(state), output = std::move(output), name_thread] {
            if (name_thread != nullptr) name_thread();
            lan_responder_thread(state, output);
        }).detach();
    } catch (const std::system_error&) {
        // No responder: viewers can still connect by address.
    }
}

std::optional<asio::ip::udp::socket> bind_lan_port(asio::io_context& io, std::uint16_t first, std::uint16_t last) {
    // The counter is wider than a port: with `last` at 65535 a 16-bit one would wrap to 0 and the
    // loop would never end.
    for (std::uint32_t port = first; port <= last; ++port) {
        asio::ip::udp::socket socket(io);
        asio::error_code ec;
        socket.open(asio::ip::udp::v4(), ec);
        if (ec) continue;
        socket.bind({asio::ip::address_v4::any(), static_cast<std::uint16_t>(port)}, ec);
        if (ec) continue;
        socket.set_option(asio::socket_base::broadcast(true), ec);  // without it only direct requests arrive
        return socket;
    }
    return std::nullopt;
}

std::optional<std::string> discovery_answer(std::span<const std::uint8_t> datagram, const LanResponderState& state) {
    const auto message = net::parse_discovery_datagram(datagram);
    if (!message || message->kind != net::discovery_request) return std::nullopt;
    const std::string current = state.code_state ? state.code_state->get() : std::string();
    // The code's alphabet holds both cases of some letters ("k" and "K"), so
    // only separators are forgiven, never case.
    const auto asked = proto::normalize_code(message->code);
    const auto ours = proto::normalize_code(current);
    if (!asked || !ours || *asked != *ours) return std::nullopt;
    // Read once, so that the port tested for 0 is the port sent, even if another thread stores a
    // new one in between.
    const std::uint16_t port = state.quic_port.load();
    if (port == 0) return std::nullopt;
    return net::format_discovery_reply(current, port);
}

void answer_discovery(asio::ip::udp::socket& socket, const LanResponderState& state, const HostOutput& output,
                      const std::atomic<bool>& keep_running) {
    // One byte more than the limit tells a longer datagram from one that just fits.
    std::array<std::uint8_t, datagram_limit + 1> buffer{};
    while (keep_running.load()) {
        asio::ip::udp::endpoint sender;
        asio::error_code ec;
        const std::size_t length = socket.receive_from(asio::buffer(buffer), sender, 0, ec);
        // Windows reports an earlier reply that reached a closed port as connection_reset, and a
        // datagram larger than the buffer as message_size. Neither means the socket is broken.
        if (ec == asio::error::connection_reset || ec == asio::error::message_size) continue;
        if (ec) {
            // A lasting error is thus retried at most about ten times a second.
            std::this_thread::sleep_for(receive_error_pause);
            continue;
        }
        // Where an oversized datagram is cut off without an error, one of 300 bytes arrives as 257
        // and is dropped here.
        if (length > datagram_limit) continue;
        const auto reply = discovery_answer(std::span(buffer.data(), length), state);
        if (!reply) continue;
        socket.send_to(asio::buffer(*reply), sender, 0, ec);
        output.print(fmt::format("局域网发现：{} 用连接码接入", endpoint_text(sender)));
    }
}

void lan_responder_thread(std::shared_ptr<LanResponderState> state, HostOutput output) {
    // Never run: the socket needs a context to exist, but every call on it here blocks.
    asio::io_context io;
    auto socket = bind_lan_port(io, net::discovery_first_port, net::discovery_last_port);
    if (!socket) {
        output.eprint("局域网发现：47601~47610 都被占用，只能用 --connect 直连");
        return;
    }
    output.print(fmt::format("局域网发现：监听 UDP {}", socket->local_endpoint().port()));
    // Nothing clears this flag, so the loop ends only with the process.
    const std::atomic<bool> for_ever{true};
    answer_discovery(*socket, *state, output, for_ever);
}

}  // namespace qv::host
