#pragma once
// The values start-up produces and keeps for the whole process; the
// controller loop, the authentication and the sessions read them.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/options.hpp"
#include "base/shared_state.hpp"
#include "qv/auth/limiter.hpp"
#include "qv/core/files.hpp"
#include "qv/kernel/bindings.hpp"
#include "qv/net/identity.hpp"

namespace qv::host {

struct HostContext {
    Args args;  // the program path first
    fs::path credential_path;
    fs::path identity_path;
    net::Identity identity;
    net::Fingerprint identity_digest{};
    std::string fingerprint;
    fs::path code_path;
    SharedCode code_state;
    SharedSendQueue send_queue;
    std::uint32_t listen_port = default_listen_port;  // the low 16 bits are the port
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::uint32_t capture_fps = default_capture_fps;
    std::uint32_t monitor = 0;
    bool no_skip = false;
    std::optional<kernel::KernelHandle> kernel;  // set from the kernel step on, for the whole process
    KernelCaps caps{};
    kernel::ScreenInfo screen;
    std::uint32_t kbps = 0;
    std::optional<std::string> server_explicit;
    std::string server;
    std::vector<std::string> signal_pins;  // the server certificate's accepted digests (the build's)
    bool no_server = false;
    bool tcp = false;
    bool relay_allowed = true;
    std::shared_ptr<auth::SharedLimiter> limiter;

    std::uint16_t port() const { return static_cast<std::uint16_t>(listen_port & 0xFFFF); }
    bool deadline_reached(std::chrono::steady_clock::time_point now) const { return deadline && now >= *deadline; }
};

}  // namespace qv::host
