// Handshakes, the fingerprint check, accepting, connecting, closing and
// datagrams between two endpoints over loopback.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "quic/quic_tls.hpp"
#include "quic_test_support.hpp"
#include "qv/net/quic_endpoint.hpp"

namespace qv::net {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using testing::QuicFixture;

using testing::sleep_for;

// Runs real QUIC handshakes between endpoints on loopback and checks what each side learns from
// them. Most tests make a server and a client, let pair() accept and connect at the same time, and
// then look at the two results or at the close reasons that follow. Client settings, such as a
// pinned fingerprint or other protocols, have to be installed before pair() runs, as connecting
// uses the default configuration. QuicDatagrams builds on the same fixture and starts its tests
// with an open connection.
class QuicConnections : public QuicFixture {
protected:
    void SetUp() override { install_server_identity(testing::test_identity()); }

    // Accept on the server while the client connects; both results.
    asio::awaitable<std::pair<Result<Connection>, Result<Connection, ConnectError>>> pair(QuicEndpoint& server,
                                                                                          QuicEndpoint& client) {
        // An awaitable does nothing until it is awaited, so these two lines only prepare the work.
        // The && below starts both together; awaiting the accept first would wait for a client
        // that has not begun to connect.
        auto accepting = server.endpoint.accept();
        auto connecting = connect(client, server);
        auto both = std::move(accepting) && std::move(connecting);
        // Failures come back as values, not exceptions, so one side failing does not cancel the
        // other and both results are there to check.
        auto [accepted, connected] = co_await std::move(both);
        co_return std::pair{std::move(accepted), std::move(connected)};
    }

    static ClientConfig pinned(const QuicEndpoint& client, Fingerprint fingerprint) {
        auto config = quic_client_config(client.seen, fingerprint);
        // A function that returns a value cannot use ASSERT, so a configuration that fails to
        // build is thrown and fails the test that way.
        if (!config) throw std::runtime_error(config.error().display());
        return *config;
    }
};

TEST_F(QuicConnections, HandshakeWithoutPinRecordsTheHostFingerprint) {
    auto server = make(true);
    auto client = make(false);
    auto [accepted, connected] = run(pair(server, client));
    ASSERT_TRUE(accepted) << accepted.error().display();
    ASSERT_TRUE(connected) << connected.error().error.display();
    // Without a pin the handshake accepts the host's certificate, and the client's slot is where
    // its fingerprint can be read afterwards. The server's slot stays empty.
    EXPECT_EQ(client.seen->load(), identity_fingerprint(testing::test_identity()));
    EXPECT_FALSE(server.seen->load());
    EXPECT_EQ(connected->remote_address(), server.endpoint.local_endpoint());
    EXPECT_FALSE(connected->close_reason());
}

TEST_F(QuicConnections, MatchingPinIsAccepted) {
    auto server = make(true);
    auto client = make(false);
    client.endpoint.set_default_client_config(pinned(client, identity_fingerprint(testing::test_identity())));
    auto [accepted, connected] = run(pair(server, client));
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(connected);
}

TEST_F(QuicConnections, DifferentPinFailsTheHandshakeWithBothFingerprints) {
    auto server = make(true);
    auto client = make(false);
    Fingerprint wrong{};
    wrong.fill(0xab);
    client.endpoint.set_default_client_config(pinned(client, wrong));
    auto [accepted, connected] = run(pair(server, client));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ConnectError::Kind::Failed);
    auto host = identity_fingerprint(testing::test_identity());
    std::string mismatch =
        "被控端身份指纹不匹配（期望 " + fingerprint_text(wrong) + "，实际 " + fingerprint_text(host) + "）";
    ASSERT_FALSE(connected.error().error.causes().empty());
    // The mismatch is the last cause in the chain, with the expected fingerprint first and the
    // actual one second.
    EXPECT_EQ(connected.error().error.causes().back(), mismatch);
    // The real fingerprint is recorded even though the handshake was refused, so a caller can
    // still learn which host answered.
    EXPECT_EQ(client.seen->load(), host);
    // The server sees a failed handshake, not a connection.
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message(), "接受 QUIC 连接失败");
}

