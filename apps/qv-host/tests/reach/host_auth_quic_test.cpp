// The host's authentication driver against the viewer's side of the library,
// over real QUIC on loopback.
#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv/auth/cred.hpp"
#include "qv/auth/handshake.hpp"
#include "qv/core/json.hpp"
#include "qv/net/auth_over_quic.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/net/source_penalties.hpp"
#include "qv/testing/hostile_text.hpp"
#include "qv/testing/temp_folder.hpp"
#include "reach/host_auth.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

struct Visit {
    std::optional<ControllerVisit> host;
    Result<bool, auth::AuthError> viewer;
    std::optional<net::CloseReason> viewer_saw;
    std::uint16_t viewer_port = 0;
};

class HostAuthOverQuic : public ::testing::Test {
protected:
    HostAuthOverQuic() : guard_(asio::make_work_guard(io_)) {
        static const net::Identity identity = [] {
            auto made = net::generate_identity();
            if (!made) throw std::runtime_error(made.error().display());
            return *made;
        }();
        net::install_server_identity(identity);
        context_.identity_digest = net::identity_fingerprint(identity);
        context_.credential_path = folder_.path / "auth.json";
        context_.limiter = std::make_shared<auth::SharedLimiter>();
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~HostAuthOverQuic() override {
        if (one_host_) one_host_->endpoint.close(net::close_code_bye, net::close_reason_bye);
        one_host_.reset();
        guard_.reset();
        for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }

    net::QuicEndpoint endpoint(bool is_server) {
        asio::ip::udp::socket socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
        // The host's endpoints hold penalties against addresses, as the program's do.
        auto made = is_server && penalties_ ? net::make_guarded_endpoint(std::move(socket), penalties_)
                                            : net::make_endpoint(std::move(socket), is_server);
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }

    // The host's endpoint of one visit: the same for every visit once
    // `one_host_endpoint` is called, as the program's listening port is.
    net::QuicEndpoint host_endpoint() {
        if (!keep_host_endpoint_) return endpoint(true);
        if (!one_host_) one_host_ = endpoint(true);
        return *one_host_;
    }
    void one_host_endpoint() { keep_host_endpoint_ = true; }

    // A host's and a viewer's endpoint with a connection between them; the
    // connections are not valid when the handshake failed.
    struct Loopback {
        net::QuicEndpoint server;
        net::QuicEndpoint client;
        net::Connection host;
        net::Connection viewer;
    };
    asio::awaitable<Loopback> connect_loopback() {
        Loopback pair{host_endpoint(), endpoint(false), {}, {}};
        auto accepting = pair.server.endpoint.accept();
        auto connecting =
            pair.client.endpoint.connect(pair.server.endpoint.local_endpoint(), std::string(net::quic_server_name),
                                         std::chrono::steady_clock::now() + 10s);
        auto both = std::move(accepting) && std::move(connecting);
        auto [accepted, connected] = co_await std::move(both);
        if (accepted && connected) {
            pair.host = std::move(*accepted);
            pair.viewer = std::move(*connected);
        }
        co_return pair;
    }

    // One viewer with `password` (and `version`) against the host's driver,
    // which is told `far_end` as where the viewer is. A viewer that `leaves`
    // closes its connection as soon as it is refused, as the program does;
    // otherwise it waits for the host's close.
    // What happens on the host's side while the viewer is connected: before
    // it sends its hello, and while its user is at the password prompt.
    struct Meanwhile {
        std::function<void()> before_hello;
        std::function<void()> at_prompt;
    };
    Visit visit(std::string password, std::string version = "6.0.7",
                std::optional<asio::ip::udp::endpoint> far_end = std::nullopt, bool leaves = false,
                Meanwhile meanwhile = {}) {
        auto task = [](HostAuthOverQuic& self, std::string password, std::string version,
                       std::optional<asio::ip::udp::endpoint> far_end, bool leaves,
                       Meanwhile meanwhile) -> asio::awaitable<Visit> {
            auto connecting = self.connect_loopback();
            Loopback pair = co_await std::move(connecting);
            if (!pair.host.valid() || !pair.viewer.valid())
                co_return Visit{std::nullopt, std::unexpected(auth::AuthError::transport("handshake"))};
            const auto seen = pair.client.seen->load().value_or(net::Fingerprint{});
            auth::PasswordSource source = [password,
                                           at_prompt = meanwhile.at_prompt]() -> asio::awaitable<Result<std::optional<std::string>>> {
                if (at_prompt) at_prompt();
                co_return std::optional<std::string>(password);
            };
            auto hosting = authenticate_controller(pair.host, far_end, self.context_, self.output_, {}, {}, {},
                                                   [&self](std::string_view line) { self.noted_.emplace_back(line); });
            auto viewing = [](net::Connection viewer, net::Fingerprint seen, std::string version,
                              auth::PasswordSource source, bool leaves,
                              std::function<void()> before_hello) -> asio::awaitable<Result<bool, auth::AuthError>> {
                if (before_hello) before_hello();
                auto handshaking = net::client_handshake(viewer, seen, version, std::move(source));
                auto outcome = co_await std::move(handshaking);
                if (!outcome && leaves) viewer.close(net::close_code_bye, net::close_reason_bye);
                co_return outcome;
            };
            auto exchange = std::move(hosting) && viewing(pair.viewer, seen, std::move(version), std::move(source),
                                                          leaves, std::move(meanwhile.before_hello));
            auto [host, viewer] = co_await std::move(exchange);
            Visit result{std::move(host), std::move(viewer), std::nullopt,
                         pair.client.endpoint.local_endpoint().port()};
            if (!result.host && !leaves) {
                auto closing = pair.viewer.closed();
                result.viewer_saw = co_await std::move(closing);
            }
            pair.viewer.close(net::close_code_bye, net::close_reason_bye);
            co_return result;
        };
        return wait(asio::co_spawn(
            io_, task(*this, std::move(password), std::move(version), far_end, leaves, std::move(meanwhile)),
            asio::use_future));
    }

    // A controller that opens the authentication stream and sends `bytes` of
    // its own making (then leaves, when `leave`); the host's verdict.
    std::optional<ControllerVisit> visit_sending(Bytes bytes, bool leave = false) {
        auto task = [](HostAuthOverQuic& self, Bytes bytes,
                       bool leave) -> asio::awaitable<std::optional<ControllerVisit>> {
            auto connecting = self.connect_loopback();
            Loopback pair = co_await std::move(connecting);
            if (!pair.host.valid() || !pair.viewer.valid()) co_return std::nullopt;
            auto sending = [](net::Connection viewer, Bytes bytes, bool leave) -> asio::awaitable<void> {
                auto opening = viewer.open_bidi();
                auto stream = co_await std::move(opening);
                if (!stream) co_return;
                auto writing = stream->write_all(bytes);
                (void)co_await std::move(writing);
                if (leave) viewer.close(net::close_code_bye, net::close_reason_bye);
                auto closing = viewer.closed();
                (void)co_await std::move(closing);
            };
            auto hosting = authenticate_controller(pair.host, std::nullopt, self.context_, self.output_);
            auto exchange = std::move(hosting) && sending(pair.viewer, std::move(bytes), leave);
            auto host = co_await std::move(exchange);
            pair.viewer.close(net::close_code_bye, net::close_reason_bye);
            co_return host;
        };
        return wait(asio::co_spawn(io_, task(*this, std::move(bytes), leave), asio::use_future));
    }

    template <class T>
    static T wait(std::future<T> future) {
        if (future.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the visit did not end";
            std::abort();
        }
        return future.get();
    }

    // A viewer that sends `sent` on the authentication stream (nothing: opens
    // none) and then waits: how the host closed it, when it was refused.
    std::optional<net::CloseReason> closed_after(std::optional<Bytes> sent, auth::AuthTimings timings) {
        auto task = [](HostAuthOverQuic& self, std::optional<Bytes> sent,
                       auth::AuthTimings timings) -> asio::awaitable<std::optional<net::CloseReason>> {
            auto connecting = self.connect_loopback();
            Loopback pair = co_await std::move(connecting);
            if (!pair.host.valid() || !pair.viewer.valid()) co_return std::nullopt;
            auto waiting = [](net::Connection viewer, std::optional<Bytes> sent) -> asio::awaitable<net::CloseReason> {
                std::optional<net::QuicStream> stream;
                if (sent) {
                    auto opening = viewer.open_bidi();
                    auto opened = co_await std::move(opening);
                    if (opened) {
                        stream.emplace(std::move(*opened));
                        auto writing = stream->write_all(*sent);
                        (void)co_await std::move(writing);
                    }
                }
                auto closing = viewer.closed();
                co_return co_await std::move(closing);
            };
            auto hosting = authenticate_controller(pair.host, std::nullopt, self.context_, self.output_, timings);
            auto both = std::move(hosting) && waiting(pair.viewer, std::move(sent));
            auto [host, saw] = co_await std::move(both);
            if (host) co_return std::nullopt;
            co_return saw;
        };
        return wait(asio::co_spawn(io_, task(*this, std::move(sent), timings), asio::use_future));
    }

    std::vector<std::string> lines_;
    // What the host wrote to its connection log.
    std::vector<std::string> noted_;
    HostOutput output_{[this](std::string_view l) { lines_.emplace_back(l); }, [](std::string_view) {}};
    qv::testing::TempFolder folder_;
    AuthContext context_;
    // Shared by the host's endpoints of one test when set, as by those of one program.
    std::shared_ptr<net::SourcePenalties> penalties_;

private:
    bool keep_host_endpoint_ = false;
    std::optional<net::QuicEndpoint> one_host_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
};

TEST_F(HostAuthOverQuic, RightPasswordLetsTheControllerIn) {
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    const auto before = std::chrono::steady_clock::now();
    const Visit visit = this->visit("tulp47");
    ASSERT_TRUE(visit.host);
    EXPECT_EQ(visit.host->peer_text, fmt::format("127.0.0.1:{}", visit.viewer_port));
    EXPECT_GE(visit.host->arrival, before);
    ASSERT_TRUE(visit.viewer);
    EXPECT_TRUE(*visit.viewer);
    EXPECT_EQ(lines_, (std::vector<std::string>{fmt::format("有连接进来：127.0.0.1:{}，开始认证 …", visit.viewer_port),
                                                "访问密码：校验通过（控制端版本 6.0.7）"}));
}

// Through the relay or a TCP stream the connection comes from the loopback
// bridge: the controller is named by the far end the loop was given.
TEST_F(HostAuthOverQuic, AControllerBehindTheBridgeIsNamedByItsFarEnd) {
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    const asio::ip::udp::endpoint relay(asio::ip::make_address("203.0.113.9"), 47900);
    const Visit visit = this->visit("tulp47", "6.0.7", relay);
    ASSERT_TRUE(visit.host);
    EXPECT_EQ(visit.host->peer_text, "203.0.113.9:47900");
    ASSERT_FALSE(lines_.empty());
    EXPECT_EQ(lines_.front(), "有连接进来：203.0.113.9:47900，开始认证 …");
}

TEST_F(HostAuthOverQuic, RefusedControllerSeesAuthFailedAndTheLimiterCounts) {
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    std::uint16_t last_port = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const Visit visit = this->visit("tulp48");
        last_port = visit.viewer_port;
        EXPECT_FALSE(visit.host);
        EXPECT_FALSE(visit.viewer);
        ASSERT_TRUE(visit.viewer_saw);
        EXPECT_EQ(visit.viewer_saw->kind, net::CloseReason::Kind::PeerApplication);
        EXPECT_EQ(visit.viewer_saw->code, 2u);
        EXPECT_EQ(visit.viewer_saw->reason, "auth failed");
    }
    EXPECT_EQ(lines_.back(), fmt::format("拒绝连接：访问密码错误（来自 127.0.0.1:{}）", last_port));
    // The limiter is shared across connections: the right password still passes
    // before the lock, and clears the count.
    EXPECT_TRUE(this->visit("tulp47").host);
}

