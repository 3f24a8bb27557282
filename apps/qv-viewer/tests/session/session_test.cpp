// One viewer session against the library's host side over loopback QUIC:
// reaching and pinning the host, the password before the stream, the
// authentication outcomes and what the session remembers.
#include "session/session.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "held_until_host_closes.hpp"
#include "session/reconnect.hpp"
#include "qv/core/blocking.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/marked_bytes.hpp"
#include "qv/testing/refused_replacement.hpp"
#include "qv/testing/temp_folder.hpp"
#include "trust/trust_store.hpp"
#include "ui/first_connection_notice.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using auth::AuthError;

constexpr std::string_view host_password = "tulp47";

net::Identity host_identity() {
    static const net::Identity identity = [] {
        auto made = net::generate_identity();
        if (!made) throw std::runtime_error(made.error().display());
        net::install_server_identity(*made);
        return *made;
    }();
    return identity;
}

// A stored fingerprint as the user sees it.
std::string stored_text(std::string_view fp_hex) { return net::fingerprint_text(*parse_fingerprint(fp_hex)); }

asio::awaitable<void> sleep_for(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    co_await timer.async_wait(asio::use_awaitable);
}

// What the host side saw of one connection.
struct HostSide {
    Result<std::string, AuthError> auth = std::unexpected(AuthError::transport("no connection"));
    bool accepted = false;  // the handshake completed
    bool stream_seen = false;
    std::optional<net::CloseReason> closed;  // when the connection ended before a stream came
};

class ViewerSession : public ::testing::Test {
protected:
    ViewerSession() : guard_(asio::make_work_guard(io_)) {
        host_identity();
        for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
        auto socket = asio::ip::udp::socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        server_ = net::make_endpoint(std::move(socket), true).value();
        address_ = server_.endpoint.local_endpoint();
        credential_ = auth::derive_credential(host_password).value();

        options_.window = true;
        context_.target = DirectTarget{address_, std::nullopt};
        context_.password = std::make_shared<SharedPassword>(std::string(host_password));
        context_.trust_path = folder_.path / "trust.json";
        context_.last_code_file = folder_.path / "last-code.txt";
        context_.out = {[this](std::string_view line) { record(out_, line); },
                        [this](std::string_view line) { record(err_, line); }};
        context_.ui.password_prompt = [this](bool no_prompt, SharedPassword& shared, winui::Dismissal&) {
            return password_prompt_task(no_prompt, shared, [this](std::string_view, std::string_view, bool) {
                prompts_.fetch_add(1);
                // The host must not be counting yet: the stream opens after the prompt.
                EXPECT_FALSE(stream_seen_.load());
                std::this_thread::sleep_for(prompt_delay_);
                if (answers_.empty()) return typed_;
                auto answer = answers_.front();
                answers_.pop_front();
                return answer;
            });
        };
        context_.ui.first_sight_notice = [this](const std::string& text, winui::Dismissal&) { record(notices_, text); };
        context_.ui.confirm_box = [this](std::string_view caption, std::string_view text, winui::Dismissal&) {
            record(questions_, std::string(caption) + "|" + std::string(text));
            return confirm_answer_;
        };
        context_.blocking = [](std::function<void()> call) -> asio::awaitable<void> {
            call();
            co_return;
        };
        context_.after_auth = held_until_host_closes;
        context_.now = [this] { return now_; };
        context_.reach.direct_limit = 5s;
    }
    ~ViewerSession() override {
        server_ = {};
        guard_.reset();
        for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    void record(std::vector<std::string>& lines, std::string_view line) {
        std::lock_guard lock(mutex_);
        lines.emplace_back(line);
    }
    bool said(std::string_view part) {
        std::lock_guard lock(mutex_);
        for (const auto& line : out_) {
            if (line.find(part) != std::string::npos) return true;
        }
        return false;
    }

    // The host's side: one connection, authenticated by the library, then
    // closed ("bye" after success, "auth failed" after a refusal).
    asio::awaitable<HostSide> host(auth::SharedLimiter& limiter, auth::AuthTimings timings) {
        HostSide side;
        auto accepting = server_.endpoint.accept();
        auto accepted = co_await std::move(accepting);
        if (!accepted) co_return side;
        side.accepted = true;
        if (begin_limit_.count() > 0) {
            // Its limit for a viewer to begin, shortened; served as usual within it.
            const auto digest = net::identity_fingerprint(host_identity());
            auto checking =
                net::authenticate(*accepted, auth::PasswordPolicy{credential_}, limiter, digest, timings, begin_limit_);
            side.auth = co_await std::move(checking);
            if (side.auth) co_await sleep_for(100ms);
            accepted->close(side.auth ? net::close_code_bye : net::close_code_auth_failed,
                            side.auth ? net::close_reason_bye : net::close_reason_auth_timeout);
            co_return side;
        }
        if (host_failure_ == HostFailure::BackToServer) {
            // Its turn on the local network ends while the user is at the prompt.
            accepted->close(net::close_code_busy, net::close_reason_back_to_server);
            co_return side;
        }
        if (host_failure_ == HostFailure::Quits) {
            co_await sleep_for(500ms);
            accepted->close(net::close_code_bye, net::close_reason_bye);
            co_return side;
        }
        if (host_failure_ == HostFailure::StopsWaiting || host_failure_ == HostFailure::OlderStopsWaiting) {
            // Its limit for a viewer to begin, shortened.
            const auto digest = net::identity_fingerprint(host_identity());
            auto checking =
                net::authenticate(*accepted, auth::PasswordPolicy{credential_}, limiter, digest, timings, 1s);
            side.auth = co_await std::move(checking);
            accepted->close(net::close_code_auth_failed, host_failure_ == HostFailure::StopsWaiting
                                                             ? net::close_reason_auth_timeout
                                                             : net::close_reason_auth_failed);
            co_return side;
        }
        auto streaming = accepted->accept_bidi();
        auto stream = co_await std::move(streaming);
        stream_seen_ = true;
        side.stream_seen = stream.has_value();
        if (!stream) {
            side.closed = accepted->close_reason();
            co_return side;
        }
        if (host_failure_ == HostFailure::Stalls) co_await sleep_for(1500ms);
        if (host_failure_ == HostFailure::Drops) {
            accepted->close(0, "gone");
            co_return side;
        }
        if (host_failure_ == HostFailure::Busy) {
            accepted->close(net::close_code_busy, net::close_reason_busy);
            co_return side;
        }
        const auto digest = net::identity_fingerprint(host_identity());
        auth::AuthPolicy policy = auth::PasswordPolicy{credential_};
        if (refusal_) policy = auth::RefusePolicy{*refusal_};
        auth::Admission admit;
        if (host_failure_ == HostFailure::LimitCutsTheProof || host_failure_ == HostFailure::ClosesAtTheProof) {
            // The proof is in and the verdict not yet sent when the connection ends.
            admit = [connection = *accepted, timed_out = host_failure_ == HostFailure::LimitCutsTheProof]() mutable {
                connection.close(net::close_code_auth_failed,
                                 timed_out ? net::close_reason_auth_timeout : net::close_reason_auth_failed);
                return false;
            };
        }
        auto checking = auth::host_authenticate(*stream, std::move(policy), limiter, digest, timings, std::move(admit));
        side.auth = co_await std::move(checking);
        if (!side.auth) {
            accepted->close(2, "auth failed");
        } else {
            co_await sleep_for(100ms);
            accepted->close(end_code_, end_reason_);
        }
        co_return side;
    }

    struct Run {
        Result<SessionEnd> viewer;
        HostSide host;
    };

    Run run(ViewerOptions options, auth::SharedLimiter& limiter, auth::AuthTimings host_timings = {},
            bool rerun = false) {
        stream_seen_ = false;
        context_.options = std::make_shared<const ViewerOptions>(options);
        context_.stop->store(RunStop::None);
        auto hosting = asio::co_spawn(io_, host(limiter, host_timings), asio::use_future);
        auto viewing = asio::co_spawn(io_, run_session(context_, rerun), asio::use_future);
        if (viewing.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "session did not end";
            std::abort();
        }
        Run result{viewing.get(), {}};
        if (hosting.wait_for(result.viewer ? 20s : 2s) == std::future_status::ready) {
            result.host = hosting.get();
        } else {
            // A host that never got a stream: drop its connection so the task ends.
            server_.endpoint.close(0, "test over");
            result.host = hosting.get();
            server_ = net::make_endpoint(asio::ip::udp::socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), true)
                          .value();
            address_ = server_.endpoint.local_endpoint();
            context_.target = DirectTarget{address_, std::nullopt};
        }
        return result;
    }

