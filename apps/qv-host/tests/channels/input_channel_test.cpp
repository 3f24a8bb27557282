// The input channel on loopback QUIC against the recording kernel: what the
// viewer's records inject, and that nothing stays held however the stream ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/input_channel.hpp"
#include "qv/core/pause.hpp"
#include "qv/testing/cpu_time.hpp"
#include "qv/testing/run_task.hpp"
#include "qv/winui/elevation.hpp"
#include "served_pair.hpp"

namespace qv::host {
namespace {

using namespace std::chrono_literals;
using namespace qv::proto;
using qv::host::testing::fake_kernel;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::vector<std::string> modifier_release = {"inject_key 16 2", "inject_key 160 2", "inject_key 161 2",
                                                   "inject_key 17 2", "inject_key 162 2", "inject_key 163 2",
                                                   "inject_key 18 2", "inject_key 164 2", "inject_key 165 2",
                                                   "inject_key 91 3", "inject_key 92 3"};

std::vector<std::string> injections() {
    std::vector<std::string> out;
    for (auto& call : fake_kernel().calls_now()) {
        if (call.starts_with("inject_")) out.push_back(call);
    }
    return out;
}

// The injections after the modifier release the channel starts with.
std::vector<std::string> applied() {
    auto all = injections();
    if (all.size() < modifier_release.size()) return {};
    return {all.begin() + static_cast<std::ptrdiff_t>(modifier_release.size()), all.end()};
}

Bytes records(std::initializer_list<InputRecord> list) {
    Bytes out;
    for (const auto& record : list) append_input_record(out, record);
    return out;
}

Bytes wheels(int count) {
    Bytes out;
    for (int i = 0; i < count; ++i) append_input_record(out, Wheel{0});
    return out;
}

// A desktop whose foreground answers come from a script, counting the checks.
struct ScriptedDesktop {
    std::atomic<int> checks{0};
    std::atomic<int> warnings{0};
    std::vector<std::uint8_t> answers;  // one per check; the last repeats
    ScreenOrigin origin;

    InputDesktop desktop() {
        InputDesktop d;
        d.host_elevated = [] { return false; };
        d.foreground_elevated = [this] {
            const int n = checks++;
            if (answers.empty()) return winui::foreground_not_elevated;
            return answers[std::min<std::size_t>(std::size_t(n), answers.size() - 1)];
        };
        d.warn_elevated_foreground = [this] { ++warnings; };
        d.screen_origin = [this] { return origin; };
        return d;
    }
};

class InputChannel : public testing::ServedPair {
protected:
    void serve() {
        ServedPair::serve({{tag_input, [this](ChannelStream channel) {
                                return input_channel(std::move(channel), scripted.desktop(), printed.output());
                            }}});
    }

    // Opens "QVI1", writes each piece a moment apart (so each is a chunk of
    // its own), optionally finishes, and reads the host's half to its end.
    asio::awaitable<Result<net::QuicStream>> send(std::vector<Bytes> pieces) {
        auto opening = viewer.open_bidi();
        auto stream = co_await std::move(opening);
        if (!stream) co_return stream;
        pieces.insert(pieces.begin(), Bytes{'Q', 'V', 'I', '1'});
        for (const Bytes& piece : pieces) {
            auto writing = stream->write_all(piece);
            (void)co_await std::move(writing);
            co_await pause(60ms);
        }
        co_return stream;
    }

    static asio::awaitable<Bytes> finish_and_read(net::QuicStream stream) {
        auto finishing = stream.finish();
        (void)co_await std::move(finishing);
        auto reading = qv::testing::read_to_end(stream);
        co_return co_await std::move(reading);
    }

    bool wait_for_injections(std::size_t count) {
        return wait_for([count] { return injections().size() >= count; });
    }

