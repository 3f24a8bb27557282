// connect_signal and the client's reads and writes against the test
// signalling server, which speaks the wire format with its own codec.
#include <gtest/gtest.h>

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "qv/signal/client.hpp"
#include "qv/signal/tls.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/testing/signal_server.hpp"

namespace qv::signal {
namespace {

using namespace std::chrono_literals;
using json::Json;
using testing::SignalTestServer;
using Clock = std::chrono::steady_clock;

using SignalClientTest = testing::SignalServerTest;

// Outcome of one connection attempt together with its duration, so a test can tell an immediate
// refusal from one that came from a time limit.
struct Attempt {
    Result<void, SignalError> result;
    Clock::duration took;
};

// The connection lives on the task's own context, so it is released there.
Attempt connect(std::string address, std::vector<std::string> pins, std::string code = "ABCDE12345",
                Role role = Role::host) {
    const auto start = Clock::now();
    // The lambda captures nothing and takes its values as parameters, because a coroutine copies
    // its parameters into its frame, whereas captures would stay in the lambda object.
    auto result = testing::run_task([](std::string address, std::vector<std::string> pins, std::string code,
                                       Role role) -> asio::awaitable<Result<void, SignalError>> {
        auto connecting = connect_signal(std::move(address), std::move(code), role, std::move(pins));
        auto client = co_await std::move(connecting);
        if (!client) co_return std::unexpected(client.error());
        co_return Result<void, SignalError>{};
    }(std::move(address), std::move(pins), std::move(code), role));
    // The clock is read after run_task has returned, so the time covers releasing the connection
    // as well as making it.
    return {std::move(result), Clock::now() - start};
}

std::string upper(std::string text) {
    // std::toupper is undefined for negative values other than EOF, hence the detour through
    // unsigned char.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The pin alone decides whether a certificate is accepted: a wrong name or a past expiry date does
// no harm as long as the digest matches, while a matching digest without the private key, or an
// empty list of pins, is refused. Each row connects once.
TEST_F(SignalClientTest, CertificateTable) {
    struct Row {
        const char* name;
        Json script;
        std::vector<std::string> pins;
        bool accepted;
    };
    const std::string good = server().pin("good");
    // Each row gives the listener's script, the pins the client accepts and whether the connection
    // should succeed. The pin of a row with a special certificate is that certificate's own, so
    // only the name or the date differs from the good case.
    const Row rows[] = {
        {"the pinned certificate", Json::object(), {good}, true},
        {"upper-case pin", Json::object(), {upper(good)}, true},
        {"second pin of a rotation", Json::object(), {server().pin("other"), good}, true},
        {"TLS 1.2", {{"tls_max", "1.2"}}, {good}, true},
        {"unrelated name", {{"tls", "wrongname"}}, {server().pin("wrongname")}, true},
        {"expired", {{"tls", "expired"}}, {server().pin("expired")}, true},
        {"another certificate", {{"tls", "other"}}, {good}, false},
        {"the pinned certificate without its key", {{"tls", "badkey"}}, {good}, false},
        {"no pins", Json::object(), {}, false},
    };
    for (const auto& row : rows) {
        // An empty script uses the fixture's standing listener; any other gets a listener of its
        // own on a new port.
        const auto port = row.script.empty() ? server().signal_port() : server().listen(row.script);
        auto attempt = connect(SignalTestServer::address(port), row.pins);
        if (row.accepted) {
            // The text after << is evaluated only when the expectation fails, so error() is not
            // called on a result that holds a value.
            EXPECT_TRUE(attempt.result) << row.name << ": " << display_signal_error(attempt.result.error());
            continue;
        }
        ASSERT_FALSE(attempt.result) << row.name;
        EXPECT_EQ(attempt.result.error().kind, SignalError::Kind::Tls) << row.name;
        // Four seconds is below the five-second handshake limit, so a refusal that was really a
        // timeout would fail here.
        EXPECT_LT(attempt.took, 4s) << row.name;
        EXPECT_TRUE(display_signal_error(attempt.result.error()).starts_with("信令 TLS 握手失败："));
    }

    // The refusal names the digest received and the pins accepted.
    auto other = connect(SignalTestServer::address(server().listen({{"tls", "other"}})), {good, "00ff"});
    // The assertion has to stop the test here, since the next statement reads error().
    ASSERT_FALSE(other.result);
    // Pins appear in the order given, joined by a comma and a space, so the short pin 00ff is
    // listed just as it was passed.
    EXPECT_NE(other.result.error().text.find("服务端证书指纹不符：收到 " + server().pin("other") + "，只接受 [" + good +
                                             ", 00ff]。可能是中间人攻击，也可能是服务端换了证书而客户端没跟着升级。"),
              std::string::npos)
        << other.result.error().text;

    // With the right digest but without the key, the signature check refuses, not the pin.
    auto badkey = connect(SignalTestServer::address(server().listen({{"tls", "badkey"}})), {good});
    ASSERT_FALSE(badkey.result);
    // The certificate matches the pin here, so a text about a wrong fingerprint would blame the
    // wrong check.
    EXPECT_EQ(badkey.result.error().text.find("指纹不符"), std::string::npos) << badkey.result.error().text;
}

// Plays a whole pairing on one task: the host connects and sends a candidate, the viewer joins,
// both read their session and relay messages, the viewer's later candidates reach the host, and
// the host reports the connection as established. Afterwards the lines the server recorded are
// compared with the exact text.
TEST_F(SignalClientTest, HelloIsTheFirstLineAndPairingFlows) {
    const std::string good = server().pin("good");
    const std::string address = SignalTestServer::address(server().signal_port());
    const Candidate c1{"host", "10.0.0.5", 5000, 2129289471};
    const Candidate c2{"srflx", "203.0.113.7", 40001, 1690521855};

    // What each side read, in order of arrival; the checks after the task go by position.
    struct Seen {
        std::vector<Signal> host;
        std::vector<Signal> viewer;
    };
    auto seen = testing::run_task(
        [](std::string address, std::string pin, Candidate c1, Candidate c2) -> asio::awaitable<Seen> {
            Seen seen;
            const std::string code = "PAIR000001";
            const std::vector<std::string> pins = {pin};
            auto connecting_host = connect_signal(address, code, Role::host, pins);
            auto host = co_await std::move(connecting_host);
            EXPECT_TRUE(host);
            // ASSERT macros contain a plain return, which a coroutine may not use. So the failure
            // is recorded by EXPECT and the coroutine leaves with what it has; the size checks
            // below then stop the test.
            if (!host) co_return seen;
            // Candidates sent before the peer arrives travel in its session message.
            const Signal early_list = Candidates{{c1}};
            auto early = co_await write_signal(*host, early_list);
            EXPECT_TRUE(early);
            // write_signal returns when the bytes are written, not when the server has handled
            // them. The pause gives the server time to store the candidate before the viewer
            // joins, or the viewer's session message could arrive without it.
            asio::steady_timer settle(co_await asio::this_coro::executor, 200ms);
            co_await settle.async_wait(asio::use_awaitable);
            auto connecting_viewer = connect_signal(address, code, Role::viewer, pins);
            auto viewer = co_await std::move(connecting_viewer);
            EXPECT_TRUE(viewer);
            if (!viewer) co_return seen;
            // Two rounds because each side gets two messages after pairing: first session, then
            // relay.
            for (int i = 0; i < 2; ++i) {
                auto h = co_await read_signal(*host);
                // Two layers are tested: the result may be a failure, and a successful read may
                // still hold no message at the end of the stream.
                if (h && *h) seen.host.push_back(**h);
                auto v = co_await read_signal(*viewer);
                if (v && *v) seen.viewer.push_back(**v);
            }
            // c2 comes before c1 on purpose, so the later comparison also shows that the server
            // forwards the list without reordering it.
            const Signal later_list = Candidates{{c2, c1}};
            auto later = co_await write_signal(*viewer, later_list);
            EXPECT_TRUE(later);
            auto forwarded = co_await read_signal(*host);
            if (forwarded && *forwarded) seen.host.push_back(**forwarded);
            const Signal established_message = Established{"p2p-out", 17};
            auto established = co_await write_signal(*host, established_message);
            EXPECT_TRUE(established);
            co_return seen;
        }(address, good, c1, c2));

    // Three for the host: session, relay and the forwarded candidates. The viewer has only the
    // first two. These must be assertions, as the lines below index into both vectors.
    ASSERT_EQ(seen.host.size(), 3u);
    ASSERT_EQ(seen.viewer.size(), 2u);
    // The viewer had sent no candidates when the two were paired, so the host's peer list is
    // empty, while the viewer's holds the early c1. std::get throws if a message of another type
    // came at this position.
    EXPECT_EQ(std::get<Session>(seen.host[0]).peer, std::vector<Candidate>{});
    EXPECT_EQ(std::get<Session>(seen.viewer[0]).peer, std::vector<Candidate>{c1});
    const auto token = std::get<Relay>(seen.host[1]).token;
    EXPECT_FALSE(token.empty());
    // Both sides must get the same token.
    EXPECT_EQ(std::get<Relay>(seen.viewer[1]).token, token);
    EXPECT_EQ(std::get<Candidates>(seen.host[2]).list, (std::vector<Candidate>{c2, c1}));

    // The server saw exactly these lines, written compactly in table order.
    Json records;
    // The last write can return before the server has recorded it, so the records are polled, for
    // about a second at most (50 times 20 ms). The established message is the host's last, so once
    // it shows up the host's earlier lines are there too.
    for (int i = 0; i < 50; ++i) {
        records = server().records("PAIR000001");
        if (!records["established"].empty()) break;
        std::this_thread::sleep_for(20ms);
    }
    // Compares the raw line, not parsed JSON, so a changed field order or an added space fails.
    // The test never sent this hello; connect_signal did, with its own protocol number and
    // version.
    EXPECT_EQ(records["received"]["host"][0], R"({"t":"hello","v":4,"code":"PAIR000001","role":"host","ver":"6.0.7"})");
    EXPECT_EQ(records["received"]["viewer"][0],
              R"({"t":"hello","v":4,"code":"PAIR000001","role":"viewer","ver":"6.0.7"})");
    // The host's second line is the early candidate list: one nested object, with port and prio as
    // bare numbers.
    EXPECT_EQ(records["received"]["host"][1],
              R"({"t":"candidates","list":[{"kind":"host","addr":"10.0.0.5","port":5000,"prio":2129289471}]})");
    ASSERT_EQ(records["established"].size(), 1u);
    EXPECT_EQ(records["established"][0]["path"], "p2p-out");
    EXPECT_EQ(records["established"][0]["rtt_ms"], 17);
}

// Drives the client's line reader through scripted server output. For each row the host reads
// until the stream ends or fails; then the messages it got and the way it stopped are compared
// with the row.
TEST_F(SignalClientTest, ServerLinesSplitCrlfBadAndTooLong) {
    struct Row {
        const char* name;
        Json role_script;
        std::vector<Signal> expected;
        std::optional<WireError::Kind> then;  // nothing: the end of the stream
    };
    // Session{} and Relay{} stand only for the type of message expected, as their contents are not
    // compared; Bye and Ping are compared in full. The long line of 70000 bytes exceeds the limit
    // of 65536, and the ping before it must still be delivered.
    const Row rows[] = {
        {"byte by byte with CRLF, then bye and close",
         {{"chunk", 1},
          {"chunk_gap_ms", 1},
          {"crlf", true},
          {"after_pair", Json::array({{{"bye", "服务端维护"}}, {{"close", true}}})}},
         {Session{}, Relay{}, Bye{"服务端维护"}},
         std::nullopt},
        {"a line over the limit",
         {{"relay", false},
          {"after_pair", Json::array({{{"send", "{\"t\":\"ping\",\"ts\":1}\n"}}, {{"long_line", 70000}}})}},
         {Session{}, Ping{1}},
         WireError::Kind::LineTooLong},
        {"an unknown tag",
         {{"relay", false}, {"after_pair", Json::array({{{"send", "{\"t\":\"welcome\"}\n"}}})}},
         {Session{}},
         WireError::Kind::Json},
        {"bye before pairing",
         {{"pair", false},
          {"before_pair", Json::array({{{"delay_ms", 100}}, {{"bye", "code busy"}}, {{"close", true}}})}},
         {Bye{"code busy"}},
         std::nullopt},
    };
    int n = 0;
    for (const auto& row : rows) {
        const auto port = server().listen({{"roles", {{"any", row.role_script}}}});
        // A separate code for each row, SCRIPT0000 to SCRIPT0003.
        const std::string code = "SCRIPT000" + std::to_string(n++);
        auto outcome = testing::run_task(
            [](std::string address, std::string pin,
               std::string code) -> asio::awaitable<std::pair<std::vector<Signal>, std::optional<SignalError>>> {
                std::vector<Signal> got;
                const std::vector<std::string> pins = {pin};
                auto connecting_host = connect_signal(address, code, Role::host, pins);
                auto host = co_await std::move(connecting_host);
                // A failed connection is returned in the same form as a failed read, with no
                // messages, so the size assertion below reports it under the row's name.
                if (!host) co_return std::pair{got, std::optional(host.error())};
                // The viewer is never read from. It is there to complete the pairing, and it stays
                // in scope so that its connection is held until the host has finished reading.
                auto connecting_viewer = connect_signal(address, code, Role::viewer, pins);
                auto viewer = co_await std::move(connecting_viewer);
                if (!viewer) co_return std::pair{got, std::optional(viewer.error())};
                // Leaves in one of two ways: an error fills the second half of the pair, and an
                // orderly end of the stream leaves it empty.
                for (;;) {
                    auto next = co_await read_signal(*host);
                    if (!next) co_return std::pair{got, std::optional(next.error())};
                    if (!*next) co_return std::pair{got, std::optional<SignalError>()};
                    got.push_back(std::move(**next));
                }
            }(SignalTestServer::address(port), server().pin("good"), code));
        // Checked first because the loop below indexes outcome.first by the expected size.
        ASSERT_EQ(outcome.first.size(), row.expected.size()) << row.name;
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            // The index of the variant is the message type, so this works for the rows whose
            // contents are left open.
            EXPECT_EQ(outcome.first[i].index(), row.expected[i].index()) << row.name << " #" << i;
            if (std::holds_alternative<Bye>(row.expected[i]) || std::holds_alternative<Ping>(row.expected[i])) {
                EXPECT_EQ(outcome.first[i], row.expected[i]) << row.name;
            }
        }
        if (row.then) {
            ASSERT_TRUE(outcome.second) << row.name;
            EXPECT_EQ(outcome.second->kind, SignalError::Kind::Wire) << row.name;
            // The client wraps a reader's failure in a SignalError of kind Wire; the nested kind
            // tells an overlong line from bad JSON.
            EXPECT_EQ(outcome.second->wire.kind, *row.then) << row.name;
        } else {
            EXPECT_FALSE(outcome.second) << row.name << ": " << display_signal_error(*outcome.second);
        }
    }
}

// The TCP connection succeeds but the TLS handshake gets no answer, so the handshake's own limit
// must end the attempt, with a text that hints at a plaintext port.
TEST_F(SignalClientTest, SilentListenerTimesOutTheHandshakeAfterFiveSeconds) {
    auto attempt = connect(SignalTestServer::address(server().listen({{"tls", "silent"}})), {server().pin("good")});
    ASSERT_FALSE(attempt.result);
    EXPECT_EQ(attempt.result.error(), SignalError::tls("握手超时（服务端可能仍是明文端口）"));
    EXPECT_EQ(display_signal_error(attempt.result.error()), "信令 TLS 握手失败：握手超时（服务端可能仍是明文端口）");
    // The lower bound leaves 100 ms of slack for clocks and timers and proves that the client did
    // wait; the upper bound allows for a loaded machine.
    EXPECT_GE(attempt.took, 4900ms);
    EXPECT_LT(attempt.took, 7s);
}

// Here the TCP connection itself gets no answer, so the failure must be of kind Connect and carry
// the address, unlike the handshake timeout above.
TEST_F(SignalClientTest, UnansweredConnectTimesOutAfterFiveSeconds) {
    const auto address = SignalTestServer::address(server().unaccepting());
    auto attempt = connect(address, {server().pin("good")});
    ASSERT_FALSE(attempt.result);
    EXPECT_EQ(attempt.result.error(), SignalError::connect(address, "连接超时"));
    EXPECT_EQ(display_signal_error(attempt.result.error()), "连不上信令服务器 " + address + "：连接超时");
    EXPECT_GE(attempt.took, 4900ms);
    EXPECT_LT(attempt.took, 7s);
}

TEST_F(SignalClientTest, ConnectFailuresNameTheAddress) {
    // A port that was just free refuses at once; malformed and unknown names fail as Connect too.
    asio::io_context io;
    // Port 0 lets the system choose a free port. Closing the acceptor below releases it again,
    // which leaves an address where nothing listens.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    const auto closed = SignalTestServer::address(probe.local_endpoint().port());
    probe.close();
    // In turn: a closed port, a text without a port, an IPv6 address without brackets, and a name
    // under .invalid, a domain reserved so that it never resolves.
    for (const std::string& address :
         {closed, std::string("no-port"), std::string("::1:5"), std::string("no-such-host.invalid:47900")}) {
        auto attempt = connect(address, {server().pin("good")});
        ASSERT_FALSE(attempt.result) << address;
        EXPECT_EQ(attempt.result.error().kind, SignalError::Kind::Connect) << address;
        // The address comes back exactly as it was passed, even when it could not be parsed.
        EXPECT_EQ(attempt.result.error().address, address);
        EXPECT_FALSE(attempt.result.error().text.empty());
        EXPECT_LT(attempt.took, 6s) << address;
    }
}

// Covers a server that disappears during the handshake and one that disappears right after it. The
// first must fail as TLS; the second may fail in the handshake, in the hello or in the first read,
// depending on timing.
TEST_F(SignalClientTest, ServerClosingAroundTheHello) {
    // Gone during the handshake: a TLS failure, at once.
    auto during =
        connect(SignalTestServer::address(server().listen({{"tls", "close_in_handshake"}})), {server().pin("good")});
    ASSERT_FALSE(during.result);
    EXPECT_EQ(during.result.error().kind, SignalError::Kind::Tls);
    EXPECT_LT(during.took, 4s);

    // Gone (with a reset) right after a TLS 1.2 handshake. The hello may still
    // reach the socket before the reset does; then the first read fails.
    // Either way it is an I/O failure of the wire, never a message.
    const auto port = server().listen({{"tls_max", "1.2"}, {"after_handshake", "reset"}});
    // A connection that succeeds is not yet a failure of the test, so the task goes on to read. If
    // that read brought a message or an orderly end, the task would return success and the
    // assertion below would fail.
    auto after =
        testing::run_task([](std::string address, std::string pin) -> asio::awaitable<Result<void, SignalError>> {
            const std::vector<std::string> pins = {pin};
            auto connecting = connect_signal(std::move(address), "ABCDE12345", Role::host, pins);
            auto client = co_await std::move(connecting);
            if (!client) co_return std::unexpected(client.error());
            auto reading = read_signal(*client);
            auto next = co_await std::move(reading);
            if (!next) co_return std::unexpected(next.error());
            co_return Result<void, SignalError>{};
        }(SignalTestServer::address(port), server().pin("good")));
    // Windows drops what a reset connection had received but not yet read, so
    // on a loaded machine the reset can also overtake the server's last
    // handshake flight: then it is a TLS failure.
    ASSERT_FALSE(after);
    // For any kind other than Tls the failure must be an I/O error of the wire, so a line that
    // failed to decode would not pass.
    if (after.error().kind != SignalError::Kind::Tls) {
        EXPECT_EQ(after.error().kind, SignalError::Kind::Wire) << display_signal_error(after.error());
        EXPECT_EQ(after.error().wire.kind, WireError::Kind::Io) << display_signal_error(after.error());
    }
}

// Works on TlsStream directly instead of connect_signal, so no hello precedes the payload and the
// server's digest covers just the bytes written here.
TEST_F(SignalClientTest, CancelledTlsWriteKeepsTheRecordStreamWhole) {
    // The server reads nothing for a while, so a large write backs up; the
    // write is cancelled part-way (as a read under a time limit cancels a
    // flush), and a later write must still deliver every record intact.
    const std::size_t payload_size = 32u << 20;
    const std::string tail = "and the rest";
    // The server is told the full length, payload plus the 12 bytes of the tail, which makes
    // 33554444.
    const auto port = server().listen(
        {{"after_handshake", "digest_late"}, {"bytes", static_cast<std::int64_t>(payload_size + tail.size())}});
    Bytes payload(payload_size);
    // The product alone would repeat every 256 bytes. Adding i >> 12 shifts the values by one for
    // each block of 4096, so byte 0 is 0 but byte 4096 is 1, and swapped or repeated blocks change
    // the digest.
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131 + (i >> 12));
    Bytes whole = payload;
    whole.insert(whole.end(), tail.begin(), tail.end());
    // The expected answer is the byte count, a space, the digest in hex and a line feed. The
    // function that computes certificate pins serves here as a plain digest over the bytes.
    const std::string expected = std::to_string(whole.size()) + " " + certificate_digest_hex(whole) + "\n";
    const std::string pin = server().pin("good");