// Wrong passwords lock every viewer out for a while, and each is told so:
// the viewers that come during the lock-out from the same address, the first
// right after it, hear the lock-out and its time, not that the host is busy,
// though each left as soon as it was refused, as the program does. The host
// names each wrong password's address on its console and in its connection
// log, and the first refused for the lock-out from that address; the next
// one from it is counted.
TEST_F(HostAuthOverQuic, EveryViewerDuringALockOutIsToldTheLockOutAndNamed) {
    penalties_ = source_penalties(context_.limiter);
    one_host_endpoint();
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    const struct {
        const char* password;
        std::string_view heard;  // the start of what the viewer is told
        std::string_view said;   // the start of the host's error, when it is told
        bool penalised = false;  // the address earned a penalty just before (a stalled connection of its own)
    } visits[] = {
        {"tulp48", "访问密码错误（还可再试 2 次）", "访问密码错误"},
        {"tulp48", "访问密码错误（还可再试 1 次）", "访问密码错误"},
        {"tulp48", "访问密码错误，已锁定 30 秒", "访问密码错误，已锁定 30 秒"},
        {"tulp47", "尝试次数过多，请 ", "尝试次数过多，请 ", true},
        {"tulp48", "尝试次数过多，请 ", {}},
    };
    for (const auto& expected : visits) {
        SCOPED_TRACE(expected.heard);
        // A penalty would have the viewer refused as busy at its first
        // packet: during a lock-out it is told the lock-out all the same.
        if (expected.penalised) penalties_->offend(asio::ip::make_address("127.0.0.1"));
        const std::size_t lines_before = lines_.size(), noted_before = noted_.size();
        const Visit visit = this->visit(expected.password, "6.0.7", std::nullopt, true);
        // Held against the address, the viewer's first packet would be
        // refused as busy and it would never reach the password.
        ASSERT_FALSE(visit.viewer);
        const std::string told = auth::display_auth_error(visit.viewer.error());
        EXPECT_NE(told.find(fmt::format("被控端拒绝：{}", expected.heard)), std::string::npos) << told;
        if (expected.said.empty()) {
            EXPECT_EQ(lines_.size(), lines_before) << lines_.back();
            EXPECT_EQ(noted_.size(), noted_before) << noted_.back();
            continue;
        }
        const std::string who = fmt::format("127.0.0.1:{}", visit.viewer_port);
        ASSERT_FALSE(lines_.empty());
        EXPECT_TRUE(lines_.back().starts_with(fmt::format("拒绝连接：{}", expected.said))) << lines_.back();
        EXPECT_TRUE(lines_.back().ends_with(fmt::format("（来自 {}）", who))) << lines_.back();
        ASSERT_FALSE(noted_.empty());
        EXPECT_TRUE(noted_.back().starts_with(fmt::format("拒绝  {}  {}", who, expected.said))) << noted_.back();
    }
    EXPECT_EQ(noted_.size(), std::size(visits) - 1);
}

