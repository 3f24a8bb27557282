// Incoming connections that have proved nothing yet: how many a server
// endpoint keeps and per source, what becomes of newcomers when it keeps
// enough (never the end of one that waits), the penalties of sources that
// leave without a proof, and how long each may take for its handshake and
// for its proof, whatever the peer does.
#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quic_test_support.hpp"
#include "qv/net/close_codes.hpp"
#include "qv/net/quic_endpoint.hpp"
#include "qv/testing/hostile_quic.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using testing::QuicFixture;

bool within(const std::function<bool()>& condition, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

bool closed_busy(const Connection& connection) {
    const auto reason = connection.close_reason();
    return reason && reason->kind == CloseReason::Kind::PeerApplication && reason->code == close_code_busy &&
           reason->reason == close_reason_busy;
}

class QuicUnproven : public QuicFixture {
protected:
    void SetUp() override {
        install_server_identity(testing::test_identity());
        server = make(true);
        client = make(false);
    }

    detail::EndpointImpl& server_impl() { return *detail::EndpointImpl::impl_of(server.endpoint); }
    std::size_t unproven() const { return server.endpoint.stats().unproven_connections; }

    Connection connect_from(QuicEndpoint& from, const asio::ip::udp::endpoint& to) {
        auto connected = run(from.endpoint.connect(to, std::string(quic_server_name), in(10s)));
        EXPECT_TRUE(connected) << (connected ? "" : connected.error().error.display());
        return connected ? *connected : Connection{};
    }
    Connection connect_client() { return connect_from(client, server.endpoint.local_endpoint()); }
    Connection accept_server() {
        auto accepted = run(server.endpoint.accept());
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        return accepted ? *accepted : Connection{};
    }
    QuicEndpoint client_on(const char* address) {
        asio::ip::udp::socket socket(io, asio::ip::udp::endpoint(asio::ip::make_address_v4(address), 0));
        auto made = make_endpoint(std::move(socket), false);
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }

    // A guarded endpoint whose penalties run on a clock that only the test
    // moves.
    QuicEndpoint guarded_endpoint() {
        penalties = std::make_shared<SourcePenalties>(
            [this] { return penalty_start + std::chrono::milliseconds(penalty_clock_ms.load()); });
        auto made = make_guarded_endpoint(testing::loopback_socket(io), penalties);
        if (!made) throw std::runtime_error(made.error().display());
        return std::move(*made);
    }

    // One Initial of a real client, sent to `host` from the client's address
    // by a socket that never reads: the host's answers go nowhere, as they do
    // for an address the sender forged.
    void send_lone_initial(const asio::ip::udp::endpoint& host) {
        const Bytes initial = client_initial();
        asio::ip::udp::socket silent(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        silent.send_to(asio::buffer(initial), host);
    }

    QuicEndpoint server;
    QuicEndpoint client;
    std::shared_ptr<SourcePenalties> penalties;
    std::atomic<std::int64_t> penalty_clock_ms{0};
    const std::chrono::steady_clock::time_point penalty_start =
        std::chrono::steady_clock::now() + std::chrono::hours(1);
};

// Refused statelessly as busy: the host kept nothing of it.
bool refused_busy(const Result<Connection, ConnectError>& connected) {
    return !connected && connected.error().kind == ConnectError::Kind::Failed && refused_as_busy(connected.error()) &&
           connected.error().error.display().find("transport error 0x2: host busy") != std::string::npos;
}

// The long-header packets a datagram carries, by type (0 Initial, 2
// Handshake, 3 Retry), up to a short-header packet or the end.
std::vector<unsigned> packet_types(std::span<const std::uint8_t> datagram) {
    std::vector<unsigned> types;
    std::size_t at = 0;
    auto varint = [&](std::uint64_t& value) {
        if (at >= datagram.size()) return false;
        const std::size_t length = std::size_t{1} << (datagram[at] >> 6);
        if (at + length > datagram.size()) return false;
        value = datagram[at] & 0x3fu;
        for (std::size_t i = 1; i < length; ++i) value = value << 8 | datagram[at + i];
        at += length;
        return true;
    };
    while (at + 6 < datagram.size() && (datagram[at] & 0x80) != 0) {
        const unsigned type = (datagram[at] >> 4) & 0x3u;
        types.push_back(type);
        if (type == 3) break;  // a Retry fills its datagram
        at += 5;
        at += 1 + datagram[at];  // destination ID
        if (at >= datagram.size()) break;
        at += 1 + datagram[at];  // source ID
        std::uint64_t length = 0;
        if (type == 0 && (!varint(length) || (at += length) > datagram.size())) break;  // token
        if (!varint(length)) break;
        at += length;
    }
    return types;
}

// The next datagram at `socket` within a few seconds, and who sent it.
std::optional<Bytes> receive_within(asio::ip::udp::socket& socket, asio::ip::udp::endpoint& from) {
    if (!within([&] { return socket.available() > 0; }, 5s)) return std::nullopt;
    Bytes datagram(2048);
    datagram.resize(socket.receive_from(asio::buffer(datagram), from));
    return datagram;
}

// A full set cuts nobody who waits, claimed or not: newcomers (their address
// proved by a Retry) are refused as busy until a place comes free; a
// connection marked proven no longer counts.
TEST_F(QuicUnproven, AFullSetRefusesNewcomersAndCutsNobodyWhoWaits) {
    server_impl().admission = {4, 4, 30, 2, 8};
    auto turned_away = std::make_shared<std::atomic<int>>(0);
    server.endpoint.on_turned_away([turned_away](const asio::ip::address&) { ++*turned_away; });
    std::vector<Connection> kept;
    kept.push_back(connect_client());
    Connection proven = accept_server();  // the first one, which the host lets in
    proven.mark_proven();
    ASSERT_TRUE(within([&] { return unproven() == 0; }));
    for (int i = 0; i < 4; ++i) kept.push_back(connect_client());
    EXPECT_EQ(unproven(), 4u);

    for (int i = 0; i < 3; ++i) {
        auto newcomer =
            run(client.endpoint.connect(server.endpoint.local_endpoint(), std::string(quic_server_name), in(5s)));
        EXPECT_TRUE(refused_busy(newcomer)) << (newcomer ? "let in" : newcomer.error().error.display());
    }
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].close_reason(), std::nullopt) << "connection " << i;
    EXPECT_EQ(proven.close_reason(), std::nullopt);
    EXPECT_EQ(unproven(), 4u);
    EXPECT_EQ(turned_away->load(), 3) << "the application is told of each newcomer refused";

    // One that leaves makes room again.
    kept[1].close(0, "bye");
    ASSERT_TRUE(within([&] { return unproven() == 3; }));
    kept.push_back(connect_client());
    EXPECT_EQ(unproven(), 4u);
}

