// The host's side of the authentication exchange against whatever a viewer
// sends: it must end (refused, or with the viewer's version text only after a
// proof that cannot be forged here) without fault.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "peer_stream.hpp"
#include "qv/auth/handshake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto stream = qv::fuzz::peer_stream(std::span(data, size));
    qv::auth::Credential credential;
    credential.verifier.fill(0x5a);
    credential.salt.fill(0xa5);
    credential.iters = qv::auth::credential_iterations;
    qv::auth::SharedLimiter limiter;
    const qv::auth::AuthTimings timings{.tag = std::chrono::seconds(5),
                                        .message = std::chrono::seconds(5),
                                        .refusal_linger = std::chrono::milliseconds(0)};
    const auto outcome = qv::testing::run_task(qv::auth::host_authenticate(
        stream.ours(), qv::auth::PasswordPolicy{credential}, limiter, qv::auth::Fingerprint{}, timings));
    // The nonce is fresh for every exchange: no input can hold its proof.
    qv::fuzz::check(!outcome.has_value(), "no viewer gets in without the proof");
    return 0;
}