// Callers that keep coming during a lock-out, from one address and from
// several: each hears the lock and its time, but the host tells only the
// first refusal from each address in each lock-out in full (console,
// connection log); the rest make one line a minute, with their counts. The
// wrong passwords are all told, and so is the first caller from an address
// in the next lock-out.
TEST_F(HostAuthOverQuic, RefusalsDuringALockOutAreToldOncePerAddressAndThenCounted) {
    std::mutex clock_mutex;
    auto now = std::chrono::steady_clock::now();
    context_.limiter = std::make_shared<auth::SharedLimiter>([&] {
        std::lock_guard lock(clock_mutex);
        return now;
    });
    const auto later = [&](std::chrono::steady_clock::duration step) {
        std::lock_guard lock(clock_mutex);
        now += step;
    };
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    const auto from = [](int last) {
        return asio::ip::udp::endpoint(asio::ip::make_address(fmt::format("203.0.113.{}", last)), 40000);
    };
    const std::string a = "203.0.113.1:40000", b = "203.0.113.2:40000", c = "203.0.113.3:40000";
    const auto counted_from = std::chrono::steady_clock::now();
    ASSERT_FALSE(context_.turned_away->take_lines(counted_from).locked_out);
    const auto count = [](const std::vector<std::string>& lines, std::string_view start, std::string_view end = {}) {
        return std::ranges::count_if(
            lines, [&](const std::string& line) { return line.starts_with(start) && line.ends_with(end); });
    };

    for (int wrong = 0; wrong < 3; ++wrong) EXPECT_FALSE(visit("tulp48", "6.0.7", from(1), true).host);
    later(5s);
    const auto locked_heard = [](const Visit& visit) {
        return !visit.viewer &&
               auth::display_auth_error(visit.viewer.error()).starts_with("被控端拒绝：尝试次数过多，请 ");
    };
    // Five callers from each of three addresses, the right password among them.
    for (int round = 0; round < 5; ++round) {
        for (int last = 1; last <= 3; ++last) {
            const Visit visit = this->visit(round == 2 ? "tulp47" : "tulp48", "6.0.7", from(last), true);
            EXPECT_FALSE(visit.host);
            EXPECT_TRUE(locked_heard(visit)) << "round " << round << ", address " << last;
        }
    }
    EXPECT_EQ(count(lines_, "拒绝连接：访问密码错误（来自 " + a), 2);
    EXPECT_EQ(count(lines_, "拒绝连接：访问密码错误，已锁定 30 秒（来自 " + a), 1)
        << "the wrong password that locked";
    for (const auto& who : {a, b, c}) {
        SCOPED_TRACE(who);
        EXPECT_EQ(count(noted_, "拒绝  " + who + "  尝试次数过多，请 "), 1);
        EXPECT_EQ(count(lines_, "拒绝连接：尝试次数过多，请 ", "（来自 " + who + "）"), 1);
        EXPECT_EQ(count(lines_, "有连接进来：" + who), who == a ? 4 : 1);
    }
    EXPECT_EQ(lines_.size(), 2u * (3 + 3));
    EXPECT_EQ(noted_.size(), 3u + 3);
    EXPECT_EQ(context_.turned_away->take_lines(counted_from + TurnedAwayTally::period).locked_out,
              "最近一分钟锁定期间又拒绝了 12 个连接，来自 3 个地址（尝试次数过多，未逐条记下）");

    // The lock passes; one more wrong password locks again at once.
    later(31s);
    lines_.clear();
    noted_.clear();
    EXPECT_FALSE(visit("tulp48", "6.0.7", from(2), true).host);
    later(5s);
    for (int round = 0; round < 3; ++round) EXPECT_TRUE(locked_heard(visit("tulp48", "6.0.7", from(2), true)));
    EXPECT_EQ(noted_, (std::vector<std::string>{"拒绝  " + b + "  访问密码错误，已锁定 30 秒",
                                                "拒绝  " + b + "  尝试次数过多，请 25 秒后重试"}));
    EXPECT_EQ(lines_.size(), 4u);
    EXPECT_EQ(context_.turned_away->take_lines(counted_from + 2 * TurnedAwayTally::period).locked_out,
              "最近一分钟锁定期间又拒绝了 2 个连接，来自 1 个地址（尝试次数过多，未逐条记下）");
}