    // The payload is passed by reference to avoid another copy of 32 MiB. That holds because it is
    // a local of the test and run_task returns the outcome before it goes away.
    auto outcome = testing::run_task([](std::uint16_t port, std::string pin, const Bytes& payload,
                                        std::string tail) -> asio::awaitable<Result<std::pair<bool, std::string>>> {
        using namespace asio::experimental::awaitable_operators;
        auto executor = co_await asio::this_coro::executor;
        asio::ip::tcp::socket socket(executor);
        asio::error_code ec;
        co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port},
                                      asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return fail("connect", ec.message());
        auto handshaking = TlsStream::handshake(std::move(socket), PinnedVerifier{{pin}});
        auto stream = co_await std::move(handshaking);
        if (!stream) co_return std::unexpected(stream.error());
        asio::steady_timer timer(executor, 50ms);
        auto writing = (*stream)->write_all(payload);
        auto waiting = timer.async_wait(asio::use_awaitable);
        // The operator waits for whichever side finishes first and cancels the other. Index 1
        // means the timer won and the write was cut.
        auto raced = co_await (std::move(writing) || std::move(waiting));
        const bool cut = raced.index() == 1;
        // Uses the same stream after the cancelled write. The expected digest covers the whole
        // payload and then the tail, so what the first write left unsent must go out ahead of
        // these bytes, neither lost nor sent twice.
        auto rest =
            co_await (*stream)->write_all(std::span(reinterpret_cast<const std::uint8_t*>(tail.data()), tail.size()));
        if (!rest) co_return std::unexpected(rest.error().context("second write"));
        std::string answer;
        std::array<std::uint8_t, 256> buffer{};
        // The answer may come in pieces, so reading goes on until the line feed. A read of zero
        // bytes is the end of the stream, and the incomplete answer then fails the comparison.
        while (answer.find('\n') == std::string::npos) {
            auto got = co_await (*stream)->read_some(buffer);
            if (!got) co_return std::unexpected(got.error().context("reading the digest"));
            if (*got == 0) break;
            answer.append(reinterpret_cast<const char*>(buffer.data()), *got);
        }
        co_return std::pair{cut, answer};
    }(port, pin, payload, tail));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_TRUE(outcome->first) << "the first write finished before it could be cut; the test proved nothing";
    EXPECT_EQ(outcome->second, expected);
}

}  // namespace
}  // namespace qv::signal