    std::string error_of(const Run& r) { return r.viewer ? std::string("ok") : r.viewer.error().display(); }

    // Refused with `why` before any proof went out; a refusal nobody was
    // asked about says how to accept the host on purpose.
    void expect_refused_before_the_proof(const Run& r, std::string_view why, bool asked,
                                         const net::Fingerprint& answering) {
        ASSERT_FALSE(r.viewer) << "let through";
        EXPECT_NE(error_of(r).find(why), std::string::npos) << error_of(r);
        if (!asked) {
            // "用 --pin-fp <fingerprint>", or the stranger's "…：<fingerprint>…用 --pin-fp 指定这个指纹".
            const std::string error = error_of(r);
            const std::size_t shown = error.find(net::fingerprint_text(answering));
            EXPECT_TRUE(
                error.find("用 --pin-fp " + net::fingerprint_text(answering)) != std::string::npos ||
                (shown != std::string::npos && error.find("用 --pin-fp 指定这个指纹", shown) != std::string::npos))
                << error;
        }
        EXPECT_FALSE(r.host.stream_seen) << "no proof before the identity is accepted";
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    net::QuicEndpoint server_;
    asio::ip::udp::endpoint address_;
    auth::Credential credential_;
    qv::testing::TempFolder folder_;
    ViewerOptions options_;
    SessionContext context_;
    std::uint64_t now_ = 1'000'000;
    std::mutex mutex_;
    std::vector<std::string> out_, err_, notices_, questions_;
    bool confirm_answer_ = true;
    std::atomic<int> prompts_{0};
    std::optional<std::string> typed_;
    std::deque<std::optional<std::string>> answers_;  // the prompt's answers in turn, then typed_
    std::chrono::milliseconds prompt_delay_{0};
    std::atomic<bool> stream_seen_{false};
    std::chrono::milliseconds begin_limit_{0};  // set: the host's shortened limit for a viewer to begin
    // How the host fails a connection before its challenge.
    // StopsWaiting: its limit for the viewer to begin passes (an older host
    // closes that as "auth failed"); Quits: it closes with "bye" meanwhile.
    // LimitCutsTheProof: its limit for a proof passes as the proof comes;
    // ClosesAtTheProof: it closes then as "auth failed", without a verdict.
    enum class HostFailure {
        None,
        Stalls,
        Drops,
        Busy,
        BackToServer,
        StopsWaiting,
        OlderStopsWaiting,
        Quits,
        LimitCutsTheProof,
        ClosesAtTheProof
    };
    HostFailure host_failure_ = HostFailure::None;
    std::optional<std::string> refusal_;  // the host refuses every connection with this reason
    // How the host closes a session it let in.
    std::uint64_t end_code_ = net::close_code_bye;
    std::string end_reason_ = std::string(net::close_reason_bye);
};

TEST_F(ViewerSession, FirstSightIsAnnouncedThenTheHostIsRecognised) {
    auth::SharedLimiter limiter;
    auto first = run(options_, limiter);
    ASSERT_TRUE(first.viewer) << error_of(first);
    // This host ends every session itself, with its goodbye.
    EXPECT_EQ(first.viewer->kind, SessionEndKind::HostEnded);
    EXPECT_TRUE(first.host.auth) << auth::display_auth_error(first.host.auth.error());
    EXPECT_TRUE(said("已连接：127.0.0.1:" + std::to_string(address_.port()) + "（直连 127.0.0.1:"));
    EXPECT_TRUE(said("访问密码：校验通过"));
    const auto fp = net::identity_fingerprint(host_identity());
    ASSERT_EQ(notices_.size(), 1u);
    EXPECT_EQ(notices_[0], first_sight_text(fp));

    now_ += 90;
    auto second = run(options_, limiter);
    ASSERT_TRUE(second.viewer) << error_of(second);
    EXPECT_TRUE(said("已识别这台被控端（第 2 次连接，上次 1 分钟前）"));
    EXPECT_EQ(notices_.size(), 1u);
    const auto stored = load_trust_store(context_.trust_path).value();
    ASSERT_EQ(stored.hosts.size(), 1u);
    EXPECT_EQ(stored.hosts[0].fp, fingerprint_hex(fp));
    EXPECT_EQ(stored.hosts[0].last_addr, "127.0.0.1:" + std::to_string(address_.port()));
    EXPECT_EQ(prompts_.load(), 0);
}

// The first-sight box holds the session: run on the blocking pool as the
// program runs it, authentication starts only once the user closed it.
TEST_F(ViewerSession, TheSessionGoesOnOnlyOnceTheFirstSightBoxIsClosed) {
    asio::thread_pool pool(1);
    context_.blocking = [&pool](std::function<void()> call) -> asio::awaitable<void> {
        auto running = run_blocking(pool.get_executor(), std::move(call));
        co_await std::move(running);
    };
    std::atomic<bool> box_closed{false};
    std::atomic<bool> stream_while_shown{false};
    context_.ui.first_sight_notice = [&](const std::string&, winui::Dismissal&) {
        std::this_thread::sleep_for(300ms);  // the user reading
        stream_while_shown = stream_seen_.load();
        box_closed = true;
    };
    std::atomic<bool> closed_before_after_auth{false};
    context_.after_auth = [&](AuthenticatedHost& session) {
        closed_before_after_auth = box_closed.load();
        return held_until_host_closes(session);
    };
    auth::SharedLimiter limiter;
    auto ended = run(options_, limiter);
    ASSERT_TRUE(ended.viewer) << error_of(ended);
    EXPECT_TRUE(box_closed);
    EXPECT_FALSE(stream_while_shown) << "the authentication stream opened while the box was up";
    EXPECT_TRUE(closed_before_after_auth);
}

// A host that answers where the store recorded another identity (the
// address dialled, or the code, also when the answering host is known under
// another code or address) goes on only when the user accepts it: nothing is
// recorded and no proof is sent before that.
TEST_F(ViewerSession, AChangedIdentityIsNeverAcceptedSilently) {
    enum class Mode { Accept, Cancel, Headless, NoPrompt, Strict, Pinned, Rerun, RerunAcceptedBefore };
    enum class Store { OtherOnTheAddress, OtherOnTheCodeHostKnownElsewhere, OtherOnTheAddressHostKnownElsewhere };
    const struct {
        Store store;
        Mode mode;
        std::string_view refusal;  // empty: goes on
        bool asked;
    } cases[] = {
        {Store::OtherOnTheAddress, Mode::Accept, "", true},
        {Store::OtherOnTheAddress, Mode::Cancel, "已取消连接：被控端换了身份指纹", true},
        {Store::OtherOnTheAddress, Mode::Headless, "没有窗口可以确认新指纹", false},
        {Store::OtherOnTheAddress, Mode::NoPrompt, "没有窗口可以确认新指纹", false},
        {Store::OtherOnTheAddress, Mode::Strict, "已开启严格模式（--strict-identity）", false},
        {Store::OtherOnTheAddress, Mode::Pinned, "", false},
        {Store::OtherOnTheAddress, Mode::Rerun, "自动重连不接受没有确认过的新指纹", false},
        {Store::OtherOnTheAddress, Mode::RerunAcceptedBefore, "", false},
        {Store::OtherOnTheCodeHostKnownElsewhere, Mode::Accept, "", true},
        {Store::OtherOnTheCodeHostKnownElsewhere, Mode::Headless, "没有窗口可以确认新指纹", false},
        {Store::OtherOnTheAddressHostKnownElsewhere, Mode::Cancel, "已取消连接：被控端换了身份指纹", true},
        {Store::OtherOnTheAddressHostKnownElsewhere, Mode::Strict, "已开启严格模式（--strict-identity）", false},
    };
    const std::string other(64, 'e');
    const auto answering = net::identity_fingerprint(host_identity());
    const std::string answering_fp = fingerprint_hex(answering);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.store) * 10 + static_cast<int>(c.mode));
        Stored before;
        context_.target = DirectTarget{address_, std::nullopt};
        switch (c.store) {
        case Store::OtherOnTheAddress: before.hosts.push_back({other, 10, 10, 4, "", endpoint_text(address_)}); break;
        case Store::OtherOnTheCodeHostKnownElsewhere:
            context_.target = DirectTarget{address_, "abcdefghjk"};
            before.hosts.push_back({other, 10, 20, 4, "abcd-efg-hjk", ""});
            before.hosts.push_back({answering_fp, 10, 30, 9, "zzzz-zzz-zzz", ""});
            break;
        case Store::OtherOnTheAddressHostKnownElsewhere:
            before.hosts.push_back({other, 10, 20, 4, "", endpoint_text(address_)});
            before.hosts.push_back({answering_fp, 10, 30, 9, "", "10.9.9.9:47777"});
            break;
        }
        fs::remove(context_.trust_path);
        ASSERT_TRUE(save_trust_store(context_.trust_path, before));
        questions_.clear();
        context_.accepted_identities = std::make_shared<AcceptedIdentities>();
        confirm_answer_ = c.mode != Mode::Cancel;
        ViewerOptions options = options_;
        options.window = c.mode != Mode::Headless;
        options.no_prompt = c.mode == Mode::NoPrompt;
        options.strict_identity = c.mode == Mode::Strict;
        if (c.mode == Mode::Pinned) options.pin_fp = net::fingerprint_text(answering);
        if (c.mode == Mode::RerunAcceptedBefore) context_.accepted_identities->accept(answering_fp);
        const bool rerun = c.mode == Mode::Rerun || c.mode == Mode::RerunAcceptedBefore;
        auth::SharedLimiter limiter;
        const auto outcome = run(options, limiter, {}, rerun);

        EXPECT_EQ(questions_.size(), c.asked ? 1u : 0u);
        if (c.asked) {
            EXPECT_NE(questions_[0].find(net::fingerprint_text(answering)), std::string::npos);
            EXPECT_NE(questions_[0].find(stored_text(other)), std::string::npos);
        }
        Stored after = load_trust_store(context_.trust_path).value();
        if (!c.refusal.empty()) {
            expect_refused_before_the_proof(outcome, c.refusal, c.asked, answering);
            // Closed by the viewer before it returned (and showed its box),
            // so the host was not left waiting for a proof. (A pinned
            // identity fails the handshake itself.)
            if (outcome.host.accepted) {
                ASSERT_TRUE(outcome.host.closed);
                EXPECT_EQ(outcome.host.closed->kind, net::CloseReason::Kind::PeerApplication);
                EXPECT_EQ(outcome.host.closed->code, net::close_code_bye);
                EXPECT_EQ(outcome.host.closed->reason, net::close_reason_bye);
            }
            EXPECT_EQ(after, before);
            EXPECT_FALSE(context_.accepted_identities->accepted(answering_fp) && c.mode != Mode::RerunAcceptedBefore);
            continue;
        }
        ASSERT_TRUE(outcome.viewer) << error_of(outcome);
        EXPECT_TRUE(outcome.host.auth);
        const HostEntry* recorded = find_host(after, answering_fp);
        ASSERT_NE(recorded, nullptr);
        EXPECT_EQ(recorded->last_seen, now_);
        // What the user accepted holds for the reconnections of this run (a pin holds by itself).
        EXPECT_EQ(context_.accepted_identities->accepted(answering_fp), c.mode != Mode::Pinned);
        EXPECT_TRUE(notices_.empty()) << "a change is no first sight";
    }
}