// A password set on the host while a viewer is connected holds for it:
// set before the viewer's hello, the old one is a wrong password and the new
// one lets it in; set while its user types at the prompt, the proof answers
// a challenge of the old one and is refused without being judged or counted.
TEST_F(HostAuthOverQuic, APasswordSetWhileAViewerWaitsHoldsForIt) {
    const auto set_new = [this] {
        ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("newp58")));
    };
    const struct {
        const char* name;
        const char* password;
        Meanwhile meanwhile;
        std::string_view heard;  // the refusal the viewer is told; empty: let in
        std::string_view said;   // the start of the host's line for it
    } cases[] = {
        {"old, set before the hello", "tulp47", {set_new, {}}, "访问密码错误（还可再试 2 次）", "拒绝连接：访问密码错误（来自 "},
        {"new, set before the hello", "newp58", {set_new, {}}, {}, "访问密码：校验通过"},
        {"old, set at the prompt", "tulp47", {{}, set_new}, auth::password_changed_reason,
         "拒绝连接：访问密码在认证途中已更换，这次的证明不算（来自 "},
        {"new, set at the prompt", "newp58", {{}, set_new}, auth::password_changed_reason,
         "拒绝连接：访问密码在认证途中已更换"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
        context_.limiter = std::make_shared<auth::SharedLimiter>();
        lines_.clear();
        const Visit visit = this->visit(c.password, "6.0.7", std::nullopt, false, c.meanwhile);
        ASSERT_FALSE(lines_.empty());
        EXPECT_TRUE(lines_.back().starts_with(c.said)) << lines_.back();
        if (c.heard.empty()) {
            EXPECT_TRUE(visit.host);
            continue;
        }
        EXPECT_FALSE(visit.host);
        ASSERT_FALSE(visit.viewer);
        EXPECT_EQ(visit.viewer.error(), auth::AuthError::rejected(std::string(c.heard)));
        const std::uint32_t counted = c.heard == auth::password_changed_reason ? 0 : 1;
        EXPECT_EQ(context_.limiter->limiter.failures, counted) << "a proof of the password asked for counted as wrong";
    }
}

