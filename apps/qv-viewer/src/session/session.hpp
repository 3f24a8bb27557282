#pragma once
// One viewer session: reach and pin the host, ask for the password before
// the authentication stream opens (so the host's response limit never counts
// the user's typing), prove it, remember the code, then hand the
// authenticated connection to what runs after authentication. While a box or
// the prompt is open the connection is watched: when the host lets go, the
// window is taken down and the user told why at once.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/options.hpp"
#include "core/output.hpp"
#include "core/send_backlog.hpp"
#include "core/session_end.hpp"
#include "core/shared_password.hpp"
#include "core/user_stop.hpp"
#include "qv/auth/handshake.hpp"
#include "qv/net/quic_connection.hpp"
#include "qv/winui/dismissal.hpp"
#include "session/reach.hpp"
#include "ui/password_prompt.hpp"

namespace qv::viewer {

// What the application version says in the client hello.
inline constexpr std::string_view viewer_version = "6.0.7";

// Why a run must stop whatever the reconnect loop would do next.
enum class RunStop : std::uint8_t {
    None,
    PasswordUnavailable,  // the host needs a password and none can be had: exit code 2
    PromptCancelled,      // the user cancelled the prompt of a dialog run: back to the dialog
    HostEnded,            // the host closed the connection as a normal end before the session began
};

// What a session under way ends with once the user stopped the run's
// reconnection: nothing more goes to the host.
inline constexpr std::string_view user_stopped_text = "已停止重连";

// The host closed the connection with its normal end (code 0, "bye"): its
// user quit it or ended the session there, or its time limit passed.
bool host_said_goodbye(const std::optional<net::CloseReason>& reason);

// The windows a session may show; each blocks until the user closes it and
// runs on the blocking pool. Each goes away at once, as if cancelled, when
// its dismissal is dismissed (the connection ended meanwhile).
struct SessionUi {
    // password_prompt_task with the toolkit's prompt window (which stores a typed password).
    std::function<PasswordPromptResult(bool no_prompt, SharedPassword& shared, winui::Dismissal& dismissal)>
        password_prompt;
    std::function<void(const std::string& text, winui::Dismissal& dismissal)> first_sight_notice;
    // OK and Cancel; true for OK.
    std::function<bool(std::string_view caption, std::string_view text, winui::Dismissal& dismissal)> confirm_box;
};

// The changed identities the user accepted in this run (fingerprints as
// stored): a reconnection goes on with them and with no other.
class AcceptedIdentities {
public:
    void accept(std::string fp);
    bool accepted(std::string_view fp) const;

private:
    mutable std::mutex mutex_;
    std::set<std::string, std::less<>> fingerprints_;
};

// Runs a blocking call off the runtime's workers and resumes when it returned.
using BlockingRunner = std::function<asio::awaitable<void>(std::function<void()> call)>;

struct AuthenticatedHost {
    ReachedHost& host;
    const ViewerOptions& options;
    bool rerun = false;
    std::shared_ptr<SendFileBacklog> send_backlog;  // the run's --send-file paths
};

// What runs after authentication, until the session ends.
using AfterAuthentication = std::function<asio::awaitable<Result<SessionEnd>>(AuthenticatedHost& session)>;

struct SessionContext {
    ConnectTarget target;
    SharedPasswordHolder password;
    std::shared_ptr<const ViewerOptions> options;
    bool from_dialog = false;
    ReachSettings reach;
    fs::path trust_path;
    fs::path last_code_file;
    ViewerOutput out;
    SessionUi ui;
    BlockingRunner blocking;
    AfterAuthentication after_auth;
    std::shared_ptr<std::atomic<RunStop>> stop = std::make_shared<std::atomic<RunStop>>(RunStop::None);
    std::shared_ptr<AcceptedIdentities> accepted_identities = std::make_shared<AcceptedIdentities>();
    // The user's stop of the run's reconnection: a session under way then
    // ends before it proves the password.
    std::shared_ptr<UserStop> user_stop = std::make_shared<UserStop>();
    // Called once the host let this session in (the reconnect notice goes).
    std::function<void()> authenticated;
    std::function<std::uint64_t()> now;  // Unix seconds
    auth::AuthTimings auth_timings;
    // The run's --send-file paths, shared by its sessions.
    std::shared_ptr<SendFileBacklog> send_backlog = std::make_shared<SendFileBacklog>();
};

asio::awaitable<Result<SessionEnd>> run_session(const SessionContext& context, bool rerun);

// What a failed password exchange ends the attempt with, and whether the
// password it used is to be forgotten.
struct AuthFailure {
    Error error;
    bool forget_password = false;
};
// `proof_made`: the host's challenge took the password; `closed`: how the
// connection ended, when it has. A refusal the host sent is its answer and
// wins over any close; without one the close tells a busy host or its wait.
AuthFailure judge_auth_failure(const auth::AuthError& error, bool proof_made,
                               const std::optional<net::CloseReason>& closed);

// What "last-code.txt" holds for a code: its display form when it is a valid
// code, else the text as typed, and a line break.
std::string last_code_text(std::string_view code);

}  // namespace qv::viewer