// Past the drop start a newcomer may be dropped without a word: its client
// hears nothing and sends its Initial again, and who waits stays. Dropped
// again, it would time out and its user blame the network: the resend is
// refused as busy instead.
TEST_F(QuicUnproven, PastTheDropStartANewcomerIsDroppedOnceThenToldTheHostIsBusy) {
    server_impl().admission = {4, 1, 100, 2, 8};
    Connection waiting = connect_client();
    const auto started = std::chrono::steady_clock::now();
    auto dropped =
        run(client.endpoint.connect(server.endpoint.local_endpoint(), std::string(quic_server_name), in(8s)));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_TRUE(refused_busy(dropped)) << (dropped ? "let in" : dropped.error().error.display());
    EXPECT_GE(took, 300ms) << "refused at its first Initial, which was to be dropped";
    EXPECT_EQ(waiting.close_reason(), std::nullopt);
    EXPECT_EQ(unproven(), 1u);
}

// Garbage shaped like an Initial, carrying the token of a Retry the host
// just sent, passes for a client whose address is proved; a full set still
// keeps every place for who waits in it.
TEST_F(QuicUnproven, GarbageWithAValidTokenTakesNoPlaceFromWhoWaits) {
    server_impl().admission = {4, 4, 30, 2, 8};
    std::vector<Connection> kept;
    for (int i = 0; i < 4; ++i) kept.push_back(connect_client());
    ASSERT_EQ(unproven(), 4u);
    qv::testing::HostilePeers garbage(io.get_executor(), server.endpoint.local_endpoint(),
                                      asio::ip::make_address_v4("127.0.0.1"),
                                      qv::testing::HostileMode::garbage_with_token, 8);
    ASSERT_TRUE(within([&] { return garbage.tokens_used() >= 16; })) << "the host sent no Retry to take a token from";
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].close_reason(), std::nullopt) << "connection " << i;
    garbage.stop();
}