TEST_F(HostAuthOverQuic, HostWithoutPasswordRefusesWithTheNeutralReason) {
    const Visit visit = this->visit("tulp47");
    EXPECT_FALSE(visit.host);
    ASSERT_FALSE(visit.viewer);
    EXPECT_EQ(visit.viewer.error().kind, auth::AuthError::Kind::Rejected);
    EXPECT_NE(auth::display_auth_error(visit.viewer.error()).find(auth::no_password_reason), std::string::npos);
    EXPECT_EQ(auth::display_auth_error(visit.viewer.error()).find(path_text(context_.credential_path)),
              std::string::npos);
    EXPECT_EQ(lines_.at(1), fmt::format("拒绝连接：{}", auth::no_password_reason));
}

// A stranger that opens the authentication stream and leaves without a word
// is not announced or refused line by line: it is counted, and the tally's
// line names it with the others, among them those told line by line.
TEST_F(HostAuthOverQuic, AStrangerThatNeverSpokePrintsNothingAndIsCounted) {
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    const auto counted_from = std::chrono::steady_clock::now();
    ASSERT_FALSE(context_.turned_away->take_lines(counted_from).turned_away);
    for (int stranger = 0; stranger < 3; ++stranger) {
        Bytes tag(auth::auth_stream_tag.begin(), auth::auth_stream_tag.end());
        EXPECT_FALSE(visit_sending(std::move(tag), true));
    }
    EXPECT_TRUE(lines_.empty()) << lines_.front();
    EXPECT_FALSE(visit("tulp48").host);
    EXPECT_TRUE(visit("tulp47").host) << "a viewer let in is not turned away";
    EXPECT_EQ(context_.turned_away->take_lines(counted_from + TurnedAwayTally::period).turned_away,
              "最近一分钟拒绝了 4 个连接，来自 1 个地址");
}

