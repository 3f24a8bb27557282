#pragma once
// The values start-up produces and keeps for the whole process. Each part
// that reads them gets only its own share: the authentication, the controller
// loop and the sessions; the rest is start-up's and the tray's.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/options.hpp"
#include "base/shared_state.hpp"
#include "base/turned_away.hpp"
#include "qv/auth/limiter.hpp"
#include "qv/core/files.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/net/identity.hpp"

namespace qv::host {

// The run-time limit (--seconds) has passed; never without one.
inline bool deadline_reached(const std::optional<std::chrono::steady_clock::time_point>& deadline,
                             std::chrono::steady_clock::time_point now) {
    return deadline && now >= *deadline;
}

// What authenticating a controller needs.
struct AuthContext {
    fs::path credential_path;                      // read afresh for every connection
    net::Fingerprint identity_digest{};            // bound into the proof
    std::shared_ptr<auth::SharedLimiter> limiter;  // counts failed proofs across all connections
    // Connections that ended before they began to authenticate: counted
    // here, printed by the controller loop as one line now and then.
    std::shared_ptr<TurnedAwayTally> turned_away = std::make_shared<TurnedAwayTally>();
};

// What the controller loop needs: the code, the port, the run-time limit and
// how to reach the signalling server.
struct LoopContext {
    SharedCode code_state;
    std::uint32_t listen_port = default_listen_port;  // the low 16 bits are the port
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::optional<std::string> server_explicit;
    std::string server;
    std::vector<std::string> signal_pins;  // the server certificate's accepted digests (the build's)
    bool no_server = false;
    // A server is built in or named; without one the local network is the
    // only way in, and there is no signalling to go back to.
    bool server_known = true;
    bool tcp = false;
    bool relay_allowed = true;

    std::uint16_t port() const { return static_cast<std::uint16_t>(listen_port & 0xFFFF); }
    bool deadline_reached(std::chrono::steady_clock::time_point now) const {
        return host::deadline_reached(deadline, now);
    }
};

// What every session needs: the media kernel, the screen and the capture and
// encoder settings, and the files queued for the controller.
struct SessionContext {
    std::optional<kernel::KernelHandle> kernel;  // set from the kernel step on, for the whole process
    kernel::ScreenInfo screen;
    std::uint32_t kbps = 0;
    std::uint32_t capture_fps = default_capture_fps;
    std::uint32_t monitor = 0;
    bool no_skip = false;
    SharedSendQueue send_queue;
};

struct HostContext {
    Args args;  // the program path first
    fs::path identity_path;
    net::Identity identity;
    std::string fingerprint;
    fs::path code_path;
    KernelCaps caps{};
    AuthContext auth;
    LoopContext loop;
    SessionContext session;
};

}  // namespace qv::host
