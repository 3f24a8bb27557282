// The relay over loopback: pairing by token, bytes both ways, refusals,
// time limits, bounds per source and in total, pacing, and close().
#include <gtest/gtest.h>

#include <future>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "limits/log_digest.hpp"
#include "qv/signal/rendezvous.hpp"
#include "relay_fixture.hpp"

namespace qv::signal_server::testing {
namespace {

// Drives the relay service over loopback sockets and judges it by the bytes that arrive, the
// connections that end and the service's counters. line() builds a hand-shake for a blocking
// Client to send, while ClientConnect goes through the clients' own relay_connect. The relay runs
// on RelayServer's thread, so tests wait for a counter, such as one hand-shake waiting, before a
// step that depends on it. Each test starts from roomy limits and tightens those it is about.
// Token age and rates follow the fake clock; the waits for a line, a partner or traffic run in
// real time.
std::string line(std::string_view token, std::string_view role) {
    return "QVRELAY " + std::string(token) + " " + std::string(role) + "\n";
}

// A hand-shake as the clients make it: the clients' own relay_connect.
class ClientConnect {
public:
    Client connect(const RelayServer& server, const std::string& token, qv::signal::Role role) {
        auto future = asio::co_spawn(io_, connecting(server.address(), token, role), asio::use_future);
        // Returns early once the work is done. The 10 s leave room for relay_connect's own limit
        // of 5 s to end it first.
        io_.run_for(10s);
        io_.restart();
        // Nothing runs the context any more at this point, so get() on an unready future would
        // block for good.
        if (future.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "relay_connect did not end within 10 s";
            // An unconnected socket keeps the test going: its sends and receives give up instead
            // of the test crashing.
            return Client(tcp::socket(io_));
        }
        auto outcome = std::move(*future.get());
        EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().display());
        return outcome ? Client(std::move(outcome->stream)) : Client(tcp::socket(io_));
    }

private:
    // co_spawn hands on only results it can default-construct.
    static asio::awaitable<std::optional<Result<qv::signal::RelayOutcome>>> connecting(std::string server,
                                                                                       std::string token,
                                                                                       qv::signal::Role role) {
        co_return co_await qv::signal::relay_connect(std::move(server), std::move(token), role, 5000ms);
    }