TEST_F(QuicConnections, ClientWithoutOurProtocolCannotConnect) {
    // One client offers a foreign protocol, the other offers none at all; leaving the list empty
    // must not slip past the check. Fresh endpoints in each round keep the rounds apart.
    for (auto offered : {std::vector<std::string>{"h3"}, std::vector<std::string>{}}) {
        auto server = make(true);
        auto client = make(false);
        auto config = detail::build_client_config(client.seen, std::nullopt, transport_settings(), offered);
        ASSERT_TRUE(config);
        client.endpoint.set_default_client_config(*config);
        auto [accepted, connected] = run(pair(server, client));
        EXPECT_FALSE(accepted);
        ASSERT_FALSE(connected);
        // Alert 120 is TLS's no_application_protocol, which shows that the handshake failed over
        // the protocol and not for another reason.
        EXPECT_NE(connected.error().error.display().find("TLS alert 120"), std::string::npos)
            << connected.error().error.display();
    }
}

TEST_F(QuicConnections, CertificateWithSomeoneElsesKeyIsRefused) {
    auto other = generate_identity();
    ASSERT_TRUE(other);
    // A certificate anyone could copy from the real host, paired with a key that does not belong
    // to it.
    Identity mixed{testing::test_identity().cert, other->key};
    // The TLS library will not even build a server from it...
    auto refused = detail::build_server_config(mixed, transport_settings());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "无法构造 TLS 服务端配置");
    // ...and a server forced to sign with the wrong key fails the client's
    // signature check, pin or no pin.
    auto forced = detail::build_server_config(mixed, transport_settings(), false);
    ASSERT_TRUE(forced);
    auto server = make_with(*forced);
    auto client = make(false);
    auto [accepted, connected] = run(pair(server, client));
    EXPECT_FALSE(accepted);
    EXPECT_FALSE(connected);
}

TEST_F(QuicConnections, ServerAcceptsConnectionsOneAfterAnother) {
    auto server = make(true);
    std::vector<QuicEndpoint> clients;
    // Holds the accepted handles past their round, so that later clients arrive while the server
    // side still has the earlier connections.
    std::vector<Connection> held;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(make(false));
        auto [accepted, connected] = run(pair(server, clients.back()));
        ASSERT_TRUE(accepted);
        ASSERT_TRUE(connected);
        // Shows that the accept returned this round's client and not an earlier one.
        EXPECT_EQ(accepted->remote_address(), clients.back().endpoint.local_endpoint());
        held.push_back(*accepted);
    }
}

TEST_F(QuicConnections, ClosedEndpointAcceptsNothing) {
    auto server = make(true);
    auto client = make(false);
    server.endpoint.close(0, "bye");
    auto accepted = run(server.endpoint.accept());
    ASSERT_FALSE(accepted);
    EXPECT_EQ(accepted.error().message(), "endpoint 已关闭");
    // The closed server gives no answer that would end the attempt early, so it runs to its
    // deadline; 500 ms keeps the test short.
    auto connected = run(connect(client, server, 500ms));
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ConnectError::Kind::TimedOut);
}

TEST_F(QuicConnections, ConnectGivesUpAtTheDeadline) {
    // Bound but never read: the packets have somewhere to go, so the system reports no unreachable
    // port, and nothing answers them.
    asio::ip::udp::socket silent = testing::loopback_socket(io);
    auto client = make(false);
    auto started = std::chrono::steady_clock::now();
    // The coroutine uses the captures of a temporary lambda, which lives until the end of this
    // statement. That is enough because run() returns only with the result.
    auto connected = run([&]() -> asio::awaitable<Result<Connection, ConnectError>> {
        auto connecting = client.endpoint.connect(silent.local_endpoint(), std::string(quic_server_name), in(400ms));
        co_return co_await std::move(connecting);
    }());
    ASSERT_FALSE(connected);
    EXPECT_EQ(connected.error().kind, ConnectError::Kind::TimedOut);
    // The limit is 400 ms; the 50 ms of slack allows for timer rounding. Only giving up too early
    // is checked here, not too late.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 350ms);
}

