// STUN: which datagrams are answered and how, and the responder on loopback
// with the clients' own STUN query, its rate limits and its bounded table.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <system_error>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "qv/net/stun.hpp"
#include "stun/binding_response.hpp"
#include "stun/stun_responder.hpp"
#include "wait_until.hpp"

namespace qv::signal_server {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using asio::ip::udp;

// Twelve different bytes, so an answer whose id came back cut, shifted or reordered does not
// compare equal.
const qv::net::StunTransactionId transaction_id = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// The request as the client library builds it: 20 bytes of header and no attributes. Tests damage
// or lengthen a copy of it, so each case differs from a good request only where it says so.
Bytes client_request() {
    const auto request = qv::net::stun_binding_request(transaction_id);
    return Bytes(request.begin(), request.end());
}

// A request with attributes appended (their length added to the header's).
Bytes with_attributes(Bytes request, const Bytes& attributes) {
    request.insert(request.end(), attributes.begin(), attributes.end());
    // The header's length leaves out the 20 header bytes and is big-endian: software(5) appends 12
    // bytes, so the request is 32 bytes long and bytes 2 and 3 become 0 and 12.
    const auto length = request.size() - 20;
    request[2] = static_cast<std::uint8_t>(length >> 8);
    request[3] = static_cast<std::uint8_t>(length);
    return request;
}

// SOFTWARE (0x8022) with a value of `size` bytes, padded to 4.
Bytes software(std::size_t size) {
    // The length field holds the size without padding, while the resize rounds up: software(5)
    // says 5 but takes 4 + 8 = 12 bytes, and software(0) stays a bare 4-byte attribute header.
    Bytes attribute = {0x80, 0x22, static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    attribute.resize(4 + (size + 3) / 4 * 4, 'q');
    return attribute;
}

// Works on its own copy, so a shared `good` stays intact between cases; `at` must lie inside the
// datagram, as the index is not checked.
Bytes changed(Bytes bytes, std::size_t at, std::uint8_t value) {
    bytes[at] = value;
    return bytes;
}

// Addresses reserved for documentation. They are only passed in as the source of a datagram and no
// socket is ever opened on them.
const udp::endpoint v4_source(asio::ip::make_address("203.0.113.7"), 40001);
const udp::endpoint v6_source(asio::ip::make_address("2001:db8::1:2"), 40002);

TEST(StunBindingResponse, AnswersAsTheClientsReadIt) {
    struct Case {
        const char* name;
        Bytes request;
        udp::endpoint source;
        std::size_t answer_size;
        udp::endpoint mapped;
    };
    // An answer is the 20-byte header plus one address attribute: 12 bytes for IPv4 (32 in all),
    // 24 for IPv6 (44 in all). An IPv4 client seen through a dual-stack socket must get its plain
    // IPv4 address back, in the short form.
    const Case cases[] = {
        {"IPv4", client_request(), v4_source, 32, v4_source},
        {"IPv6", client_request(), v6_source, 44, v6_source},
        {"IPv4 seen by a dual-stack socket", client_request(),
         udp::endpoint(asio::ip::make_address("::ffff:203.0.113.7"), 40001), 32, v4_source},
        {"with attributes", with_attributes(client_request(), software(5)), v4_source, 32, v4_source},
        {"with an empty attribute", with_attributes(client_request(), software(0)), v4_source, 32, v4_source},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 24 is the least growth that lets a bare 20-byte request have the 44-byte IPv6 answer.
        const auto answer = binding_response(c.request, c.source, 24);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->size, c.answer_size);
        EXPECT_LE(answer->size, c.request.size() + 24);
        // Read back with the client's own parser, so the test holds the two sides to the same
        // format rather than to a byte list kept here.
        const auto read = qv::net::parse_stun_message(answer->view());
        ASSERT_TRUE(read);
        EXPECT_EQ(read->type, qv::net::stun_binding_success_type);
        EXPECT_EQ(read->id, transaction_id);
        EXPECT_EQ(read->mapped, c.mapped);
    }
}

TEST(StunBindingResponse, AnswersNothingButAWellFormedBindingRequest) {
    const auto good = client_request();
    auto overrun = with_attributes(client_request(), software(4));
    // Byte 23 is the low byte of the first attribute's length, since attributes start at byte 20.
    // The header's own length still fits the datagram.
    overrun[23] = 8;  // the attribute claims 8 bytes where the message holds 4
    auto header_cut = with_attributes(client_request(), {0x80, 0x22, 0x00, 0x00});
    // 22 bytes with a length of 2 agree with each other, so comparing the length with the
    // datagram's size would not be enough to refuse this one.
    header_cut.resize(22);
    header_cut[3] = 2;
    struct Case {
        const char* name;
        Bytes datagram;
        udp::endpoint source = v4_source;
    };
    // Bytes 0 and 1 hold the message type, 2 and 3 the length, 4 to 7 the magic cookie. The two
    // length cases go wrong in opposite directions: one claims 4 bytes that are not there, the
    // other claims 0 where 8 follow.
    const Case cases[] = {
        {"too short", Bytes(good.begin(), good.end() - 1)},
        {"another magic cookie", changed(good, 4, 0x22)},
        {"a success response", changed(good, 0, 0x01)},
        {"an indication", changed(good, 1, 0x11)},
        {"another method", changed(good, 1, 0x03)},
        {"the top bits set", changed(good, 0, 0xC0)},
        {"a length past the datagram", changed(good, 3, 4)},
        {"a length short of the datagram", [&] {
             auto longer = good;
             longer.resize(28);
             return longer;
         }()},
        {"a length not a multiple of four", header_cut},
        {"an attribute that overruns", overrun},
        {"a source without a port", good, udp::endpoint(v4_source.address(), 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An allowance of 1000 bytes is far above any answer's size, so a refusal here comes from
        // the datagram or its source and not from the growth limit.
        EXPECT_FALSE(binding_response(c.datagram, c.source, 1000));
    }
}

TEST(StunBindingResponse, NeverAnswersWithMoreThanTheAllowedGrowth) {
    // The strict guard: no answer longer than its request at all.
    EXPECT_FALSE(binding_response(client_request(), v4_source, 0));
    // One byte short: 20 + 23 = 43, and the IPv6 answer needs 44.
    EXPECT_FALSE(binding_response(client_request(), v6_source, 23));
    // The 12 bytes of attribute bring the request to exactly the IPv4 answer's size, so it passes
    // with no growth at all, while the IPv6 answer would still be 12 bytes longer.
    const auto v4_sized = with_attributes(client_request(), software(8));  // 32 bytes
    EXPECT_TRUE(binding_response(v4_sized, v4_source, 0));
    EXPECT_FALSE(binding_response(v4_sized, v6_source, 0));
    const auto v6_sized = with_attributes(client_request(), software(20));  // 44 bytes
    EXPECT_TRUE(binding_response(v6_sized, v6_source, 0));
    // The clients' own 20-byte request is answered within the default growth.
    EXPECT_TRUE(binding_response(client_request(), v6_source, limits::StunLimits{}.answer_growth));
}

// Port 0 lets the system pick a free port, so tests can run side by side; the chosen one is
// written to `endpoint` before the socket is moved away.
udp::socket bound(asio::io_context& io, const char* address, udp::endpoint& endpoint) {
    udp::socket socket(io, udp::endpoint(asio::ip::make_address(address), 0));
    endpoint = socket.local_endpoint();
    return socket;
}

// A responder on its own io_context thread, paced by a clock the test moves.
class Responder {
public:
    // The responder's clock stands at one hour until advance() moves it, so no tokens come back
    // merely because a test runs slowly. run() is spawned before the thread starts, which gives
    // io_.run() work to stay for.
    explicit Responder(limits::StunLimits limits = {}, const char* address = "127.0.0.1")
        : responder_(bound(io_, address, endpoint_), {}, limits,
                     [this] { return StunResponder::Clock::time_point(1h + std::chrono::nanoseconds(offset_.load())); }),
          running_(asio::co_spawn(io_, responder_.run(), asio::use_future)),
          thread_([this] { io_.run(); }) {}
    // close() should let run() end and the thread's io_.run() return with it. Should that not
    // happen, the context is stopped after the failure is recorded, as join() would otherwise hang
    // the whole test program.
    ~Responder() {
        responder_.close();
        if (running_.wait_for(10s) != std::future_status::ready) {
            ADD_FAILURE() << "the responder's run() did not end within 10 s of close()";
            io_.stop();
        }
        thread_.join();
    }

    udp::endpoint endpoint() const { return endpoint_; }
    StunResponder& responder() { return responder_; }
    void advance(std::chrono::nanoseconds by) { offset_ += by.count(); }

    // Counters change on the responder's thread, so a count may come later than the answer it
    // belongs to; tests wait for it instead of reading it once.
    void wait_for(const char* what, const std::function<bool(const StunCounters&)>& done) {
        testing::wait_until(what, [&] { return done(responder_.counters()); });
    }

private:
    // The order of these members matters: bound() uses io_ and writes endpoint_ while responder_
    // is being built, and the thread comes last because it runs what all the others set up.
    asio::io_context io_;
    // Atomic because the test thread moves it while the responder's clock reads it on the other
    // thread.
    std::atomic<std::int64_t> offset_{0};
    udp::endpoint endpoint_;
    StunResponder responder_;
    std::future<void> running_;
    std::thread thread_;
};

// A client socket on a loopback address of its own (a source of its own).
struct StunClient {
    explicit StunClient(const char* address = "127.0.0.1")
        : socket(io, udp::endpoint(asio::ip::make_address(address), 0)) {}
    void send(const Bytes& datagram, const udp::endpoint& to) { socket.send_to(asio::buffer(datagram), to); }
    // Whether anything arrives within 300 ms.
    bool answered() {
        pollfd fd{socket.native_handle(), POLLIN, 0};
        // A time-out (0) and an error (below 0) both count as no answer.
        if (::poll(&fd, 1, 300) <= 0) return false;
        std::uint8_t sink[1500];
        // Takes one datagram off the queue, so the next call reports on the next answer and not on
        // this one again.
        return ::recv(socket.native_handle(), sink, sizeof sink, MSG_DONTWAIT) > 0;
    }
    // Declared before the socket, which is built from it. Nothing runs this context, as the client
    // only makes blocking calls.
    asio::io_context io;
    udp::socket socket;
};

TEST(StunResponder, TellsTheClientsStunQueryItsAddress) {
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        std::optional<Responder> responder;
        try {
            responder.emplace(limits::StunLimits{}, address);
        } catch (const std::system_error& error) {
            // Without IPv6 on the machine the "::1" round is skipped; failing to bind the IPv4
            // loopback fails the test.
            ASSERT_STRNE(address, "127.0.0.1") << error.what();
            GTEST_LOG_(INFO) << "no IPv6 loopback here: " << error.what();
            continue;
        }
        StunClient client(address);
        const udp::endpoint servers[] = {responder->endpoint()};
        const auto responses = qv::net::stun_query(client.socket.native_handle(), servers, 5000ms);
        ASSERT_EQ(responses.size(), 1u);
        EXPECT_EQ(responses[0].mapped, client.socket.local_endpoint());
        responder->wait_for("the answer's count", [](const StunCounters& c) { return c.answered == 1; });
    }
}

TEST(StunResponder, DropsWhatIsNoRequestWithoutAWord) {
    Responder responder;
    StunClient client;
    client.send(changed(client_request(), 4, 0), responder.endpoint());
    // Its length field reads 0x0101 = 257 where 1380 bytes follow the header, and its cookie is
    // wrong too.
    client.send(Bytes(1400, 0x01), responder.endpoint());
    EXPECT_FALSE(client.answered());
    responder.wait_for("two malformed datagrams", [](const StunCounters& c) { return c.malformed == 2; });
    // A good request from the same socket shows that the silence before was a choice and that the
    // responder still serves.
    client.send(client_request(), responder.endpoint());
    EXPECT_TRUE(client.answered());
}

TEST(StunResponder, AnswersWithinEachSourcesRateAndTheTotal) {
    limits::StunLimits limits;
    limits.per_source_rate = limits.total_rate = 10;  // one every 100 ms of the test's clock
    limits.per_source_burst = 3;
    limits.total_burst = 4;
    Responder responder(limits);
    StunClient first("127.0.0.2");
    StunClient second("127.0.0.3");
    // With the clock standing still the source's burst of 3 gives three answers and two refusals.
    // Those refusals must not draw on the total, which has 4 - 3 = 1 left for the next source.
    for (int i = 0; i < 5; ++i) first.send(client_request(), responder.endpoint());
    responder.wait_for("three answers and two refusals to one source",
                       [](const StunCounters& c) { return c.answered == 3 && c.source_limited == 2; });
    // The total's last token answers one; the other two pass their source's limit and fail on the
    // total, yet still spend the source's tokens, leaving it with none.
    for (int i = 0; i < 3; ++i) second.send(client_request(), responder.endpoint());
    responder.wait_for("the total's last answer, then two refusals",
                       [](const StunCounters& c) { return c.answered == 4 && c.total_limited == 2; });
    // 200 ms later each source and the total have two answers again.
    responder.advance(200ms);
    // 200 ms at ten a second bring 2 tokens to each bucket. The third request finds both empty and
    // is counted against its source, so the source's limit is looked at first.
    for (int i = 0; i < 3; ++i) second.send(client_request(), responder.endpoint());
    responder.wait_for("two more answers", [](const StunCounters& c) { return c.answered == 6 && c.source_limited == 3; });
}

TEST(StunResponder, ForgetsTheLeastRecentlySeenSourceWhenItsTableIsFull) {
    limits::StunLimits limits;
    // One token in 1000 seconds: a spent source gets a second answer only by being forgotten.
    limits.per_source_rate = 0.001;
    limits.per_source_burst = 1;
    limits.sources_kept = 2;
    Responder responder(limits);
    StunClient a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
    // Waits for each outcome before the next request goes out, so the responder sees the sources
    // in just the order written below.
    auto ask = [&](StunClient& client) {
        client.send(client_request(), responder.endpoint());
        return client.answered();
    };
    EXPECT_TRUE(ask(a));
    EXPECT_TRUE(ask(b));
    // Even a refused request makes its source the most recently seen, which is why b, and not a,
    // is the one to go when c arrives.
    EXPECT_FALSE(ask(a)) << "a's one answer is spent";
    EXPECT_TRUE(ask(c)) << "a new source, in place of b, the least recently seen";
    EXPECT_FALSE(ask(a)) << "a is still remembered";
    EXPECT_TRUE(ask(b)) << "b was forgotten, and starts again";
}

}  // namespace
}  // namespace qv::signal_server
