// One side of the NAT lab's LAN discovery case, in its own namespace:
//   lan_peer host <code> <quic port>   the host's real responder, until killed
//   lan_peer viewer <code> <expected>  the viewer's search with its real probe;
//                                      <expected> is "ip:port" or "none"
// The viewer prints "FOUND ip:port" or "NONE" and exits 0 when that was expected.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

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

int run_host(const std::string& code, int port) {
    auto state = std::make_shared<qv::host::LanResponderState>();
    state->code_state = std::make_shared<qv::host::CodeState>(code);
    state->quic_port = static_cast<std::uint16_t>(port);
    qv::host::lan_responder_thread(state, qv::host::HostOutput{print_line, print_line});
    return 1;  // the responder only returns when it could not listen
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
    if (argc != 4) return 2;
    const std::string role = argv[1];
    if (role == "host") return run_host(argv[2], std::stoi(argv[3]));
    if (role == "viewer") return run_viewer(argv[2], argv[3]);
    return 2;
}