// The host's refusal reason is its own text: it is printed escaped, and the
// password, never judged, stays.
TEST_F(ViewerSession, AHostileRefusalReasonIsShownEscaped) {
    auth::SharedLimiter limiter;
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        refusal_ = hostile.text;
        auto refused = run(options_, limiter);
        ASSERT_FALSE(refused.viewer);
        EXPECT_TRUE(error_of(refused).starts_with("访问密码认证失败：被控端拒绝：")) << error_of(refused);
        EXPECT_FALSE(qv::testing::box_text_steers(error_of(refused))) << error_of(refused);
        EXPECT_EQ(context_.password->get(), std::string(host_password));
    }
    refusal_.reset();
    std::lock_guard lock(mutex_);
    for (const auto& line : out_) EXPECT_FALSE(qv::testing::box_text_steers(line)) << line;
}

TEST_F(ViewerSession, PinDecidesInTheHandshake) {
    auth::SharedLimiter limiter;
    ViewerOptions pinned = options_;
    pinned.pin_fp = std::string(64, '0');
    auto wrong = run(pinned, limiter);
    ASSERT_FALSE(wrong.viewer);
    EXPECT_NE(error_of(wrong).find("直连 "), std::string::npos);
    EXPECT_NE(error_of(wrong).find("QUIC 握手失败"), std::string::npos) << error_of(wrong);
    EXPECT_NE(error_of(wrong).find("被控端身份指纹不匹配"), std::string::npos) << error_of(wrong);

    pinned.pin_fp = "not a fingerprint";
    auto unreadable = run(pinned, limiter);
    EXPECT_EQ(error_of(unreadable), pin_fp_error("not a fingerprint").display());

    pinned.pin_fp = net::fingerprint_text(net::identity_fingerprint(host_identity()));
    auto right = run(pinned, limiter);
    EXPECT_TRUE(right.viewer) << error_of(right);
}

