#pragma once
// Runs sessions one after another: a lost connection is retried after a
// growing pause, a failed first session is reported at once, and a run of
// lost or failed reconnections ends after the configured number of attempts.
// A host that ended the session itself is not tried again. While it pauses
// and tries, the loop keeps its notice up (with a window), and the user's
// stop ends it as a normal end.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include <asio/awaitable.hpp>

#include "core/session_end.hpp"
#include "core/user_stop.hpp"
#include "qv/core/error.hpp"
#include "ui/reconnect_notice.hpp"

namespace qv::viewer {

// The pause before reconnection attempt `attempt` (1-based): 1, 2, 4, then 8 s.
std::chrono::seconds reconnect_pause(std::uint32_t attempt);

struct ReconnectSettings {
    bool auto_reconnect = true;
    std::uint32_t reconnect_max = 20;
};

// The loop's memory between sessions.
struct ReconnectState {
    std::uint32_t attempt = 0;  // 0 until the first reconnection
    bool rerun = false;         // every session after the first
};

// What to do after a session: end the loop (with success or an error), or
// print `line` and start the next session after `pause`.
struct ReconnectStop {
    Result<void> result;
    // Said to the user as the loop ends (the host's goodbye); empty: nothing.
    std::string notice;
};
struct ReconnectRetry {
    std::string line;  // printed with one line break after it
    std::chrono::seconds pause;
    std::uint32_t attempt = 0;
    std::string failure;  // a failed reconnection's error, for the notice
};

// The line that ends a run whose host closed the session as a normal end.
std::string host_ended_text(std::string_view host_reason);
using ReconnectStep = std::variant<ReconnectStop, ReconnectRetry>;

// Decides the next step from how the session ended and updates `state`.
// `note` receives the line printed when the attempts are used up.
ReconnectStep next_reconnect_step(ReconnectState& state, const ReconnectSettings& settings,
                                  const Result<SessionEnd>& outcome, const std::function<void(std::string_view)>& note);

// The pieces the loop drives: one session (told whether it is a rerun), a
// pause on the runtime's timer, and standard output.
struct ReconnectDriver {
    std::function<asio::awaitable<Result<SessionEnd>>(bool rerun)> run_session;
    std::function<asio::awaitable<void>(std::chrono::seconds pause)> wait;
    std::function<void(std::string_view line)> print;
    // True when the session just run must end the loop with its own outcome,
    // whatever the loop would do next (a password that cannot be had).
    std::function<bool()> stopped;
    // The user's stop: ends a pause at once, and the loop after a session,
    // with success. Nothing: the loop cannot be stopped.
    std::shared_ptr<UserStop> user_stop;
    // Shown while the loop pauses and tries again, hidden when it ends; a
    // session hides it too once the host let it in. Nothing: no window.
    std::shared_ptr<ReconnectNotice> notice;
    // Tells the user why the run ended (the host's goodbye), after the line
    // was printed; may wait for the user. Nothing: the line alone.
    std::function<asio::awaitable<void>(std::string text)> tell;
};

asio::awaitable<Result<void>> reconnect_loop(ReconnectSettings settings, ReconnectDriver driver);

}  // namespace qv::viewer
