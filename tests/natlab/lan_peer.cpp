// One side of the NAT lab's LAN discovery case, in its own namespace:
//   lan_peer host <code> <quic port> [--crash-after-answer]
//       the host's real responder, until its standard input closes: then it
//       ends with 0. --crash-after-answer aborts once it has answered a
//       search (for proving that the lab sees a peer's crash).
//   lan_peer viewer <code> <expected>  the viewer's search with its real probe;
//                                      <expected> is "ip:port" or "none"
// The viewer prints "FOUND ip:port" or "NONE" and exits 0 when that was expected.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "qv/net/lan.hpp"
#include "qv/proto/code.hpp"
#include "reach/lan_responder.hpp"
#include "session/lan_discover.hpp"
#include "session/lan_interfaces.hpp"

namespace {

void print_line(std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

int run_host(const std::string& code, int port, bool crash_after_answer) {
    qv::host::LanResponderState state;
    state.code_state = std::make_shared<qv::host::CodeState>(code);
    state.quic_port = static_cast<std::uint16_t>(port);
    asio::io_context io;
    auto socket = qv::host::bind_lan_port(io, qv::net::discovery_first_port, qv::net::discovery_last_port);
    if (!socket) {
        print_line("局域网发现：47601~47610 都被占用");
        return 1;
    }
    const std::uint16_t listening = socket->local_endpoint().port();
    print_line("局域网发现：监听 UDP " + std::to_string(listening));
    // The responder prints a line for each answer it sent, and nothing else.
    const auto answered = [crash_after_answer](std::string_view line) {
        print_line(line);
        if (crash_after_answer) std::abort();
    };
    std::atomic<bool> keep_running{true};
    std::thread responder(
        [&] { qv::host::answer_discovery(*socket, state, qv::host::HostOutput{answered, print_line}, keep_running); });
    while (std::fgetc(stdin) != EOF) {
    }
    // The responder looks at the flag after each datagram: one to itself
    // wakes it.
    keep_running = false;
    asio::ip::udp::socket waker(io, asio::ip::udp::v4());
    asio::error_code ec;
    waker.send_to(asio::buffer("stop", 4), asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), listening), 0,
                  ec);
    responder.join();
    return ec ? 1 : 0;
}

int run_viewer(const std::string& typed, const std::string& expected) {
    for (const auto& address : qv::viewer::ipv4_broadcast_addresses()) print_line("broadcast " + address.to_string());
    const auto code = qv::proto::normalize_code(typed);
    if (!code) {
        print_line("bad code");
        return 2;
    }
    const auto found = qv::viewer::lan_discover(*code, std::chrono::milliseconds(1200));
    if (!found) {
        print_line("ERROR " + found.error().display());
        return 1;
    }
    const std::string seen = *found ? (*found)->address().to_string() + ":" + std::to_string((*found)->port()) : "none";
    print_line(*found ? "FOUND " + seen : "NONE");
    return seen == expected ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string role = argv[1];
    const bool crash_after_answer = argc == 5 && std::string_view(argv[4]) == "--crash-after-answer";
    if (role == "host" && (argc == 4 || crash_after_answer)) return run_host(argv[2], std::stoi(argv[3]), crash_after_answer);
    if (argc != 4) return 2;
    if (role == "viewer") return run_viewer(argv[2], argv[3]);
    return 2;
}