TEST_F(ViewerSession, WrongPasswordsAreRefusedWithTheHostsTextsAndForgotten) {
    const auto frozen = std::chrono::steady_clock::now();
    auth::SharedLimiter limiter([frozen] { return frozen; });
    const char* texts[] = {"访问密码错误（还可再试 2 次）", "访问密码错误（还可再试 1 次）",
                           "访问密码错误，已锁定 30 秒", "尝试次数过多，请 30 秒后重试"};
    for (const char* text : texts) {
        context_.password->set("tulp48");
        auto refused = run(options_, limiter);
        EXPECT_EQ(error_of(refused), std::string("访问密码认证失败：被控端拒绝：") + text);
        EXPECT_EQ(context_.stop->load(), RunStop::None);
        // A host that is locked refuses before it takes any password: the
        // password was not judged and stays.
        if (text == texts[3]) {
            EXPECT_EQ(context_.password->get(), "tulp48") << text;
        } else {
            EXPECT_EQ(context_.password->get(), std::nullopt) << text;
        }
    }
    EXPECT_EQ(prompts_.load(), 0);
}

// A configured password outlives a host that stalls its challenge past the
// time limit, drops the connection, turns the viewer away as busy or ends
// the exchange after the proof without a verdict: the next session
// authenticates with it without asking. A host whose limit for a proof cut
// the exchange says so ("auth timeout"): that is its wait, also after the
// proof went out, and never a failed password.
TEST_F(ViewerSession, APasswordSurvivesTimeOutsAndTransportErrors) {
    auth::SharedLimiter limiter;
    context_.auth_timings.message = 1s;
    const struct {
        HostFailure failure;
        std::string_view error;
    } cases[] = {
        {HostFailure::Stalls, "访问密码认证失败：认证握手超时（1 秒内对端没有动作）"},
        {HostFailure::Drops, "访问密码认证失败：传输中断："},
        {HostFailure::Busy, host_busy_text},
        {HostFailure::LimitCutsTheProof, host_waited_too_long_text},
        {HostFailure::ClosesAtTheProof, "访问密码认证失败：传输中断："},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        host_failure_ = c.failure;
        auto failed = run(options_, limiter);
        EXPECT_TRUE(error_of(failed).starts_with(c.error)) << error_of(failed);
        EXPECT_EQ(context_.password->get(), std::string(host_password));
        host_failure_ = HostFailure::None;
        auto second = run(options_, limiter);
        ASSERT_TRUE(second.viewer) << error_of(second);
        EXPECT_TRUE(second.host.auth);
        EXPECT_EQ(prompts_.load(), 0);
    }
}

// A host that refuses the handshake itself (its waiting set is full, or this
// address has a penalty to wait out) is busy to the user, not a QUIC failure.
TEST_F(ViewerSession, AHandshakeRefusedAsBusyIsTheBusyText) {
    auth::SharedLimiter limiter;
    const auto frozen = std::chrono::steady_clock::now();
    auto penalties = std::make_shared<net::SourcePenalties>([frozen] { return frozen; });
    penalties->offend(asio::ip::make_address_v4("127.0.0.1"));
    server_ =
        net::make_guarded_endpoint(asio::ip::udp::socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), penalties)
            .value();
    address_ = server_.endpoint.local_endpoint();
    context_.target = DirectTarget{address_, std::nullopt};
    auto refused = run(options_, limiter);
    EXPECT_NE(error_of(refused).find(host_busy_text), std::string::npos) << error_of(refused);
    EXPECT_FALSE(refused.host.accepted);
}

// The prompt runs before the authentication stream opens, so a user slower
// than the host's response limit still gets in.
TEST_F(ViewerSession, PasswordIsAskedBeforeTheStreamOpens) {
    auth::SharedLimiter limiter;
    context_.password->set(std::nullopt);
    typed_ = std::string(host_password);
    prompt_delay_ = 1500ms;
    auth::AuthTimings hurried;
    hurried.message = 1s;
    auto in = run(options_, limiter, hurried);
    ASSERT_TRUE(in.viewer) << error_of(in);
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_EQ(context_.password->get(), std::string(host_password));  // kept for reconnections
}

// A host that went back to its signalling server while the user was at the
// prompt is shown as that, not as a failed password or a broken transport;
// the typed password is kept for the next try.
TEST_F(ViewerSession, AHostBackOnItsServerIsShownAsSuch) {
    auth::SharedLimiter limiter;
    // Known from a first visit: no first-sight box, after which the session
    // would see the host gone before it asks.
    ASSERT_TRUE(run(options_, limiter).viewer);
    context_.password->set(std::nullopt);
    typed_ = std::string(host_password);
    prompt_delay_ = 500ms;
    host_failure_ = HostFailure::BackToServer;
    auto cut = run(options_, limiter);
    EXPECT_EQ(error_of(cut), host_back_to_server_text);
    EXPECT_EQ(prompts_.load(), 1);
    EXPECT_EQ(context_.password->get(), std::string(host_password));
}

