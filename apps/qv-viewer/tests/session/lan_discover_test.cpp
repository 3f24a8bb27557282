// LAN discovery against the host's real responder on loopback: which replies
// count, finding one of two hosts by its code, silence for a wrong code, and
// reaching the found host over QUIC.
#include "session/lan_discover.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "qv/net/identity.hpp"
#include "qv/net/quic_config.hpp"
#include "qv/net/source_penalties.hpp"
#include "qv/proto/code.hpp"
#include "reach/lan_responder.hpp"
#include "session/lan_interfaces.hpp"
#include "session/reach.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;
using asio::ip::udp;

const udp::endpoint from_responder{asio::ip::make_address_v4("192.168.1.7"), 47603};

TEST(LanReply, OnlyAReplyForExactlyTheCodeCounts) {
    const std::string code = "kmnpqrstuv";
    struct Case {
        std::string datagram;
        std::optional<udp::endpoint> address;
    };
    const udp::endpoint quic{from_responder.address(), 47777};
    const std::vector<Case> cases = {
        {"QVD2 kmnpqrstuv 47777", quic},
        {"QVD2 kmnp-qrs-tuv 47777\n", quic},      // the host's code as stored, with separators
        {"QVD2 kmnpqrstuv", from_responder},      // no port: the one the reply came from
        {"QVD2 kmnpqrstuv 0", from_responder},    // port 0 reads as none
        {"QVD2 Kmnpqrstuv 47777", std::nullopt},  // "K" is another code character than "k"
        {"QVD2 KMNPQRSTUV 47777", std::nullopt},
        {"QVD2 kmnpqrstuw 47777", std::nullopt},  // another host's code of the same length
        {"QVD2 kmnpqrstu 47777", std::nullopt},
        {"QVD1 kmnpqrstuv", std::nullopt},  // another viewer's request
        {"QVD2", std::nullopt},
        {"\xff kmnpqrstuv 47777", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lan_reply_address(c.datagram, code, from_responder), c.address) << c.datagram;
}

TEST(LanInterfaces, BroadcastAddressesAreNeitherLoopbackNorTheLimitedBroadcast) {
    for (const auto& address : ipv4_broadcast_addresses()) {
        EXPECT_FALSE(address.is_loopback()) << address.to_string();
        EXPECT_NE(address, asio::ip::address_v4::broadcast());
        EXPECT_FALSE(address.is_unspecified());
    }
    const LanProbe probe = default_lan_probe();
    ASSERT_FALSE(probe.destinations.empty());
    EXPECT_EQ(probe.destinations.front(), asio::ip::address_v4::broadcast());
    EXPECT_EQ(probe.ports.size(), 10u);
    EXPECT_EQ(probe.ports.front(), 47601);
    EXPECT_EQ(probe.ports.back(), 47610);
}

// One host's responder: the real answering loop on a socket of its own, with
// what it printed.
class Responder {
public:
    Responder(std::string code, std::uint16_t quic_port) : socket_(io_, udp::endpoint(asio::ip::address_v4::any(), 0)) {
        socket_.set_option(asio::socket_base::broadcast(true));
        state_.code_state = std::make_shared<host::CodeState>(std::move(code));
        state_.quic_port = quic_port;
        auto add = [this](std::string_view line) {
            std::lock_guard lock(mutex_);
            lines_.emplace_back(line);
        };
        const host::HostOutput output{add, add};
        thread_ = std::thread([this, output] { host::answer_discovery(socket_, state_, output, running_); });
    }
    ~Responder() {
        running_ = false;
        asio::error_code ignored;
        udp::socket waker(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        waker.send_to(asio::buffer("wake", 4), {asio::ip::make_address_v4("127.0.0.1"), port()}, 0, ignored);
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    std::size_t answers() {
        std::lock_guard lock(mutex_);
        return lines_.size();
    }

private:
    asio::io_context io_;
    udp::socket socket_;
    host::LanResponderState state_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<std::string> lines_;
    std::thread thread_;
};

// The loopback network's own broadcast address stands in for the LAN's.
LanProbe loopback_probe(std::initializer_list<std::uint16_t> ports) {
    return LanProbe{{asio::ip::make_address_v4("127.255.255.255")}, ports};
}

TEST(LanDiscover, FindsTheHostHoldingTheCodeAmongTwo) {
    Responder first("kmnpqrstuv", 40001);
    Responder second("2345678abc", 40002);
    const LanProbe probe = loopback_probe({first.port(), second.port()});

    const auto found_second = lan_discover("2345678abc", 2s, probe);
    ASSERT_TRUE(found_second) << found_second.error().display();
    ASSERT_TRUE(*found_second);
    EXPECT_EQ(**found_second, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 40002));

    const auto found_first = lan_discover("kmnpqrstuv", 2s, probe);
    ASSERT_TRUE(found_first && *found_first);
    EXPECT_EQ((*found_first)->port(), 40001);

    // Each request went twice to each port; only the host holding the code answered them.
    for (int i = 0; i < 100 && (first.answers() < 2 || second.answers() < 2); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(first.answers(), 2u);
    EXPECT_EQ(second.answers(), 2u);
}

TEST(LanDiscover, NobodyAnswersAnotherCodeOrAnotherCase) {
    Responder host("kmnpqrstuv", 40001);
    const LanProbe probe = loopback_probe({host.port()});
    for (const char* code : {"kmnpqrstuw", "Kmnpqrstuv"}) {
        const auto started = std::chrono::steady_clock::now();
        const auto found = lan_discover(code, 300ms, probe);
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(*found, std::nullopt) << code;
        EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms) << "the whole wait is spent listening";
    }
    EXPECT_EQ(host.answers(), 0u);
}

// A neighbour on the LAN that answers a search's request with datagrams
// that are no reply, one after another without pause, until it goes.
class Chatterbox {
public:
    Chatterbox() : socket_(io_, udp::endpoint(asio::ip::address_v4::any(), 0)) {
        socket_.non_blocking(true);
        thread_ = std::thread([this] { chatter(); });
    }
    ~Chatterbox() {
        running_ = false;
        thread_.join();
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }
    bool heard_the_search() const { return heard_; }

private:
    // Each new search's request names where the noise goes next.
    void chatter() {
        std::array<char, 512> buffer{};
        const std::string noise = "QVD2 2345678abc 47777";  // another host's reply
        udp::endpoint searcher;
        udp::endpoint from;
        while (running_) {
            asio::error_code error;
            if (socket_.receive_from(asio::buffer(buffer), from, 0, error) > 0 && !error) {
                searcher = from;
                heard_ = true;
            }
            if (heard_) {
                socket_.send_to(asio::buffer(noise), searcher, 0, error);
            } else {
                std::this_thread::sleep_for(1ms);
            }
        }
    }

    asio::io_context io_;
    udp::socket socket_;
    std::atomic<bool> running_{true};
    std::atomic<bool> heard_{false};
    std::thread thread_;
};

// Datagrams that keep coming after the wait are not read on: the search ends
// with its wait, its receive cancelled and finished before the socket closes.
TEST(LanDiscover, ASearchEndsWithItsWaitWhileDatagramsKeepComing) {
    Chatterbox neighbour;
    const LanProbe probe = loopback_probe({neighbour.port()});
    for (int round = 0; round < 3; ++round) {
        const auto started = std::chrono::steady_clock::now();
        const auto found = lan_discover("kmnpqrstuv", 300ms, probe);
        const auto took = std::chrono::steady_clock::now() - started;
        ASSERT_TRUE(found) << found.error().display();
        EXPECT_EQ(*found, std::nullopt);
        ASSERT_TRUE(neighbour.heard_the_search());
        // Reading on would take the search's whole second of grace for its end.
        EXPECT_LT(took, 300ms + 700ms) << "round " << round << " took "
                                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
}

// reach_host on the local network: the found host is connected over QUIC, a
// missing one falls through to the --no-server failure, or, in a build
// without signalling, to the failure that says what to check.
class LanReach : public ::testing::Test {
protected:
    LanReach() : guard_(asio::make_work_guard(io_)) {
        static const net::Identity identity = [] {
            auto made = net::generate_identity();
            if (!made) throw std::runtime_error(made.error().display());
            return *made;
        }();
        net::install_server_identity(identity);
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
        server_ = net::make_endpoint(udp::socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0}), true).value();
        out_ = {[this](std::string_view line) { record(line); }, [this](std::string_view line) { record(line); }};
        settings_.no_server = true;
        settings_.lan_wait = 1s;
    }
    ~LanReach() override {
        server_.endpoint.close(0, "bye");
        server_ = {};
        guard_.reset();
        for (int i = 0; i < 300 && !io_.stopped(); ++i) std::this_thread::sleep_for(10ms);
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    void record(std::string_view line) {
        std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
    }
    Result<ReachedHost> reach(std::string code) { return reach_target(CodeTarget{std::move(code)}); }
    Result<ReachedHost> reach_target(const ConnectTarget& target) {  // reach_host keeps a reference to it
        auto future = asio::co_spawn(io_, reach_host(target, settings_, out_), asio::use_future);
        if (future.wait_for(30s) != std::future_status::ready) std::abort();
        return future.get();
    }

    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> threads_;
    net::QuicEndpoint server_;
    ReachSettings settings_;
    ViewerOutput out_;
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

TEST_F(LanReach, ConnectsToTheFoundHostOrSaysNobodyAnswered) {
    const std::uint16_t quic_port = server_.endpoint.local_endpoint().port();
    Responder responder("kmnpqrstuv", quic_port);
    settings_.lan_probe = loopback_probe({responder.port()});
    auto accepting = asio::co_spawn(io_, server_.endpoint.accept(), asio::use_future);

    auto reached = reach("kmnp-qrs-tuv");
    ASSERT_TRUE(reached) << reached.error().display();
    const std::string address = "127.0.0.1:" + std::to_string(quic_port);
    EXPECT_EQ(reached->label, "局域网 " + address);
    EXPECT_EQ(reached->route.code, "kmnp-qrs-tuv");
    ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(accepting.get());
    reached->endpoint.endpoint.close(0, "bye");

    auto missing = reach("2345678abc");
    ASSERT_FALSE(missing);
    EXPECT_EQ(
        missing.error().display(),
        "同网段没找到该连接码，且已禁用信令（--no-server）。检查两台机器是否在同一网段、被控端显示的码是否一致。");
    std::lock_guard lock(mutex_);
    const std::vector<std::string> expected = {
        "正在局域网内寻找持有 kmnp-qrs-tuv 的被控端 …",
        "正在局域网内寻找持有 2345-678-abc 的被控端 …",
        "同网段没找到",
    };
    EXPECT_EQ(lines_, expected);
}

// A build without a signalling server looks for a code on the local network
// without being asked to: the code the dialog or --code gives, and the
// fallback code of an address that does not answer.
TEST_F(LanReach, WithoutSignallingTheCodeIsLookedForOnTheLan) {
    settings_.no_server = false;
    settings_.server.clear();
    settings_.direct_limit = 1s;
    const std::uint16_t quic_port = server_.endpoint.local_endpoint().port();
    Responder responder("kmnpqrstuv", quic_port);
    settings_.lan_probe = loopback_probe({responder.port()});
    udp::socket silent_socket(io_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    const udp::endpoint silent = silent_socket.local_endpoint();
    const std::string address = "127.0.0.1:" + std::to_string(quic_port);

    const std::vector<ConnectTarget> targets = {CodeTarget{"kmnp-qrs-tuv"}, DirectTarget{silent, "kmnpqrstuv"}};
    for (const ConnectTarget& target : targets) {
        auto accepting = asio::co_spawn(io_, server_.endpoint.accept(), asio::use_future);
        auto reached = reach_target(target);
        ASSERT_TRUE(reached) << reached.error().display();
        EXPECT_EQ(reached->label, "局域网 " + address);
        ASSERT_EQ(accepting.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(accepting.get());
        reached->endpoint.endpoint.close(0, "bye");
    }

    std::lock_guard lock(mutex_);
    EXPECT_EQ(std::ranges::count(lines_, "正在局域网内寻找持有 kmnp-qrs-tuv 的被控端 …"), 2);
    EXPECT_EQ(std::ranges::count(lines_, "直连超时，改用连接码 …"), 1);
}

// Without signalling after the local network (a build without a server, or
// --no-server) every way the search can miss ends the run with a text of its
// own, and no progress line promises signalling that does not exist.
TEST_F(LanReach, WithoutSignallingEachMissSaysWhatHappened) {
    settings_.server.clear();
    settings_.lan_connect_limit = 500ms;
    const auto loopback = asio::ip::make_address_v4("127.0.0.1");
    // A host found whose port nobody answers QUIC on.
    udp::socket silent(io_, {loopback, 0});
    const std::uint16_t silent_port = silent.local_endpoint().port();
    Responder silent_host("kmnpqrstuv", silent_port);
    // A host that turns this address away as busy: a penalty against it to wait out.
    const auto frozen = std::chrono::steady_clock::now();
    auto penalties = std::make_shared<net::SourcePenalties>([frozen] { return frozen; });
    penalties->offend(loopback);
    net::QuicEndpoint busy = net::make_guarded_endpoint(udp::socket(io_, {loopback, 0}), penalties).value();
    const std::uint16_t busy_port = busy.endpoint.local_endpoint().port();
    Responder busy_host("2345678abc", busy_port);
    // A host whose certificate is not the one pinned: its handshake fails.
    const std::uint16_t pinned_port = server_.endpoint.local_endpoint().port();
    Responder pinned_host("abcdefghjk", pinned_port);
    settings_.lan_probe = loopback_probe({silent_host.port(), busy_host.port(), pinned_host.port()});

    struct Case {
        const char* name;
        std::string code;
        bool no_server;
        bool search_fails;
        std::optional<net::Fingerprint> pin;
        std::string told;  // the ending error, or how it begins when `exact` is false
        bool exact = true;
    };
    const auto at = [](std::uint16_t port) { return "局域网发现到 127.0.0.1:" + std::to_string(port); };
    const std::vector<Case> cases = {
        {"nobody holds the code",
         "kmnpqrstuw",
         false,
         false,
         {},
         "同网段没找到持有该连接码的被控端（这个版本没有信令服务器，连接码只在局域网内查找）。"
         "检查两台机器是否在同一网段、连接码是否和被控端显示的一致；不在同一网段时用 --connect <ip:端口> 直连。"},
        {"nobody holds the code, --no-server",
         "kmnpqrstuw",
         true,
         false,
         {},
         "同网段没找到该连接码，且已禁用信令（--no-server）。检查两台机器是否在同一网段、被控端显示的码是否一致。"},
        {"the search cannot run",
         "kmnpqrstuv",
         false,
         true,
         {},
         "局域网发现出错，没能在同网段查找该连接码: 套接字打不开"},
        {"found, silent",
         "kmnpqrstuv",
         false,
         false,
         {},
         at(silent_port) +
             "，但 0.5 秒没连上。确认被控端在跑、它的 UDP 端口没被防火墙挡；不行就用 --connect <ip:端口> 直连。"},
        {"found, busy", "2345678abc", false, false, {}, "被控端正忙，请稍后再试"},
        {"found, busy, --no-server", "2345678abc", true, false, {}, "被控端正忙，请稍后再试"},
        {"found, handshake fails", "abcdefghjk", false, false, net::Fingerprint{},
         at(pinned_port) + "，但 QUIC 连不上: QUIC 握手失败", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings_.no_server = c.no_server;
        settings_.pin = c.pin;
        settings_.lan_search = nullptr;
        if (c.search_fails) {
            settings_.lan_search = [](const std::string&) -> Result<std::optional<udp::endpoint>> {
                return fail("套接字打不开");
            };
        }
        {
            std::lock_guard lock(mutex_);
            lines_.clear();
        }
        auto reached = reach(c.code);
        ASSERT_FALSE(reached);
        const std::string told = reached.error().display();
        if (c.exact) {
            EXPECT_EQ(told, c.told);
        } else {
            EXPECT_TRUE(told.starts_with(c.told)) << told;
        }
        std::vector<std::string> expected = {"正在局域网内寻找持有 " + proto::code_to_string(c.code) + " 的被控端 …"};
        if (c.code == "kmnpqrstuw") expected.emplace_back("同网段没找到");
        std::lock_guard lock(mutex_);
        EXPECT_EQ(lines_, expected);
    }
    busy.endpoint.close(0, "bye");
}

}  // namespace
}  // namespace qv::viewer
