// The LAN responder: which requests it answers, and the responder on loopback.
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "qv/testing/cpu_time.hpp"
#include "reach/lan_responder.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;

// Drives the LAN responder at three levels: discovery_answer as a plain function from datagram to
// reply, answer_discovery on a thread with a real UDP socket, and spawn_lan_responder, which keeps
// state for the whole process. A request carries QVD1 and the code; the reply carries QVD2, the
// code and the QUIC port. Lines gathers what the responder prints from its own thread, and Viewer
// plays the asking side on loopback.
constexpr std::string_view code = "kmnpqrstuv";

// The span borrows the characters, so the text must stay alive for as long as the result is used.
std::span<const std::uint8_t> bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(LanResponder, AnswersOnlyRequestsForTheCurrentCode) {
    LanResponderState state;
    state.code_state = std::make_shared<CodeState>(std::string(code));
    state.quic_port = 47777;
    const std::string reply = "QVD2 kmnpqrstuv 47777";
    struct Case {
        std::string datagram;
        std::optional<std::string> answer;
    };
    // The wrong codes differ by one letter's case, by the last character or by a missing one, so a
    // prefix match or a match that ignores case would fail here.
    const std::vector<Case> cases = {
        {"QVD1 kmnpqrstuv", reply},
        {"  QVD1   kmnp-qrs-tuv \n", reply},  // separators as a user types them
        {"QVD1 Kmnpqrstuv", std::nullopt},    // "K" is another letter of the alphabet than "k"
        {"QVD1 kmnpqrstuw", std::nullopt},
        {"QVD1 kmnpqrstu", std::nullopt},
        {"QVD2 kmnpqrstuv 47777", std::nullopt},  // another host's reply
        {"QVD1", std::nullopt},
        {"\xff\xfe", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(discovery_answer(bytes(c.datagram), state), c.answer) << c.datagram;

    // The code is replaced inside the shared CodeState, and the same LanResponderState must follow
    // it at the next request.
    state.code_state->set("2345678abc");
    EXPECT_EQ(discovery_answer(bytes("QVD1 kmnpqrstuv"), state), std::nullopt) << "an old code is no longer answered";
    state.quic_port = 0;
    EXPECT_EQ(discovery_answer(bytes("QVD1 2345678abc"), state), std::nullopt) << "a port of 0 is never advertised";
}

// Both callbacks append to the same list under the mutex, so a test sees a line whichever of the
// two it was given to.
struct Lines {
    std::mutex mutex;
    std::vector<std::string> out;
    HostOutput output() {
        auto add = [this](std::string_view line) {
            std::lock_guard lock(mutex);
            out.emplace_back(line);
        };
        return HostOutput{add, add};
    }
    // Looks for an exact, whole line up to 300 times, 10 ms apart, so it gives up after about 3 s.
    // The lock is released before each sleep; otherwise the responder could hardly add the line
    // being waited for.
    bool wait_for(std::string_view line) {
        for (int i = 0; i < 300; ++i) {
            {
                std::lock_guard lock(mutex);
                if (std::find(out.begin(), out.end(), line) != out.end()) return true;
            }
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

// A viewer's socket on loopback: sends, and reads what comes back within a short wait.
class Viewer {
public:
    // Port 0 lets the system pick a free port, which port() reads back for the line the responder
    // prints.
    Viewer() : socket_(io_, asio::ip::udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)) {}
    void send(std::string_view text, std::uint16_t port) {
        socket_.send_to(asio::buffer(text.data(), text.size()), {asio::ip::make_address_v4("127.0.0.1"), port});
    }
    // Asks for available data first, so that receive_from does not block when no reply comes. An
    // empty result means about 2 s of silence (200 times 10 ms), which is what a test that expects
    // no answer has to wait out.
    std::optional<std::string> receive() {
        for (int i = 0; i < 200; ++i) {
            if (socket_.available() > 0) {
                std::array<char, 512> buffer{};
                asio::ip::udp::endpoint from;
                const std::size_t length = socket_.receive_from(asio::buffer(buffer), from);
                return std::string(buffer.data(), length);
            }
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }
    std::uint16_t port() const { return socket_.local_endpoint().port(); }

private:
    asio::io_context io_;
    asio::ip::udp::socket socket_;
};

TEST(LanResponder, TakesTheNextFreePortAndAnswersEveryRequestOnLoopback) {
    asio::io_context io;
    // A port the system picked is taken; the responder moves on to the next of its range.
    asio::ip::udp::socket taken(io, asio::ip::udp::endpoint(asio::ip::address_v4::any(), 0));
    const std::uint16_t first = taken.local_endpoint().port();
    // The range begins at the taken port, so a successful bind must lie above it. The exact port
    // is not checked, since the next one may be in use as well.
    auto socket = bind_lan_port(io, first, static_cast<std::uint16_t>(first + 5));
    ASSERT_TRUE(socket);
    const std::uint16_t port = socket->local_endpoint().port();
    EXPECT_GT(port, first);

    LanResponderState state;
    state.code_state = std::make_shared<CodeState>(std::string(code));
    state.quic_port = 47777;
    Lines lines;
    std::atomic<bool> keep_running{true};
    std::thread responder([&] { answer_discovery(*socket, state, lines.output(), keep_running); });

    Viewer viewer;
    // Tag, space and code take 15 bytes, and the 300 spaces make it 315. Trailing spaces alone do
    // not spoil a request, so without the size limit this one would be answered too, and its extra
    // reply would break the expected silence further down.
    viewer.send(fmt::format("QVD1 {}{}", code, std::string(300, ' ')), port);  // over 256 bytes: skipped
    viewer.send("QVD1 kmnpqrstuv", port);
    viewer.send("QVD1 kmnpqrstuv", port);  // viewers send each request twice
    EXPECT_EQ(viewer.receive(), "QVD2 kmnpqrstuv 47777");
    EXPECT_EQ(viewer.receive(), "QVD2 kmnpqrstuv 47777");
    viewer.send("QVD1 kmnpqrstuw", port);
    EXPECT_EQ(viewer.receive(), std::nullopt);
    // The line is printed on the responder's thread and may come after the reply, hence the wait.
    EXPECT_TRUE(lines.wait_for(fmt::format("局域网发现：127.0.0.1:{} 用连接码接入", viewer.port())));

    // The flag is cleared before the datagram goes out, so a loop woken by it finds the flag
    // already false and can end; join then returns.
    keep_running = false;
    viewer.send("wake up", port);
    responder.join();
}

// A socket that fails every receive (here: closed under the loop) must not
// make the thread spin: it pauses between attempts.
TEST(LanResponder, AFailingSocketDoesNotSpin) {
    asio::io_context io;
    asio::ip::udp::socket socket(io);  // never opened: every receive fails at once
    LanResponderState state;
    state.code_state = std::make_shared<CodeState>(std::string(code));
    state.quic_port = 47777;
    Lines lines;
    std::atomic<bool> keep_running{true};
    const auto started = std::chrono::steady_clock::now();
    const auto cpu_before = qv::testing::process_cpu_time();
    std::thread responder([&] { answer_discovery(socket, state, lines.output(), keep_running); });
    std::this_thread::sleep_for(600ms);
    keep_running = false;
    responder.join();
    const auto cpu = qv::testing::process_cpu_time() - cpu_before;
    // The wall time is a little over 600 ms, so the limit on processor time is a little over 200
    // ms.
    const auto wall = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
    // A spinning loop burns a whole core for the wait; the paused one next to nothing.
    EXPECT_LT(cpu, wall / 3) << "cpu " << cpu.count() << " us in " << wall.count() << " us";
    // The list can be read without its mutex because the responder thread has been joined.
    EXPECT_TRUE(lines.out.empty());
}

// It names a port only while a QUIC endpoint listens there: after the local
// network's turn the host may be back on signalling, on another socket.
TEST(LanResponder, StartsOnceAndFollowsTheEndpointPort) {
    Lines lines;
    auto code_state = std::make_shared<CodeState>(std::string(code));
    // The started flag belongs to the process, so this check relies on no earlier test having
    // called spawn_lan_responder with a real port. The tests above call answer_discovery directly.
    spawn_lan_responder(code_state, 0, lines.output());
    EXPECT_FALSE(lan_responder_started.load()) << "started with no endpoint to name";
    spawn_lan_responder(code_state, 47777, lines.output());
    // The second call with a port must not start another responder; it only changes the port named
    // in replies from 47777 to 47790.
    spawn_lan_responder(code_state, 47790, lines.output());
    EXPECT_TRUE(lan_responder_started.load());

    std::optional<std::uint16_t> listening;
    // The bound port is known only from the printed line, so it is parsed from the text behind the
    // fixed prefix. stoi stops at the first character that is not a digit.
    for (int i = 0; i < 300 && !listening; ++i) {
        {
            std::lock_guard lock(lines.mutex);
            for (const auto& line : lines.out) {
                if (line.starts_with("局域网发现：监听 UDP ")) {
                    listening =
                        static_cast<std::uint16_t>(std::stoi(line.substr(std::string("局域网发现：监听 UDP ").size())));
                }
            }
            if (std::any_of(lines.out.begin(), lines.out.end(),
                            [](const std::string& l) { return l.find("都被占用") != std::string::npos; })) {
                GTEST_SKIP() << "every discovery port is taken on this machine";
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(listening);
    Viewer viewer;
    viewer.send("QVD1 kmnpqrstuv", *listening);
    EXPECT_EQ(viewer.receive(), "QVD2 kmnpqrstuv 47790");
    // Port 0 silences the replies but leaves the responder listening. The next call with 47791
    // brings them back on the same UDP port, and the final count shows that no second listening
    // line was printed.
    spawn_lan_responder(code_state, 0, lines.output());  // that endpoint closed
    viewer.send("QVD1 kmnpqrstuv", *listening);
    EXPECT_EQ(viewer.receive(), std::nullopt) << "answered while nothing listened on the port";
    spawn_lan_responder(code_state, 47791, lines.output());
    viewer.send("QVD1 kmnpqrstuv", *listening);
    EXPECT_EQ(viewer.receive(), "QVD2 kmnpqrstuv 47791");
    std::lock_guard lock(lines.mutex);
    EXPECT_EQ(std::count_if(lines.out.begin(), lines.out.end(),
                            [](const std::string& l) { return l.starts_with("局域网发现：监听 UDP "); }),
              1);
}

}  // namespace
}  // namespace qv::host