// Initials that never lead anywhere (forged, or from a peer that ignores the
// answers) hold at most one place, and only for the handshake limit, however
// often they come: once a connection waits, a newcomer must answer a Retry.
TEST_F(QuicUnproven, InitialsThatGoNowhereHoldAtMostOnePlaceForTheHandshakeLimit) {
    server_impl().handshake_limit = 1s;
    auto turned_away = std::make_shared<std::atomic<int>>(0);
    server.endpoint.on_turned_away([turned_away](const asio::ip::address&) { ++*turned_away; });
    qv::testing::HostilePeers hostile(io.get_executor(), server.endpoint.local_endpoint(),
                                      asio::ip::make_address_v4("127.0.0.1"), qv::testing::HostileMode::initials_only,
                                      8);
    std::size_t most = 0;
    const auto until = std::chrono::steady_clock::now() + 4s;
    while (std::chrono::steady_clock::now() < until) {
        most = std::max(most, unproven());
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_GE(hostile.attempts(), 8u);
    EXPECT_EQ(hostile.handshakes(), 0u);
    EXPECT_EQ(most, 1u) << "one Initial on an idle endpoint gets in, nothing more";

    // A real client still gets in, and after that no Initial of theirs does.
    Connection real = connect_client();
    std::size_t later = 0;
    for (int i = 0; i < 200; ++i) {
        later = std::max(later, unproven());
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(later, 2u);
    EXPECT_EQ(real.close_reason(), std::nullopt);
    hostile.stop();
    EXPECT_TRUE(within([&] { return unproven() == 1; }, 5s)) << "the handshake limit ended their last one";
    EXPECT_GE(turned_away->load(), 1) << "handshakes that ran out of time are told to the application";
}

// Nothing keeps an unproven connection past the proof limit: one nobody
// claimed is turned away as busy, one the application was checking as
// refused for its wait; one marked proven stays.
TEST_F(QuicUnproven, ProofLimitClosesWhatWasNotProvenInTime) {
    server_impl().proof_limit = 1500ms;
    Connection checked = connect_client();
    Connection proven = connect_client();
    Connection unclaimed = connect_client();
    Connection checked_host = accept_server();
    Connection proven_host = accept_server();
    proven_host.mark_proven();

    ASSERT_TRUE(within([&] { return unclaimed.close_reason() && checked.close_reason(); }, 5s));
    EXPECT_TRUE(closed_busy(unclaimed));
    const auto refused = *checked.close_reason();
    EXPECT_EQ(refused.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(refused.code, close_code_auth_failed);
    EXPECT_EQ(refused.reason, close_reason_auth_timeout);
    EXPECT_EQ(proven.close_reason(), std::nullopt) << "kept alive by keep-alive, no limit";
    EXPECT_EQ(unproven(), 0u);
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(proven.close_reason(), std::nullopt);
}

// A listening endpoint keeps two unproven connections per source address:
// a third from it is refused as busy, the two stay, other addresses get in.
TEST_F(QuicUnproven, ListeningEndpointKeepsTwoUnprovenPerAddress) {
    if (!testing::loopback_keeps_its_source("127.0.0.2")) {
        GTEST_SKIP()
            << "this system gives every loopback peer the address 127.0.0.1, so two addresses cannot be had here";
    }
    auto bound = run(bind_endpoint_socket(0, 1, true));
    ASSERT_TRUE(bound) << bound.error().display();
    const asio::ip::udp::endpoint listening(asio::ip::make_address_v4("127.0.0.1"),
                                            bound->endpoint.local_endpoint().port());
    QuicEndpoint elsewhere = client_on("127.0.0.2");

    Connection first = connect_from(client, listening);
    Connection second = connect_from(client, listening);
    auto third = run(client.endpoint.connect(listening, std::string(quic_server_name), in(5s)));
    EXPECT_TRUE(refused_busy(third)) << (third ? "let in" : third.error().error.display());
    Connection other = connect_from(elsewhere, listening);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(first.close_reason(), std::nullopt);
    EXPECT_EQ(second.close_reason(), std::nullopt);
    EXPECT_EQ(other.close_reason(), std::nullopt);
    EXPECT_EQ(bound->endpoint.stats().unproven_connections, 3u);
}

// An address whose connection ended without a proof is refused until its
// penalty passes; other addresses are not; a proof forgives it.
TEST_F(QuicUnproven, AnAddressThatLeftWithoutAProofWaitsOutItsPenalty) {
    if (!testing::loopback_keeps_its_source("127.0.0.2")) {
        GTEST_SKIP()
            << "this system gives every loopback peer the address 127.0.0.1, so two addresses cannot be had here";
    }
    QuicEndpoint guarded = guarded_endpoint();
    const auto host = guarded.endpoint.local_endpoint();
    const auto loopback = asio::ip::make_address("127.0.0.1");
    QuicEndpoint elsewhere = client_on("127.0.0.2");
    auto try_from = [&](QuicEndpoint& from) {
        return run(from.endpoint.connect(host, std::string(quic_server_name), in(5s)));
    };

    auto accept_one = [&] {
        auto accepted = run(guarded.endpoint.accept());
        EXPECT_TRUE(accepted) << (accepted ? "" : accepted.error().display());
        return accepted ? *accepted : Connection{};
    };

    Connection leaving = connect_from(client, host);
    Connection leaving_here = accept_one();
    leaving.close(0, "bye");
    ASSERT_TRUE(within([&] { return leaving_here.close_reason().has_value(); }));
    auto refused = try_from(client);
    EXPECT_TRUE(refused_busy(refused)) << (refused ? "let in" : refused.error().error.display());
    EXPECT_EQ(penalties->remaining(loopback), first_source_penalty);
    auto other = try_from(elsewhere);
    EXPECT_TRUE(other) << "another address has no penalty";

    penalty_clock_ms += 1000;
    auto again = try_from(client);
    ASSERT_TRUE(again) << again.error().error.display();
    accept_one();  // the other address's
    Connection proving = accept_one();
    EXPECT_EQ(penalties->size(), 1u);
    proving.mark_proven();
    EXPECT_TRUE(within([&] { return penalties->size() == 0; })) << "the proof forgave it";
    guarded.endpoint.close(0, "bye");
}

// Anyone can send an Initial with someone else's address on it: an address
// that never answers (its handshakes end at their limit, time after time)
// earns no penalty, and a client there gets in at once.
TEST_F(QuicUnproven, InitialsFromAnAddressThatNeverAnswersCostItNothing) {
    QuicEndpoint guarded = guarded_endpoint();
    auto& impl = *detail::EndpointImpl::impl_of(guarded.endpoint);
    impl.handshake_limit = 300ms;
    const auto host = guarded.endpoint.local_endpoint();
    auto waiting = [&] { return guarded.endpoint.stats().unproven_connections; };
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        send_lone_initial(host);
        ASSERT_TRUE(within([&] { return waiting() == 1; }, 2s)) << "the Initial was not let in";
        ASSERT_TRUE(within([&] { return waiting() == 0; }, 3s)) << "its handshake limit did not end it";
        EXPECT_EQ(penalties->size(), 0u);
    }
    auto let_in = run(client.endpoint.connect(host, std::string(quic_server_name), in(5s)));
    EXPECT_TRUE(let_in) << let_in.error().error.display();
    guarded.endpoint.close(0, "bye");
}

// An address that finished its handshake has shown it is there: staying
// silent past the proof limit is held against it.
TEST_F(QuicUnproven, AHandshakeThatWasNotFollowedByAProofIsHeldAgainstItsAddress) {
    QuicEndpoint guarded = guarded_endpoint();
    detail::EndpointImpl::impl_of(guarded.endpoint)->proof_limit = 1s;
    Connection silent = connect_from(client, guarded.endpoint.local_endpoint());
    ASSERT_TRUE(within([&] { return silent.close_reason().has_value(); }, 5s)) << "the proof limit did not end it";
    EXPECT_TRUE(closed_busy(silent));
    EXPECT_EQ(penalties->remaining(asio::ip::make_address("127.0.0.1")), first_source_penalty);
}

// While the host serves a session it refuses newcomers as busy at their
// first packet: the refusal is all that comes back (no Handshake packet),
// and the newcomer takes no place and costs its address nothing.
TEST_F(QuicUnproven, ARefusingEndpointTurnsNewcomersAwayAtTheirFirstPacket) {
    QuicEndpoint guarded = guarded_endpoint();
    const auto host = guarded.endpoint.local_endpoint();
    Connection session = connect_from(client, host);
    auto served = run(guarded.endpoint.accept());
    ASSERT_TRUE(served) << served.error().display();
    served->mark_proven();
    ASSERT_TRUE(within([&] { return guarded.endpoint.stats().unproven_connections == 0; }));
    guarded.endpoint.refuse_newcomers();

    asio::ip::udp::socket newcomer(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
    newcomer.send_to(asio::buffer(client_initial()), host);
    ASSERT_TRUE(within([&] { return newcomer.available() > 0; }, 5s)) << "the host did not answer";
    std::this_thread::sleep_for(300ms);  // for anything the host sends after it
    std::vector<std::vector<unsigned>> answers;
    Bytes datagram(2048);
    while (newcomer.available() > 0) {
        answers.push_back(packet_types({datagram.data(), newcomer.receive(asio::buffer(datagram))}));
    }
    EXPECT_EQ(answers, (std::vector<std::vector<unsigned>>{{0}})) << "one datagram of one Initial packet: the refusal";

    auto refused = run(client.endpoint.connect(host, std::string(quic_server_name), in(5s)));
    EXPECT_TRUE(refused_busy(refused)) << (refused ? "let in" : refused.error().error.display());
    EXPECT_EQ(guarded.endpoint.stats().unproven_connections, 0u);
    EXPECT_EQ(guarded.endpoint.stats().live_connections, 1u);
    EXPECT_EQ(session.close_reason(), std::nullopt);
    EXPECT_EQ(penalties->size(), 0u);
    guarded.endpoint.close(0, "bye");
}

// A client that came back with the token of the host's Retry has shown that
// its address is there, though it says nothing more: its silence past the
// handshake limit is held against that address. One that never answered the
// Retry costs it nothing.
TEST_F(QuicUnproven, AClientThatAnsweredARetryHasShownItsAddress) {
    for (const bool answers : {true, false}) {
        SCOPED_TRACE(answers ? "answers the Retry" : "never answers it");
        QuicEndpoint guarded = guarded_endpoint();
        detail::EndpointImpl::impl_of(guarded.endpoint)->handshake_limit = 500ms;
        const auto host = guarded.endpoint.local_endpoint();
        // One waits, so that a newcomer is sent a Retry.
        Connection first = connect_from(client, host);
        ASSERT_EQ(guarded.endpoint.stats().unproven_connections, 1u);

        // A real client whose packets the test passes on from an address of
        // its own, and of the host's answers at most the Retry.
        asio::ip::udp::socket front(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        asio::ip::udp::socket back(io, {asio::ip::make_address_v4("127.0.0.1"), 0});
        QuicEndpoint newcomer = make(false);
        auto attempt =
            asio::co_spawn(io, newcomer.endpoint.connect(front.local_endpoint(), std::string(quic_server_name), in(2s)),
                           asio::use_future);
        asio::ip::udp::endpoint client_at;
        asio::ip::udp::endpoint host_at;
        const auto initial = receive_within(front, client_at);
        ASSERT_TRUE(initial) << "the client sent no Initial";
        back.send_to(asio::buffer(*initial), host);
        const auto retry = receive_within(back, host_at);
        ASSERT_TRUE(retry && packet_types(*retry) == std::vector<unsigned>{3}) << "the host sent no Retry";
        if (answers) {
            // Its answer goes to the ID the Retry gave it: one sent again
            // to the first ID was on its way before the Retry came.
            front.send_to(asio::buffer(*retry), client_at);
            auto destination_id = [](const Bytes& initial) {
                return Bytes(initial.begin() + 6, initial.begin() + 6 + initial[5]);
            };
            std::optional<Bytes> with_token;
            do {
                with_token = receive_within(front, client_at);
            } while (with_token && destination_id(*with_token) == destination_id(*initial));
            ASSERT_TRUE(with_token) << "the client did not answer the Retry";
            back.send_to(asio::buffer(*with_token), host);
        }
        attempt.wait();
        const bool charged = within([&] { return penalties->size() > 0; }, answers ? 5s : 1s);
        EXPECT_EQ(charged, answers);
        if (answers) EXPECT_EQ(penalties->remaining(asio::ip::make_address("127.0.0.1")), first_source_penalty);
        EXPECT_EQ(first.close_reason(), std::nullopt);
        guarded.endpoint.close(0, "bye");
    }
}

}  // namespace
}  // namespace qv::net