    ScriptedDesktop scripted;
};

TEST_F(InputChannel, RecordsAreInjectedOnceWholeAndHeldInputIsReleasedAtTheEnd) {
    scripted.origin = {-1920, 0};
    serve();
    const Bytes position = records({MousePosition{65535, 0}});
    auto stream = run(send({
        // A position split after its kind byte and two bytes.
        Bytes(position.begin(), position.begin() + 3),
        Bytes(position.begin() + 3, position.end()),
        records({KeyRecord{17, 0}, KeyRecord{17, 0}, MouseButton{1, true}, Wheel{-120}, KeyRecord{65, 2},
                 MouseButton{2, true}, MouseButton{2, false}, KeyRecord{91, 1}}),
    }));
    ASSERT_TRUE(stream);
    EXPECT_EQ(run(finish_and_read(std::move(*stream))), Bytes{}) << "the host writes nothing back";
    ASSERT_TRUE(host_printed("输入通道关闭（累计注入 9 条）"));

    EXPECT_THAT(injections(), ::testing::IsSupersetOf(modifier_release));
    EXPECT_THAT(applied(),
                ElementsAre("inject_mouse -1 0 0 0",  // x: -1920 + 1919 on the virtual screen
                            "inject_key 17 0", "inject_key 17 0", "inject_mouse 0 0 0 1", "inject_wheel 0 -120",
                            "inject_key 65 2",  // released though never held
                            "inject_mouse 0 0 0 4", "inject_mouse 0 0 0 8", "inject_key 91 1",
                            // the end: keys in the order pressed (Ctrl once), then the left button
                            "inject_key 17 2", "inject_key 91 3", "inject_mouse 0 0 0 2"));
    EXPECT_EQ(printed.now().front(), "输入通道已建立");
}

TEST_F(InputChannel, AnInvalidRecordEndsTheStreamWithoutApplyingWhatFollows) {
    serve();
    Bytes bad = records({KeyRecord{16, 0}});
    const Bytes invalid{2, 4, 1};  // button 4
    bad.insert(bad.end(), invalid.begin(), invalid.end());
    const Bytes after = records({KeyRecord{65, 0}, MousePosition{1, 2}});
    bad.insert(bad.end(), after.begin(), after.end());
    auto stream = run(send({bad}));
    ASSERT_TRUE(stream);
    // The host ends its half without waiting for the viewer to finish.
    auto reading = [](net::QuicStream s) -> asio::awaitable<Bytes> {
        auto r = qv::testing::read_to_end(s);
        co_return co_await std::move(r);
    }(std::move(*stream));
    EXPECT_EQ(run(std::move(reading), 10s), Bytes{});
    ASSERT_TRUE(host_printed("输入通道关闭（累计注入 1 条）"));
    EXPECT_THAT(applied(), ElementsAre("inject_key 16 0", "inject_key 16 2"));
}

TEST_F(InputChannel, HeldInputIsReleasedWhenTheSessionAbortsTheChannel) {
    serve();
    auto stream = run(send({records({KeyRecord{17, 0}, MouseButton{1, true}, MouseButton{3, true}})}));
    ASSERT_TRUE(stream);
    ASSERT_TRUE(wait_for_injections(modifier_release.size() + 3));

    // The accept task ends only once its handlers have: the release is done
    // by the time the session moves on.
    run(accepting->abort_and_wait());
    EXPECT_THAT(applied(), ElementsAre("inject_key 17 0", "inject_mouse 0 0 0 1", "inject_mouse 0 0 0 16",
                                       "inject_key 17 2", "inject_mouse 0 0 0 2", "inject_mouse 0 0 0 32"));
}

TEST_F(InputChannel, TheElevationCheckRunsWhenAChunkCrossesTwentyRecords) {
    // The first chunk is checked; 7 + 7 records cross nothing; the next 8
    // carry the count from 14 to 22, past 20 without ending on it.
    scripted.answers = {winui::foreground_not_elevated, winui::foreground_elevated};
    serve();
    auto stream = run(send({wheels(7), wheels(7), wheels(8), wheels(20)}));
    ASSERT_TRUE(stream);
    EXPECT_EQ(run(finish_and_read(std::move(*stream))), Bytes{});
    ASSERT_TRUE(host_printed("输入通道关闭（累计注入 42 条）"));
    EXPECT_EQ(scripted.checks.load(), 2) << "once warned, a stream is not checked again";
    EXPECT_EQ(scripted.warnings.load(), 1);
}

TEST_F(InputChannel, AForegroundThatCannotBeQueriedWarnsOncePerStream) {
    scripted.answers = {winui::foreground_unknown};
    serve();
    for (int stream_number = 1; stream_number <= 2; ++stream_number) {
        auto stream = run(send({wheels(3), wheels(20)}));
        ASSERT_TRUE(stream);
        EXPECT_EQ(run(finish_and_read(std::move(*stream))), Bytes{});
        EXPECT_EQ(scripted.warnings.load(), stream_number);
    }
}

// A peer may hold down every vk there is. Each press then still costs what a
// press of an already held key costs: pressing and releasing 16,384 keys is
// compared with as many presses and releases of one key, on the same channel
// state and recording kernel (the cheapest of three runs each). A held list
// searched on every press takes a few hundred times longer here; the bound
// leaves a loaded machine a wide margin.
TEST(InputChannelState, HoldingEveryKeyCostsAboutWhatPressingOneKeyAsOftenDoes) {
    constexpr std::uint32_t keys = 16'384;
    auto cheapest_run = [](bool distinct) {
        Bytes stream;
        for (const std::uint8_t flags : {std::uint8_t{0}, key_flag_released}) {
            for (std::uint32_t vk = 0; vk < keys; ++vk) {
                append_input_record(stream, KeyRecord{static_cast<std::uint16_t>(distinct ? vk : 65), flags});
            }
        }
        auto cheapest = std::chrono::microseconds::max();
        for (int round = 0; round < 3; ++round) {
            fake_kernel().reset();
            InputChannelState state(nullptr, {}, 1920, 1080);
            Bytes pending = stream;
            const auto start = qv::testing::process_cpu_time();
            const auto invalid = state.apply_records(pending);
            cheapest = std::min(cheapest, qv::testing::process_cpu_time() - start);
            EXPECT_FALSE(invalid);
            EXPECT_EQ(state.injected(), 2 * keys);
            EXPECT_TRUE(state.held_keys().empty());
        }
        return cheapest;
    };
    const auto one_key = cheapest_run(false);
    const auto every_key = cheapest_run(true);
    EXPECT_LT(every_key, 10 * std::max(one_key, std::chrono::microseconds(1000)))
        << "every key " << every_key.count() << " us, one key " << one_key.count() << " us";
}

}  // namespace
}  // namespace qv::host