TEST_F(QuicConnections, CloseCodeAndReasonReachBothSides) {
    auto server = make(true);
    auto client = make(false);
    auto [accepted, connected] = run(pair(server, client));
    ASSERT_TRUE(accepted && connected);
    connected->close(2, "auth failed");
    // The server learns of the close from the network, so this waits for the packet to arrive. The
    // client's own closed() further down reports the same text, but as a local close.
    auto seen_by_server = run(accepted->closed());
    EXPECT_EQ(seen_by_server.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(seen_by_server.code, 2u);
    EXPECT_EQ(seen_by_server.reason, "auth failed");
    auto seen_by_client = run(connected->closed());
    EXPECT_EQ(seen_by_client.kind, CloseReason::Kind::Local);
    EXPECT_EQ(seen_by_client.reason, "auth failed");
    // Nothing more goes through a closed connection.
    auto opened = run(accepted->open_bidi());
    EXPECT_FALSE(opened);
    // The streams were tried on the side that was closed by its peer, the datagrams here on the
    // side that closed itself.
    EXPECT_EQ(connected->send_datagram(Bytes{1}), std::unexpected(DatagramRefusal::ConnectionLost));
}

TEST_F(QuicConnections, EndpointCloseSaysByeToItsConnections) {
    auto server = make(true);
    auto client = make(false);
    auto [accepted, connected] = run(pair(server, client));
    ASSERT_TRUE(accepted && connected);
    server.endpoint.close(0, "bye");
    // Closing the endpoint reaches the peer as an ordinary application close of its connection,
    // with the endpoint's code and reason.
    auto reason = run(connected->closed());
    EXPECT_EQ(reason.kind, CloseReason::Kind::PeerApplication);
    EXPECT_EQ(reason.code, 0u);
    EXPECT_EQ(reason.reason, "bye");
}

TEST_F(QuicConnections, SilentPeersTimeOut) {
    auto settings = transport_settings();
    settings.idle_timeout = 1000ms;
    // With no keep-alives nothing refreshes the idle timer, so the connection ends after about a
    // second of silence. Both sides get these settings; a client that kept sending would hold the
    // connection open.
    settings.keep_alive = 0ms;
    auto server_config = detail::build_server_config(testing::test_identity(), settings);
    ASSERT_TRUE(server_config);
    auto server = make_with(*server_config);
    auto client = make(false);
    auto client_config = detail::build_client_config(client.seen, std::nullopt, settings, {std::string(quic_alpn)});
    ASSERT_TRUE(client_config);
    client.endpoint.set_default_client_config(*client_config);
    auto [accepted, connected] = run(pair(server, client));
    ASSERT_TRUE(accepted && connected);
    EXPECT_EQ(run(connected->closed()).kind, CloseReason::Kind::TimedOut);
    // Each side runs its own idle timer and reaches the same verdict by itself. Waiting for them
    // in turn is fine, since closed() also answers for a connection that has already ended.
    EXPECT_EQ(run(accepted->closed()).kind, CloseReason::Kind::TimedOut);
}

TEST_F(QuicConnections, KeepAliveHoldsAQuietConnectionOpen) {
    auto server = make(true);
    auto client = make(false);
    auto [accepted, connected] = run(pair(server, client));
    ASSERT_TRUE(accepted && connected);
    // Nothing is sent by the test during this time, so whatever keeps the connection open comes
    // from the endpoints themselves.
    run(sleep_for(3000ms));
    EXPECT_FALSE(connected->close_reason());
    EXPECT_GT(connected->stats().sent_packets, 2u);
    // Round-trip times come from acknowledged packets; zero would mean that none was ever
    // measured.
    EXPECT_GT(connected->stats().smoothed_rtt.count(), 0);
    EXPECT_GT(connected->stats().min_rtt.count(), 0);
}

// Gives each datagram test an open connection, with a handle for either side.
class QuicDatagrams : public QuicConnections {
protected:
    void SetUp() override {
        QuicConnections::SetUp();
        server = make(true);
        client = make(false);
        auto [accepted, connected] = run(pair(server, client));
        // A fatal failure in SetUp keeps the test body from running, so tests may use both
        // connections without checking them.
        ASSERT_TRUE(accepted && connected);
        server_conn = *accepted;
        client_conn = *connected;
    }

    // The next datagram, or nothing after a quiet spell.
    asio::awaitable<std::optional<Bytes>> next(Connection& connection, std::chrono::milliseconds quiet = 500ms) {
        auto reading = connection.read_datagram();
        auto waiting = sleep_for(quiet);
        // Whichever finishes first wins and the other is cancelled, so no read is left pending on
        // the connection for the next call to compete with.
        auto first = std::move(reading) || std::move(waiting);
        auto result = co_await std::move(first);
        // Index 0 means that the read finished first. A read that failed gives nothing, just as
        // silence does, so callers cannot tell the two apart.
        if (result.index() == 0 && std::get<0>(result)) co_return std::move(*std::get<0>(result));
        co_return std::nullopt;
    }

    // Members are destroyed in reverse order, so the connection handles go before the endpoints
    // they came from.
    QuicEndpoint server;
    QuicEndpoint client;
    Connection server_conn;
    Connection client_conn;
};

TEST_F(QuicDatagrams, DatagramsUpToTheMaximumSizeArrive) {
    auto max = client_conn.max_datagram_size();
    ASSERT_TRUE(max);
    EXPECT_GE(*max, 1100u);
    Bytes largest(*max, 0x5a);
    ASSERT_TRUE(client_conn.send_datagram(largest));
    // Path MTU discovery may raise the limit at any moment: one byte above the
    // limit read just before is refused, unless the limit grew in between.
    for (int attempt = 0;; ++attempt) {
        const auto limit = client_conn.max_datagram_size();
        ASSERT_TRUE(limit);
        const auto oversized = client_conn.send_datagram(Bytes(*limit + 1, 0));
        // The expected way out. If the datagram was taken instead, the limit must have grown since
        // it was read, and the loop tries again with the new one.
        if (oversized == std::unexpected(DatagramRefusal::TooLarge)) break;
        // Up to ten growths are tolerated; an eleventh oversized datagram taken ends the test
        // instead of looping for ever.
        ASSERT_LT(attempt, 10);
        ASSERT_GT(client_conn.max_datagram_size().value_or(0), *limit) << "a datagram above the limit was taken";
    }
    // Any datagram the loop above got through was sent after the largest one, so the first to be
    // read should still be the largest.
    auto received = run(next(server_conn, 5000ms));
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, largest);
    Bytes small{'v', 1, 2, 3};
    ASSERT_TRUE(server_conn.send_datagram(small));
    EXPECT_EQ(run(next(client_conn, 5000ms)), small);
}