// A host that lets go while its user is at the first-connection box or the
// prompt (it waits only so long for a viewer to begin): the window is taken
// down at once and the user is told why. A refusal then is the host's wait,
// not a failed password, also from an older host that says "auth failed";
// nothing typed is kept, and the run may try again.
TEST_F(ViewerSession, AHostThatLetsGoTakesTheOpenWindowDownAndSaysWhy) {
    asio::thread_pool pool(1);
    context_.blocking = [&pool](std::function<void()> call) -> asio::awaitable<void> {
        auto running = run_blocking(pool.get_executor(), std::move(call));
        co_await std::move(running);
    };
    enum class Window { FirstSightBox, Prompt };
    std::atomic<Window> open{Window::Prompt};
    std::atomic<int> taken_down{0};
    // A user who answers after 20 s, unless the window goes first.
    auto held = [&](winui::Dismissal& dismissal) {
        const bool gone = dismissal.wait_for(20s);
        if (gone) taken_down.fetch_add(1);
        return gone;
    };
    context_.ui.first_sight_notice = [&](const std::string&, winui::Dismissal& dismissal) {
        if (open == Window::FirstSightBox) held(dismissal);
    };
    context_.ui.password_prompt = [&](bool no_prompt, SharedPassword& shared, winui::Dismissal& dismissal) {
        return password_prompt_task(no_prompt, shared,
                                    [&](std::string_view, std::string_view, bool) -> std::optional<std::string> {
                                        prompts_.fetch_add(1);
                                        if (held(dismissal)) return std::nullopt;
                                        return std::string(host_password);
                                    });
    };
    const struct {
        const char* name;
        Window window;
        HostFailure failure;
        std::string_view text;
    } cases[] = {
        // The box taken down here comes back in the next case, closed at once.
        {"stops waiting at the box", Window::FirstSightBox, HostFailure::StopsWaiting, host_waited_too_long_text},
        {"stops waiting at the prompt", Window::Prompt, HostFailure::StopsWaiting, host_waited_too_long_text},
        {"older host stops waiting", Window::Prompt, HostFailure::OlderStopsWaiting, host_waited_too_long_text},
        {"back to its server", Window::Prompt, HostFailure::BackToServer, host_back_to_server_text},
        {"quits", Window::Prompt, HostFailure::Quits, lost_at_prompt_text},
    };
    auth::SharedLimiter limiter;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        open = c.window;
        host_failure_ = c.failure;
        taken_down = 0;
        prompts_ = 0;
        context_.password->set(std::nullopt);
        const auto began = std::chrono::steady_clock::now();
        auto cut = run(options_, limiter);
        const auto took =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
        EXPECT_TRUE(error_of(cut).starts_with(c.text)) << error_of(cut);
        EXPECT_EQ(taken_down.load(), 1) << "the window stayed up";
        EXPECT_EQ(prompts_.load(), c.window == Window::Prompt ? 1 : 0);
        EXPECT_EQ(context_.password->get(), std::nullopt);
        // Only a host that quit ends the run: the others are tried again.
        EXPECT_EQ(context_.stop->load(), c.failure == HostFailure::Quits ? RunStop::HostEnded : RunStop::None);
        if (c.failure == HostFailure::Quits) {
            EXPECT_NE(error_of(cut).find("\"bye\""), std::string::npos) << "the cause is not named";
        }
        std::printf("[ figures ] %s: the session ended after %lld ms\n", c.name, static_cast<long long>(took.count()));
    }
}