// What a controller says of itself is printed escaped: its version once it
// proved the password, and, before any proof, the words of a message the
// host cannot read.
TEST_F(HostAuthOverQuic, AControllersOwnWordsArePrintedEscaped) {
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    for (const auto& hostile : qv::testing::hostile_texts()) {
        SCOPED_TRACE(hostile.trick);
        lines_.clear();
        EXPECT_TRUE(visit("tulp47", hostile.text).host);
        const std::string body =
            json::Json{{"t", hostile.text}}.dump(-1, ' ', false, json::Json::error_handler_t::replace);
        Bytes bytes(auth::auth_stream_tag.begin(), auth::auth_stream_tag.end());
        put_u32_be(bytes, static_cast<std::uint32_t>(body.size()));
        bytes.insert(bytes.end(), body.begin(), body.end());
        EXPECT_FALSE(visit_sending(std::move(bytes)));
        ASSERT_EQ(lines_.size(), 4u);
        EXPECT_TRUE(lines_[1].starts_with("访问密码：校验通过（控制端版本 ")) << lines_[1];
        EXPECT_TRUE(lines_[3].starts_with("拒绝连接：")) << lines_[3];
        for (const auto& line : lines_) EXPECT_FALSE(qv::testing::steers_a_console(line)) << line;
    }
}

// A viewer whose user is still at the first-connection box or the password
// prompt when the host's time for it runs out is closed with a reason that
// says it waited too long, not that something it sent failed: it opened no
// stream, or sent only the tag. One that began and then stalled was refused.
TEST_F(HostAuthOverQuic, AViewerThatNeverBeganIsClosedForItsWait) {
    ASSERT_TRUE(auth::save_credential(context_.credential_path, *auth::derive_credential("tulp47")));
    auth::AuthTimings hurried;
    hurried.stream = 1s;
    hurried.tag = 1s;
    hurried.message = 1s;
    Bytes tag(auth::auth_stream_tag.begin(), auth::auth_stream_tag.end());
    Bytes hello = tag;
    const std::string body = auth::encode_auth_msg(auth::ClientHello{auth::PROTOCOL_VERSION, "6.0.7"});
    put_u32_be(hello, static_cast<std::uint32_t>(body.size()));
    hello.insert(hello.end(), body.begin(), body.end());
    const struct {
        const char* name;
        std::optional<Bytes> sent;  // nothing: no stream at all
        std::string_view reason;
    } cases[] = {
        {"no stream", std::nullopt, net::close_reason_auth_timeout},
        {"only the tag", tag, net::close_reason_auth_timeout},
        {"hello, then no response", hello, net::close_reason_auth_failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto saw = closed_after(c.sent, hurried);
        ASSERT_TRUE(saw);
        EXPECT_EQ(saw->kind, net::CloseReason::Kind::PeerApplication);
        EXPECT_EQ(saw->code, net::close_code_auth_failed);
        EXPECT_EQ(saw->reason, c.reason);
    }
}

}  // namespace
}  // namespace qv::host