TEST_F(QuicDatagrams, UnreadDatagramsBeyondTheBufferDropTheOldest) {
    constexpr int count = 3000;  // 3 MB of datagrams against a 1 MiB buffer
    for (int i = 0; i < count; ++i) {
        Bytes datagram(1000, 0);
        // The number goes in the first two bytes, high byte first: 2999 is 0x0bb7, stored as 0x0b
        // and 0xb7. The reader puts it together again the same way.
        datagram[0] = static_cast<std::uint8_t>(i >> 8);
        datagram[1] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(client_conn.send_datagram(std::move(datagram)));
        // A pause after every 200 datagrams, about 200 kB, gives the sender time to empty its
        // queue, so that losses come from the receiver's buffer and not from the sending side.
        if (i % 200 == 199) run(sleep_for(20ms));
    }
    // Everything queued has left the sender before anything is read.
    for (auto sent = client_conn.stats().sent_packets, i = std::uint64_t{0}; i < 50; ++i) {
        run(sleep_for(200ms));
        auto now = client_conn.stats().sent_packets;
        if (now == sent) break;
        sent = now;
    }
    // The last packets may have left the sender but not yet been taken in by the receiver; reading
    // now would free room in the buffer while they arrive.
    run(sleep_for(200ms));
    std::vector<int> ids;
    while (auto datagram = run(next(server_conn, 300ms))) ids.push_back(((*datagram)[0] << 8) | (*datagram)[1]);
    ASSERT_FALSE(ids.empty());
    // Counts only the 1000 bytes of each datagram, so at most 1048 of the 3000 can have been kept.
    EXPECT_LE(ids.size() * 1000, 1048576u);
    // Number 0 was sent first; if it were still here, the buffer would have turned away new
    // datagrams instead of dropping old ones.
    EXPECT_GT(ids.front(), 0);
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // The newest must survive; the margin of 10 allows for a few lost at the very end.
    EXPECT_GE(ids.back(), count - 10);
}

}  // namespace
}  // namespace qv::net