// How a session let in ends decides the run: the host's goodbye (its user
// quit it or ended the session there) ends it with the host's words, any
// other end of the connection is a loss that is tried again.
TEST_F(ViewerSession, TheHostsGoodbyeEndsTheRunWhereALossIsTriedAgain) {
    auth::SharedLimiter limiter;
    const struct {
        const char* name;
        std::uint64_t code;
        std::string reason;
        bool run_ends;
    } cases[] = {
        {"goodbye", net::close_code_bye, "bye", true},
        {"goodbye in other words", net::close_code_bye, "quit\x07", true},
        {"another code", 7, "bye", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        end_code_ = c.code;
        end_reason_ = c.reason;
        auto ended = run(options_, limiter);
        ASSERT_TRUE(ended.viewer) << error_of(ended);
        ReconnectState state;
        std::vector<std::string> notes;
        const ReconnectStep step = next_reconnect_step(state, {}, ended.viewer, [&](std::string_view line) {
            notes.emplace_back(line);
        });
        EXPECT_EQ(std::holds_alternative<ReconnectStop>(step), c.run_ends);
        if (const auto* stop = std::get_if<ReconnectStop>(&step)) {
            EXPECT_TRUE(stop->result);
            // The host's words, with nothing a terminal would act on.
            EXPECT_EQ(stop->notice, host_ended_text(c.reason == "bye" ? "bye" : "quit\\x07"));
        }
    }
}

// The user's stop reaches a session under way: reached after the stop, or
// stopped while its user was at the prompt, it proves nothing to the host.
TEST_F(ViewerSession, AStoppedRunProvesNothingToTheHost) {
    auth::SharedLimiter limiter;
    for (const bool at_the_prompt : {false, true}) {
        SCOPED_TRACE(at_the_prompt ? "stopped at the prompt" : "stopped before the host was reached");
        context_.user_stop = std::make_shared<UserStop>();
        context_.password->set(std::nullopt);
        typed_ = std::string(host_password);
        if (at_the_prompt) {
            context_.ui.password_prompt = [this](bool no_prompt, SharedPassword& shared, winui::Dismissal&) {
                return password_prompt_task(no_prompt, shared, [this](std::string_view, std::string_view, bool) {
                    prompts_.fetch_add(1);
                    context_.user_stop->request();
                    return typed_;
                });
            };
        } else {
            context_.user_stop->request();
        }
        auto stopped = run(options_, limiter);
        EXPECT_EQ(error_of(stopped), user_stopped_text);
        EXPECT_FALSE(stopped.host.stream_seen) << "a proof went out after the stop";
    }
}

// A first-connection box the session took down when the host stopped
// waiting was never closed by its user: the next connection shows it again
// (and counts as the second), until the user closes it.
TEST_F(ViewerSession, AFirstSightBoxTakenDownComesBackUntilItsUserClosesIt) {
    asio::thread_pool pool(1);
    context_.blocking = [&pool](std::function<void()> call) -> asio::awaitable<void> {
        auto running = run_blocking(pool.get_executor(), std::move(call));
        co_await std::move(running);
    };
    std::atomic<bool> user_reads_on{false};  // the user keeps the box open, at most 20 s
    std::atomic<int> taken_down{0};
    context_.ui.first_sight_notice = [&](const std::string& text, winui::Dismissal& dismissal) {
        record(notices_, text);
        if (user_reads_on && dismissal.wait_for(20s)) taken_down.fetch_add(1);
    };
    const auto fp = net::identity_fingerprint(host_identity());
    auto pending = [&] {
        const auto stored = load_trust_store(context_.trust_path).value();
        return stored.hosts.size() == 1 && stored.hosts[0].notice_pending;
    };
    auth::SharedLimiter limiter;

    user_reads_on = true;
    host_failure_ = HostFailure::StopsWaiting;
    auto cut = run(options_, limiter);
    EXPECT_EQ(error_of(cut), host_waited_too_long_text);
    EXPECT_EQ(taken_down.load(), 1);
    EXPECT_TRUE(pending());

    user_reads_on = false;
    host_failure_ = HostFailure::None;
    now_ += 120;
    auto again = run(options_, limiter);
    ASSERT_TRUE(again.viewer) << error_of(again);
    ASSERT_EQ(notices_.size(), 2u);
    EXPECT_EQ(notices_[1], first_sight_text(fp));
    EXPECT_FALSE(said("已识别这台被控端"));
    EXPECT_FALSE(pending());
    EXPECT_EQ(load_trust_store(context_.trust_path).value().hosts[0].connects, 2u);

    now_ += 60;
    auto known = run(options_, limiter);
    ASSERT_TRUE(known.viewer) << error_of(known);
    EXPECT_EQ(notices_.size(), 2u);
    EXPECT_TRUE(said("已识别这台被控端（第 3 次连接，上次 1 分钟前）"));
    EXPECT_EQ(std::count(out_.begin(), out_.end(), first_sight_text(fp)), 2);
}

// A store that cannot be used as it is never lets a host through unchecked.
// Saved as UTF-16 it is read (a changed identity is still caught) and written
// back as UTF-8. A store that did not read whole keeps every pin that read
// (an entry with a wrong-typed field still catches the impostor on its
// address), and a host none of them vouches for is never taken for a new
// one: with a window the first-connection box names the damage and asks
// before any password goes out, and once the user accepts, the store is
// rewritten with every pin that read and the file copied aside; a run that
// cannot ask refuses, naming --pin-fp. A pin decides alone, also in strict
// mode for a host the store lacks, but does not rewrite a damaged store. A
// folder in the store's place, or a later version's file (left as it is),
// is asked about the same way. A new host that cannot be recorded still
// gets its box, saying why.
TEST_F(ViewerSession, AStoreThatCannotBeUsedNeverLetsAHostThroughUnchecked) {
    enum class Store {
        Utf16OtherOnTheAddress,
        Utf16Known,
        RandomBytes,
        ZeroBytes,
        Version2,
        Folder,
        Missing,
        DamagedEntryOtherOnTheAddress,
        DamagedEntry,
        LockFolder
    };
    enum class Mode { Window, Cancel, Headless, Pinned, Strict, StrictPinned, Rerun };
    const struct {
        const char* name;
        Store store;
        Mode mode;
        std::string_view refusal;  // empty: goes on
        bool asked;
        bool first_sight;  // the first-connection box came up
    } cases[] = {
        {"UTF-16, changed", Store::Utf16OtherOnTheAddress, Mode::Headless, "没有窗口可以确认新指纹", false, false},
        {"UTF-16, known", Store::Utf16Known, Mode::Window, "", false, false},
        {"random bytes, asked", Store::RandomBytes, Mode::Window, "", true, false},
        {"random bytes, cancelled", Store::RandomBytes, Mode::Cancel, "已取消连接：已知被控端列表损坏了", true, false},
        {"random bytes, reconnection", Store::RandomBytes, Mode::Rerun, "自动重连不接受没有确认过的指纹", false, false},
        {"random bytes, strict", Store::RandomBytes, Mode::Strict, "已开启严格模式（--strict-identity）", false, false},
        {"zero bytes without a window", Store::ZeroBytes, Mode::Headless, "没有窗口可以确认它的指纹", false, false},
        {"zero bytes, pinned", Store::ZeroBytes, Mode::Pinned, "", false, false},
        {"version 2, asked", Store::Version2, Mode::Window, "", true, false},
        {"version 2 without a window", Store::Version2, Mode::Headless, "没有窗口可以确认它的指纹", false, false},
        {"folder, asked", Store::Folder, Mode::Window, "", true, false},
        {"folder, cancelled", Store::Folder, Mode::Cancel, "已取消连接：读不出已知被控端列表", true, false},
        {"folder without a window", Store::Folder, Mode::Headless, "没有窗口可以确认它的指纹", false, false},
        {"folder, pinned", Store::Folder, Mode::Pinned, "", false, false},
        {"folder, strict", Store::Folder, Mode::Strict, "已开启严格模式（--strict-identity）", false, false},
        {"folder, reconnection", Store::Folder, Mode::Rerun, "自动重连不接受没有确认过的指纹", false, false},
        {"new host, strict", Store::Missing, Mode::Strict, "遇到没见过的被控端指纹", false, false},
        {"new host, strict and pinned", Store::Missing, Mode::StrictPinned, "", false, false},
        {"damaged entry, changed", Store::DamagedEntryOtherOnTheAddress, Mode::Headless, "没有窗口可以确认新指纹",
         false, false},
        {"damaged entry, new host", Store::DamagedEntry, Mode::Window, "", true, false},
        {"damaged entry, new host without a window", Store::DamagedEntry, Mode::Headless, "没有窗口可以确认它的指纹",
         false, false},
        {"new host, no lock to be had", Store::LockFolder, Mode::Window, "", false, true},
    };
    const auto answering = net::identity_fingerprint(host_identity());
    const std::string answering_fp = fingerprint_hex(answering);
    const std::string random_bytes("\x8f\x00\xd3\x41\xfe\x07\x9c\x00", 8);
    const std::string version_2 = R"({"v":2,"hosts":[]})";
    const fs::path store = context_.trust_path;
    // Another host's pin, written as the tray prints it and in upper case,
    // behind an entry that does not read.
    const std::string other_printed = "EEEEEEEEEEEEEEEE-EEEEEEEEEEEEEEEE-EEEEEEEEEEEEEEEE-EEEEEEEEEEEEEEEE";
    const std::string damaged_elsewhere = R"({"v":1,"hosts":[{"fp":")" + std::string(64, 'd') +
                                          R"(","connects":"3"},{"fp":")" + other_printed + R"("}]})";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string address = endpoint_text(address_);  // a run may move the host to another port
        // That pin on this very address.
        const std::string damaged_entry = R"({"v":1,"hosts":[{"fp":")" + std::string(64, 'd') +
                                          R"(","connects":"3"},{"fp":")" + other_printed + R"(","last_addr":")" +
                                          address + R"("}]})";
        fs::remove_all(store);
        fs::remove_all(trust_lock_path(store));
        fs::remove(folder_.path / "trust.json.corrupt");
        Stored before;
        switch (c.store) {
        case Store::Utf16OtherOnTheAddress:
            before.hosts.push_back({std::string(64, 'e'), 10, 10, 4, "", address});
            break;
        case Store::Utf16Known: before.hosts.push_back({answering_fp, 10, 10, 4, "", address}); break;
        case Store::RandomBytes: folder_.file("trust.json", random_bytes); break;
        case Store::ZeroBytes: folder_.file("trust.json", ""); break;
        case Store::Version2: folder_.file("trust.json", version_2); break;
        case Store::Folder: fs::create_directories(store / "inside"); break;
        case Store::Missing: break;
        case Store::DamagedEntryOtherOnTheAddress: folder_.file("trust.json", damaged_entry); break;
        case Store::DamagedEntry: folder_.file("trust.json", damaged_elsewhere); break;
        case Store::LockFolder: fs::create_directories(trust_lock_path(store)); break;
        }
        if (!before.hosts.empty()) folder_.file("trust.json", qv::testing::utf16_bytes(compose_trust_store(before)));
        questions_.clear();
        notices_.clear();
        {
            std::lock_guard lock(mutex_);
            out_.clear();
            err_.clear();
        }
        context_.accepted_identities = std::make_shared<AcceptedIdentities>();
        confirm_answer_ = c.mode != Mode::Cancel;
        ViewerOptions options = options_;
        options.window = c.mode == Mode::Window || c.mode == Mode::Cancel || c.mode == Mode::Rerun;
        options.strict_identity = c.mode == Mode::Strict || c.mode == Mode::StrictPinned;
        if (c.mode == Mode::Pinned || c.mode == Mode::StrictPinned) options.pin_fp = net::fingerprint_text(answering);
        auth::SharedLimiter limiter;
        const auto outcome = run(options, limiter, {}, c.mode == Mode::Rerun);

        EXPECT_EQ(questions_.size(), c.asked ? 1u : 0u);
        if (c.asked && !questions_.empty()) {
            const std::string& question = questions_[0];
            const std::string caption = c.store == Store::Folder     ? "读不出已知被控端列表|"
                                        : c.store == Store::Version2 ? "已知被控端列表是新版本程序的|"
                                                                     : "第一次连到这台被控端|";
            EXPECT_TRUE(question.starts_with(caption)) << question;
            const std::string cause = c.store == Store::Folder         ? "读取 " + path_text(store) + " 失败"
                                      : c.store == Store::Version2     ? "是格式版本 2（本程序支持 1）"
                                      : c.store == Store::DamagedEntry ? "有 1 条记录读不出"
                                                                       : "无法解析";
            EXPECT_NE(question.find(cause), std::string::npos) << question;
            EXPECT_NE(question.find(net::fingerprint_text(answering)), std::string::npos) << question;
        }
        EXPECT_EQ(notices_.size(), c.first_sight ? 1u : 0u);
        // Left as it is: a later viewer's store, or one nobody accepted a
        // host for in a box that named its damage.
        if (c.store == Store::Version2) EXPECT_EQ(read_file(store).value_or("(missing)"), version_2);
        if (c.store == Store::Version2 || !c.refusal.empty() || c.mode == Mode::Pinned) {
            EXPECT_FALSE(fs::exists(folder_.path / "trust.json.corrupt"));
        }
        const bool damaged =
            c.store == Store::ZeroBytes || c.store == Store::DamagedEntry || c.store == Store::RandomBytes;
        if (damaged && (!c.asked || !c.refusal.empty())) {
            const std::string& as_it_was = c.store == Store::ZeroBytes     ? std::string()
                                           : c.store == Store::RandomBytes ? random_bytes
                                                                           : damaged_elsewhere;
            EXPECT_EQ(read_file(store).value_or("(missing)"), as_it_was);
        }
        if (!c.refusal.empty()) {
            expect_refused_before_the_proof(outcome, c.refusal, c.asked, answering);
            if (c.store == Store::Folder && !c.asked) {
                EXPECT_NE(error_of(outcome).find("读取 " + path_text(store) + " 失败"), std::string::npos)
                    << error_of(outcome);
            }
            continue;
        }
        EXPECT_TRUE(outcome.viewer) << error_of(outcome);
        EXPECT_TRUE(outcome.host.auth);
        const std::vector<std::string> err = [this] {
            std::lock_guard lock(mutex_);
            return err_;
        }();
        if (c.store == Store::Folder || c.store == Store::Version2 || c.store == Store::LockFolder ||
            c.mode == Mode::Pinned) {
            // Nothing to record in, and said so; the store is left alone.
            if (c.store == Store::Folder) EXPECT_TRUE(fs::is_directory(store / "inside"));
            ASSERT_FALSE(err.empty());
            EXPECT_TRUE(err.back().starts_with("记不住这台被控端（不影响本次连接）：")) << err.back();
            // A new host is shown all the same, with why it is not remembered.
            if (c.store == Store::LockFolder && !notices_.empty()) {
                const std::string why = err.back().substr(err.back().find("：") + std::string("：").size());
                EXPECT_EQ(notices_[0], unremembered_host_message(net::fingerprint_text(answering), why));
                EXPECT_NE(why.find("打开锁文件"), std::string::npos) << why;
            }
            continue;
        }
        // Written back as UTF-8 in the usual layout, the host recorded.
        const std::string text = read_file(store).value();
        EXPECT_TRUE(text.starts_with("{\n  \"v\": 1,")) << text;
        Stored after = read_trust_store_bytes(text);
        ASSERT_NE(find_host(after, answering_fp), nullptr);
        if (c.store == Store::Utf16Known) {
            EXPECT_EQ(find_host(after, answering_fp)->connects, 5u);
            EXPECT_TRUE(said("已识别这台被控端（第 5 次连接"));
        }
        if (c.store == Store::DamagedEntry) {
            // Both pins stay, the one beside a wrong-typed field too; the
            // copy holds the file as it was.
            EXPECT_NE(find_host(after, std::string(64, 'e')), nullptr);
            EXPECT_NE(find_host(after, std::string(64, 'd')), nullptr);
            EXPECT_EQ(read_file(folder_.path / "trust.json.corrupt").value_or("(missing)"), damaged_elsewhere);
        }
        if (c.store == Store::RandomBytes || c.store == Store::ZeroBytes) {
            EXPECT_EQ(read_file(folder_.path / "trust.json.corrupt").value_or("(missing)"),
                      c.store == Store::RandomBytes ? random_bytes : "");
            EXPECT_NE(std::find_if(err.begin(), err.end(),
                                   [](const std::string& line) { return line.find("已留底到") != std::string::npos; }),
                      err.end());
        }
    }
}