    // The sockets handed out by connect() stay tied to this context, so this object must outlive
    // the Clients made from it.
    asio::io_context io_;
};

// Bytes sent right behind the line reach the service in two ways, still unread in the socket or
// already in the listener's first read. Both must give the same result, so the test runs once for
// each.
class RelayPairing : public ::testing::TestWithParam<FirstRead> {};

TEST_P(RelayPairing, CarriesBytesBothWaysFromTheLineOnAndPassesHalfCloses) {
    RelayServer server(roomy_limits(), GetParam());
    const auto token = server.token();
    ClientConnect clients;
    auto host = clients.connect(server, token, qv::signal::Role::host);
    server.wait_for("the host's hand-shake to wait", [](const RelayCounters& c) { return c.handshakes_now == 1; });

    // The viewer's first bridge frame leaves with its line.
    Client viewer(server.port());
    // One send carries the line and the frame together; the host must receive the 11 bytes after
    // the line feed and nothing of the line itself.
    ASSERT_TRUE(viewer.send(line(token, "viewer") + "early frame"));
    EXPECT_EQ(host.receive(11), "early frame");
    ASSERT_TRUE(host.send("to the viewer"));
    EXPECT_EQ(viewer.receive(13), "to the viewer");
    ASSERT_TRUE(viewer.send("to the host"));
    EXPECT_EQ(host.receive(11), "to the host");

    // The host ends its sending side: the viewer reads the end and may still send.
    host.shutdown_send();
    EXPECT_TRUE(viewer.ended()) << "the viewer should read the end of the host's stream";
    // Only the host's direction has ended, so the relay must keep the other one open until the
    // viewer ends it too.
    ASSERT_TRUE(viewer.send("after the end"));
    EXPECT_EQ(host.receive(13), "after the end");
    viewer.shutdown_send();
    EXPECT_TRUE(host.ended());

    server.wait_for("the relay to end", [](const RelayCounters& c) { return c.relays_now == 0 && c.relays_opened == 1; });
    // The four messages add up to 48 bytes. The hand-shake lines are not counted, but a frame that
    // came along with a line is.
    EXPECT_EQ(server.service().counters().bytes_relayed, 11u + 13 + 11 + 13);
    const auto log = server.log();
    bool digest_seen = false;
    for (const auto& entry : log) {
        // The token is what admits a connection to its pair, so the log may name it only by its
        // digest.
        EXPECT_EQ(entry.find(token), std::string::npos) << "the log shows a whole token: " << entry;
        digest_seen = digest_seen || entry.find(log_digest(token)) != std::string::npos;
    }
    EXPECT_TRUE(digest_seen) << "the relay's log lines should name the token's digest";
}

INSTANTIATE_TEST_SUITE_P(ListenerReads, RelayPairing, ::testing::Values(FirstRead::word, FirstRead::available),
                         [](const auto& info) { return info.param == FirstRead::word ? "word" : "available"; });

// prepare() puts clients that must stay connected into the vector. If they were destroyed when it
// returned, their hand-shake or relay would end before the line under test arrived.
struct RefusalCase {
    const char* name;
    // Prepares the server and returns the line under test.
    std::function<std::string(RelayServer&, std::vector<std::unique_ptr<Client>>&)> prepare;
    RelayRefusal refusal;
};

TEST(RelayRefusals, CloseTheConnectionAndCountTheirReason) {
    const std::vector<RefusalCase> cases = {
        {"never issued", [](RelayServer&, auto&) { return line("0123456789abcdef0123456789abcdef", "host"); },
         RelayRefusal::unknown_token},
        {"expired",
         [](RelayServer& server, auto&) {
             const auto token = server.token();
             // Only the fake clock moves, so the token outlives its time without a real wait.
             server.clock.advance(61s);
             return line(token, "host");
         },
         RelayRefusal::unknown_token},
        {"spent by a relay",
         [](RelayServer& server, auto& keep) {
             const auto token = server.token();
             for (const char* role : {"host", "viewer"}) {
                 keep.push_back(std::make_unique<Client>(server.port()));
                 EXPECT_TRUE(keep.back()->send(line(token, role)));
             }
             server.wait_for("the first pair's relay", [](const RelayCounters& c) { return c.relays_now == 1; });
             // Once the pair is joined its token is gone, so a third connection gets
             // unknown_token. While a host still waits, as in the next case, the token is known
             // and the answer is role_taken.
             return line(token, "viewer");
         },
         RelayRefusal::unknown_token},
        {"a second host",
         [](RelayServer& server, auto& keep) {
             const auto token = server.token();
             keep.push_back(std::make_unique<Client>(server.port()));
             EXPECT_TRUE(keep.back()->send(line(token, "host")));
             // Without this wait the line under test could arrive first and become the host that
             // waits, and the kept client would be the one refused.
             server.wait_for("the first host to wait", [](const RelayCounters& c) { return c.handshakes_now == 1; });
             return line(token, "host");
         },
         RelayRefusal::role_taken},
        {"another role word", [](RelayServer& server, auto&) { return line(server.token(), "guest"); },
         RelayRefusal::bad_line},
        {"a carriage return", [](RelayServer& server, auto&) { return "QVRELAY " + server.token() + " host\r\n"; },
         RelayRefusal::bad_line},
        {"another protocol", [](RelayServer&, auto&) { return std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n"); },
         RelayRefusal::bad_line},
        {"a line too long", [](RelayServer&, auto&) { return "QVRELAY " + std::string(200, 'a'); },
         RelayRefusal::bad_line},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new server for each case starts its counters at zero, so a count of 1 can only come
        // from this case.
        RelayServer server;
        std::vector<std::unique_ptr<Client>> keep;
        const auto text = c.prepare(server, keep);
        Client stranger(server.port());
        // The result of send() does not matter, because the relay may close as soon as the bytes
        // rule out a line: "GET / HT", the first eight, are enough.
        stranger.send(text);
        EXPECT_TRUE(stranger.ended()) << "the relay should close the connection";
        server.wait_for("the refusal's count", [&](const RelayCounters& counters) {
            return counters.refused_for(c.refusal) == 1;
        });
    }
}

TEST(RelayRefusals, ASecondHandshakeOfOneRoleLeavesTheFirstWaitingForItsPartner) {
    RelayServer server;
    const auto token = server.token();
    Client host(server.port());
    ASSERT_TRUE(host.send(line(token, "host")));
    server.wait_for("the host to wait", [](const RelayCounters& c) { return c.handshakes_now == 1; });
    Client impostor(server.port());
    ASSERT_TRUE(impostor.send(line(token, "host")));
    EXPECT_TRUE(impostor.ended());
    Client viewer(server.port());
    ASSERT_TRUE(viewer.send(line(token, "viewer") + "hello"));
    // Had the second host taken the first one's place, this would wait out the client's 5 s and
    // come back empty.
    EXPECT_EQ(host.receive(5), "hello");
}

TEST(RelayTimeLimits, EndAHalfLineAHandshakeWhosePartnerNeverComesAndASilentRelay) {
    auto limits = roomy_limits();
    // The fake clock never moves in this test, so these limits run in real time. They are far
    // below the 5 s a Client waits, so ended() sees the relay's close and not its own limit.
    limits.line_time = 200ms;
    limits.partner_wait = 200ms;
    limits.idle_limit = 300ms;
    RelayServer server(limits);

    Client half(server.port());
    ASSERT_TRUE(half.send("QVRELAY 0123"));
    EXPECT_TRUE(half.ended()) << "a line that never completes should be dropped after its limit";
    EXPECT_EQ(server.service().counters().refused_for(RelayRefusal::slow_line), 1u);

    Client alone(server.port());
    ASSERT_TRUE(alone.send(line(server.token(), "viewer")));
    EXPECT_TRUE(alone.ended()) << "a hand-shake without a partner should be dropped after its limit";
    server.wait_for("the lonely hand-shake's count",
                    [](const RelayCounters& c) { return c.refused_for(RelayRefusal::no_partner) == 1; });
    EXPECT_EQ(server.service().counters().handshakes_now, 0u);

    const auto token = server.token();
    Client host(server.port());
    ASSERT_TRUE(host.send(line(token, "host")));
    server.wait_for("the host to wait", [](const RelayCounters& c) { return c.handshakes_now == 1; });
    Client viewer(server.port());
    ASSERT_TRUE(viewer.send(line(token, "viewer") + "one frame"));
    // The frame's arrival shows that the relay had begun, so the end that follows is due to the
    // idle limit and not to a missing partner.
    EXPECT_EQ(host.receive(9), "one frame");
    EXPECT_TRUE(host.ended()) << "a relay that carries nothing should end after its idle limit";
    EXPECT_TRUE(viewer.ended());
}

TEST(RelayBounds, HandshakesPerSourceAndInTotal) {
    auto limits = roomy_limits();
    limits.handshakes_per_source = 2;
    limits.handshakes_total = 3;
    RelayServer server(limits);
    std::vector<std::unique_ptr<Client>> waiting;
    // An unfinished line holds its place as a hand-shake. The clients are kept in `waiting`, since
    // destroying one would close its socket and free that place.
    auto open_half_line = [&] {
        waiting.push_back(std::make_unique<Client>(server.port()));
        EXPECT_TRUE(waiting.back()->send("QVRELAY 01"));
    };

    server.set_source("203.0.113.7");
    open_half_line();
    open_half_line();
    // The fixture looks up the source only after a connection's first bytes have come. Changing it
    // before both are counted could put one of them under the wrong address.
    server.wait_for("two hand-shakes from one source", [](const RelayCounters& c) { return c.handshakes_now == 2; });
    // Another address of the same /24 is the same source.
    server.set_source("203.0.113.8");
    Client third(server.port());
    ASSERT_TRUE(third.send("QVRELAY 01"));
    // Only two of the three places in total are taken here, so it is the limit per source that
    // refuses.
    EXPECT_TRUE(third.ended());
    EXPECT_EQ(server.service().counters().refused_for(RelayRefusal::source_busy), 1u);

    server.set_source("198.51.100.1");
    open_half_line();
    server.wait_for("a third hand-shake in all", [](const RelayCounters& c) { return c.handshakes_now == 3; });
    server.set_source("192.0.2.1");
    // This source has no hand-shake yet, but three are open in all, so now the total refuses.
    Client fourth(server.port());
    ASSERT_TRUE(fourth.send("QVRELAY 01"));
    EXPECT_TRUE(fourth.ended());
    EXPECT_EQ(server.service().counters().refused_for(RelayRefusal::busy), 1u);
}

TEST(RelayBounds, RelaysInTotalAndEndsPerSource) {
    auto limits = roomy_limits();
    limits.relays_total = 2;
    limits.relay_ends_per_source = 2;
    RelayServer server(limits);
    // Call this with no other hand-shake waiting, since it reads the counter as its own: 1 means
    // that its host waits, 0 that the pair was relayed or refused. Both waits also keep
    // set_source() from changing the address of a connection not yet counted.
    auto pair = [&](std::string host_source, std::string viewer_source) {
        const auto token = server.token();
        std::array<std::unique_ptr<Client>, 2> ends;
        server.set_source(host_source);
        ends[0] = std::make_unique<Client>(server.port());
        EXPECT_TRUE(ends[0]->send(line(token, "host")));
        server.wait_for("the host to wait", [](const RelayCounters& c) { return c.handshakes_now == 1; });
        server.set_source(viewer_source);
        ends[1] = std::make_unique<Client>(server.port());
        EXPECT_TRUE(ends[1]->send(line(token, "viewer")));
        server.wait_for("the pair to be seen", [](const RelayCounters& c) { return c.handshakes_now == 0; });
        return ends;
    };
    auto relayed = [](std::array<std::unique_ptr<Client>, 2>& ends) {
        return ends[0]->send("x") && ends[1]->receive(1) == "x";
    };
    auto refused = [](std::array<std::unique_ptr<Client>, 2>& ends) { return ends[0]->ended() && ends[1]->ended(); };

    // A host and a viewer behind one NAT: two ends of one source.
    auto first = pair("203.0.113.7", "203.0.113.7");
    EXPECT_TRUE(relayed(first));
    // The first relay holds both ends allowed to 203.0.113.x, so this host would be a third. The
    // viewer's source is free, yet the whole pair is refused and counted once.
    auto same_source = pair("203.0.113.8", "192.0.2.1");
    EXPECT_TRUE(refused(same_source));
    EXPECT_EQ(server.service().counters().refused_for(RelayRefusal::source_busy), 1u);
    auto second = pair("198.51.100.1", "192.0.2.1");
    EXPECT_TRUE(relayed(second));
    // Each source here has one end in use and may have two, so only the total of two relays can
    // refuse this pair.
    auto third = pair("198.51.100.2", "192.0.2.2");
    EXPECT_TRUE(refused(third));
    EXPECT_EQ(server.service().counters().refused_for(RelayRefusal::busy), 1u);

    // The first relay ends and gives back its place and its source's ends.
    first[0]->shutdown_send();
    first[1]->shutdown_send();
    EXPECT_TRUE(first[0]->ended());
    server.wait_for("the first relay to end", [](const RelayCounters& c) { return c.relays_now == 1; });
    // This pair needs one relay place and two ends of the same source, so it succeeds only if the
    // first relay gave back all three.
    auto again = pair("203.0.113.7", "203.0.113.7");
    EXPECT_TRUE(relayed(again));
}

TEST(RelayBounds, AReaderThatStopsStallsTheWriterInsteadOfGrowingMemory) {
    auto limits = roomy_limits();
    limits.buffer_bytes = 16 * 1024;
    RelayServer server(limits);
    const auto token = server.token();
    // The short limit is how the stall shows: send() returns false when the socket takes nothing
    // for 500 ms.
    Client host(server.port(), 500ms);
    Client viewer(server.port());
    ASSERT_TRUE(host.send(line(token, "host")));
    server.wait_for("the host to wait", [](const RelayCounters& c) { return c.handshakes_now == 1; });
    ASSERT_TRUE(viewer.send(line(token, "viewer")));
    server.wait_for("the relay", [](const RelayCounters& c) { return c.relays_now == 1; });

    // The viewer reads nothing: the host's writes must stop being taken.
    std::string chunk(64 * 1024, '\0');
    std::size_t sent = 0;
    // 256 MiB, far more than the relay's 16 KiB buffers and the sockets could hold, so reaching it
    // means that the bytes were piling up somewhere.
    constexpr std::size_t give_up = 256u << 20;
    while (sent < give_up) {
        // Each byte depends on its offset in the whole stream and the pattern repeats every 251
        // bytes, so a lost or swapped chunk shifts what the viewer reads.
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>((sent + i) * 7 % 251);
        if (!host.send(chunk)) break;
        sent += chunk.size();
    }
    ASSERT_LT(sent, give_up) << "the relay kept taking bytes that nobody read";
    server.wait_for("the relay to hold what it read", [&](const RelayCounters& c) { return c.bytes_relayed > 0; });

    // Everything taken arrives, in order, once the viewer reads: the bound
    // held bytes back, it lost none. (The host's last chunk may be partly taken.)
    const auto got = viewer.receive(sent);
    ASSERT_EQ(got.size(), sent);
    // Sampling every 4099 bytes keeps the check quick and lands at changing points of the pattern:
    // offset 0 must hold 0, offset 4099 must hold 79.
    for (std::size_t i = 0; i < got.size(); i += 4099) {
        ASSERT_EQ(got[i], static_cast<char>(i * 7 % 251)) << "at byte " << i;
    }
}

// The clock stands still: a relay passes its burst and then only what the
// clock's advance pays for, whichever of the two rates binds.
struct RateCase {
    const char* name;
    bool per_relay;
};

TEST(RelayRates, PassOnlyWhatTheClockPaysFor) {
    for (const RateCase c : {RateCase{"one relay's rate", true}, RateCase{"the total rate", false}}) {
        SCOPED_TRACE(c.name);
        constexpr std::uint64_t rate = 100'000;
        constexpr std::uint64_t burst = 64 * 1024;
        constexpr std::size_t buffer = 8 * 1024;
        // The rate that is not under test keeps its burst of 2^40 bytes, so only the chosen one
        // can hold the relay back.
        auto limits = roomy_limits();
        limits.buffer_bytes = buffer;
        (c.per_relay ? limits.rate_bytes : limits.total_rate_bytes) = rate;
        (c.per_relay ? limits.burst_bytes : limits.total_burst_bytes) = burst;
        RelayServer server(limits);
        const auto token = server.token();
        Client host(server.port());
        Client viewer(server.port(), 300ms);
        ASSERT_TRUE(host.send(line(token, "host")));
        server.wait_for("the host to wait", [](const RelayCounters& cs) { return cs.handshakes_now == 1; });
        ASSERT_TRUE(viewer.send(line(token, "viewer")));

        // 409,600 bytes are more than the relay will pass in this test, so the send blocks and
        // needs its own thread. Use only EXPECT until the join: an ASSERT would return and destroy
        // a running thread, which ends the process.
        std::thread writer([&host] { host.send(std::string(400 * 1024, 'r')); });
        // The burst, less at most the one read that would overdraw it.
        auto got = viewer.receive(burst + 1).size();
        // Asking for one byte more than the burst would reveal an overdraw. The total must lie
        // between 57,344 and 65,536, the burst less one 8 KiB buffer and the full burst.
        EXPECT_LE(got, burst);
        EXPECT_GE(got, burst - buffer);

        // Half a second pays for 50,000 bytes.
        server.clock.advance(500ms);
        viewer.set_limit(5s);
        // Reads first up to the least that must arrive, 65,536 + 50,000 - 8,192 = 107,344 bytes in
        // all, with a long limit so that a slow machine does not fail the test.
        got += viewer.receive(burst + rate / 2 - buffer - got).size();
        viewer.set_limit(300ms);
        // The short limit returns here to find where the flow stops. Up to 8,193 more bytes are
        // asked for, one more than would bring the total to its ceiling of 115,536.
        got += viewer.receive(buffer + 1).size();
        EXPECT_LE(got, burst + rate / 2);
        EXPECT_GE(got, burst + rate / 2 - buffer);

        // Closing comes before the join: it ends the host's connection, which frees the writer
        // from a send that the relay no longer drains.
        server.close();
        writer.join();
    }
}

TEST(RelayClose, EndsHandshakesRelaysAndLaterConnections) {
    auto limits = roomy_limits();
    // With 60 s for both waits nothing can time out while a client waits its 5 s, so the ends seen
    // below come from close().
    limits.line_time = 60s;
    limits.partner_wait = 60s;
    RelayServer server(limits);
    Client half(server.port());
    ASSERT_TRUE(half.send("QVRELAY 01"));
    Client waiting(server.port());
    ASSERT_TRUE(waiting.send(line(server.token(), "host")));
    const auto token = server.token();
    Client host(server.port());
    Client viewer(server.port());
    ASSERT_TRUE(host.send(line(token, "host")));
    ASSERT_TRUE(viewer.send(line(token, "viewer")));
    server.wait_for("a relay and two hand-shakes",
                    [](const RelayCounters& c) { return c.relays_now == 1 && c.handshakes_now == 2; });

    // Closes the service alone and not the server, whose acceptor must keep taking connections so
    // that the late client reaches the service and is refused there.
    server.service().close();
    for (auto* client : {&half, &waiting, &host, &viewer}) EXPECT_TRUE(client->ended());
    server.wait_for("nothing left", [](const RelayCounters& c) { return c.relays_now == 0 && c.handshakes_now == 0; });
    Client late(server.port());
    late.send(line(server.token(), "host"));
    EXPECT_TRUE(late.ended());
    server.wait_for("the refusal after close", [](const RelayCounters& c) {
        return c.refused_for(RelayRefusal::closing) >= 1;
    });
}

}  // namespace
}  // namespace qv::signal_server::testing
