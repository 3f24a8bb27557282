// The viewer's side of the authentication exchange against whatever a host
// sends. No password is given, so a challenge the viewer accepts ends in
// "password required" rather than in a slow key derivation.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "peer_stream.hpp"
#include "qv/auth/handshake.hpp"

namespace {

asio::awaitable<qv::Result<std::optional<std::string>>> no_password() { co_return std::nullopt; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    const qv::auth::AuthTimings timings{.tag = std::chrono::seconds(5),
                                        .message = std::chrono::seconds(5),
                                        .refusal_linger = std::chrono::milliseconds(0)};
    (void)qv::testing::run_task(
        qv::auth::client_authenticate(stream.ours(), qv::auth::Fingerprint{}, "2.0.0", no_password, timings));
    return 0;
}