// The store is read before the host is reached, and read and written only
// off the runtime's workers: a read as slow as a huge store's never counts
// against the host's limit for a viewer to begin, and no store work holds
// the threads that serve the connection (with one of them, the connection
// went unserved until the exchange timed out).
TEST_F(ViewerSession, TheStoreIsReadBeforeTheHostsClockRunsAndOnlyOffTheWorkers) {
    begin_limit_ = 1000ms;
    std::atomic<int> before_connection{0};
    std::vector<std::string> changed_on_a_worker;
    std::optional<std::string> left;  // the store as the last call off the workers left it
    auto store_now = [this] { return read_file(context_.trust_path).value_or("(none)"); };
    context_.blocking = [&](std::function<void()> call) -> asio::awaitable<void> {
        // Nothing else runs off the workers before a direct connection is made.
        if (!said("已连接：")) {
            before_connection.fetch_add(1);
            std::this_thread::sleep_for(1500ms);
        }
        if (left && store_now() != *left) changed_on_a_worker.push_back(store_now());
        call();
        left = store_now();
        co_return;
    };
    auth::SharedLimiter limiter;
    auto in = run(options_, limiter);
    ASSERT_TRUE(in.viewer) << error_of(in);
    EXPECT_TRUE(in.host.auth) << auth::display_auth_error(in.host.auth.error());
    EXPECT_EQ(before_connection.load(), 1);
    // Recorded, the first-sight box shown and closed: every change off the workers.
    EXPECT_EQ(notices_.size(), 1u);
    if (left && store_now() != *left) changed_on_a_worker.push_back(store_now());
    EXPECT_TRUE(changed_on_a_worker.empty()) << changed_on_a_worker.front();
    const Stored after = load_trust_store(context_.trust_path).value();
    ASSERT_EQ(after.hosts.size(), 1u);
    EXPECT_FALSE(after.hosts[0].notice_pending);
}

TEST_F(ViewerSession, NoPasswordToBeHad) {
    auth::SharedLimiter limiter;
    struct Case {
        const char* name;
        bool no_prompt;
        bool from_dialog;
        RunStop stop;
        int prompts;
    };
    const Case cases[] = {
        {"QV_NO_PROMPT", true, false, RunStop::PasswordUnavailable, 0},
        {"prompt cancelled", false, false, RunStop::PasswordUnavailable, 1},
        {"prompt cancelled in the dialog", false, true, RunStop::PromptCancelled, 1},
    };
    for (const auto& c : cases) {
        context_.password->set(std::nullopt);
        typed_.reset();
        prompts_ = 0;
        ViewerOptions options = options_;
        options.no_prompt = c.no_prompt;
        context_.from_dialog = c.from_dialog;
        auto none = run(options, limiter);
        EXPECT_FALSE(none.viewer) << c.name;
        EXPECT_EQ(context_.stop->load(), c.stop) << c.name;
        EXPECT_EQ(prompts_.load(), c.prompts) << c.name;
        EXPECT_FALSE(none.host.stream_seen) << c.name;
    }
}

// Answers at the prompt that no host could have as its password (Enter on an
// empty field, upper case) are asked again and never reach the host: the
// authentication stream opens only for a usable one, trimmed.
TEST_F(ViewerSession, APasswordNoHostCouldHaveIsAskedAgainAndNeverSent) {
    auth::SharedLimiter limiter;
    context_.password->set(std::nullopt);
    answers_ = {"", "TULP47", std::nullopt};
    auto cancelled = run(options_, limiter);
    EXPECT_FALSE(cancelled.viewer);
    EXPECT_EQ(context_.stop->load(), RunStop::PasswordUnavailable);
    EXPECT_EQ(prompts_.load(), 3);
    EXPECT_FALSE(cancelled.host.stream_seen) << "nothing is sent for a password no host could have";
    EXPECT_EQ(context_.password->get(), std::nullopt);

    answers_ = {"", "TULP47", " tulp47\t"};
    auto in = run(options_, limiter);
    ASSERT_TRUE(in.viewer) << error_of(in);
    EXPECT_TRUE(in.host.auth);
    EXPECT_EQ(prompts_.load(), 6);
    EXPECT_EQ(context_.password->get(), std::string(host_password));
}

TEST_F(ViewerSession, LastCodeIsRememberedOnlyForDialogRunsThatAuthenticated) {
    auth::SharedLimiter limiter;
    context_.target = DirectTarget{address_, "abcdefghjk"};
    auto from_command_line = run(options_, limiter);
    ASSERT_TRUE(from_command_line.viewer) << error_of(from_command_line);
    EXPECT_FALSE(fs::exists(context_.last_code_file));

    context_.from_dialog = true;
    context_.password->set("tulp48");
    auto refused = run(options_, limiter);
    ASSERT_FALSE(refused.viewer);
    EXPECT_FALSE(fs::exists(context_.last_code_file));

    context_.password->set(std::string(host_password));
    // A code remembered before stays whole when the system refuses the new
    // one (natively a disk with no room for the longer text, under Windows
    // the file held open by another program); the session goes on.
    const std::string before = "abcdefghjk\n";
    folder_.file("last-code.txt", before);
    {
        const qv::testing::RefusedReplacement full(context_.last_code_file, before.size());
        auto refused = run(options_, limiter);
        ASSERT_TRUE(refused.viewer) << error_of(refused);
    }
    EXPECT_EQ(read_file(context_.last_code_file).value_or("(missing)"), before);

    auto in = run(options_, limiter);
    ASSERT_TRUE(in.viewer) << error_of(in);
    EXPECT_EQ(read_file(context_.last_code_file).value(), "abcd-efg-hjk\n");
    EXPECT_EQ(last_code_text("not a code"), "not a code\n");
}

// Without a window nobody could close a box: the first sight is printed only.
TEST_F(ViewerSession, AWindowlessRunPrintsTheFirstSightWithoutABox) {
    auth::SharedLimiter limiter;
    ViewerOptions windowless = options_;
    windowless.window = false;
    auto ended = run(windowless, limiter);
    ASSERT_TRUE(ended.viewer) << error_of(ended);
    EXPECT_TRUE(ended.host.auth);
    EXPECT_TRUE(notices_.empty());
    EXPECT_TRUE(said("第一次连到这台被控端"));
}

TEST_F(ViewerSession, DirectAddressThatDoesNotAnswer) {
    auth::SharedLimiter limiter;
    auto socket = asio::ip::udp::socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const auto silent = socket.local_endpoint();
    context_.reach.direct_limit = 1s;
    context_.target = DirectTarget{silent, std::nullopt};
    auto alone = run(options_, limiter);
    EXPECT_EQ(error_of(alone), "直连 " + endpoint_text(silent) + " 超时（5 秒）。确认被控端在跑、端口没被防火墙挡。");

    // With a code the next road is taken; --tcp with --no-server ends it before any traffic.
    context_.target = DirectTarget{silent, "abcdefghjk"};
    ViewerOptions no_server = options_;
    context_.reach.tcp = true;
    context_.reach.no_server = true;
    auto fallback = run(no_server, limiter);
    EXPECT_EQ(error_of(fallback), "--tcp 依赖信令服务器交换候选，不能和 --no-server 一起用");
    EXPECT_TRUE(said("直连超时，改用连接码 …"));

    // --tcp needs a signalling server, and a build without one says what to use instead.
    context_.reach.no_server = false;
    context_.reach.server.clear();
    context_.target = CodeTarget{"abcdefghjk"};
    auto no_signalling = run(no_server, limiter);
    EXPECT_EQ(error_of(no_signalling),
              "没有信令服务器可用：这个版本没有内置信令服务器。请用 --connect <ip:端口> 直连，或用 --lan / --no-server "
              "在局域网内按连接码找被控端；要经信令服务器按连接码连接，需要内置并固定了信令服务器证书的版本"
              "（构建设置 QV_SIGNAL_SERVER 和 QV_SIGNAL_PINS）。");
}

}  // namespace
}  // namespace qv::viewer
