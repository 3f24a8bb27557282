// The window's input on its way to the input task: the queue cell that a new
// session takes over, the held keys and buttons, and what a focus loss sends.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include "window/input_events.hpp"
#include "window/size_label.hpp"

namespace qv::viewer {
namespace {

// Everything the receiver yields until it reports no sender left, or `limit`.
asio::awaitable<std::vector<UiInputEvent>> collect(InputEventReceiver& receiver, std::size_t limit) {
    std::vector<UiInputEvent> events;
    while (events.size() < limit) {
        auto next = receiver.next();
        auto event = co_await std::move(next);
        if (!event) break;
        events.push_back(*event);
    }
    co_return events;
}

// A fresh queue published as the window's, with the process-wide lists
// emptied first (they outlive sessions, and so tests).
class WindowInput : public ::testing::Test {
protected:
    void SetUp() override {
        release_held_input();
        auto channel = make_input_queue(io.get_executor());
        publish_input_sender(std::move(channel.sender));
        receiver.emplace(std::move(channel.receiver));
    }

    std::vector<UiInputEvent> received(std::size_t limit) {
        auto future = asio::co_spawn(io, collect(*receiver, limit), asio::use_future);
        io.restart();
        io.run();
        return future.get();
    }

    asio::io_context io;
    std::optional<InputEventReceiver> receiver;
};

TEST_F(WindowInput, EventsArriveInOrderAndANewSessionsSenderClosesTheOldQueue) {
    push_input_event(UiInputEvent::moved(-3, 70000, 1280, 720));
    push_input_event(UiInputEvent::mouse_button(true, button_left));
    push_input_event(UiInputEvent::wheel(-120));
    push_input_event(UiInputEvent::key(true, false, 0x2E));
    const auto first = received(4);
    ASSERT_EQ(first.size(), 4u);
    EXPECT_EQ(first[0], UiInputEvent::moved(-3, 70000, 1280, 720));
    EXPECT_EQ(first[1].kind, UiInputKind::Button);
    EXPECT_TRUE(first[1].down);
    EXPECT_EQ(first[2].delta, -120);
    EXPECT_EQ(first[3].flags, key_flag_extended);
    EXPECT_EQ(first[3].vk, 0x2E);

    // The next session publishes its own sender: the old task hears the end
    // and later events go to the new queue only.
    auto next_session = make_input_queue(io.get_executor());
    publish_input_sender(std::move(next_session.sender));
    EXPECT_TRUE(received(1).empty());
    push_input_event(UiInputEvent::key(false, true, 0x41));
    auto future = asio::co_spawn(io, collect(next_session.receiver, 1), asio::use_future);
    io.restart();
    io.run();
    const auto second = future.get();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0], UiInputEvent::key(false, true, 0x41));
}

TEST_F(WindowInput, ASenderNeverPublishedLeavesItsQueueWithoutSenders) {
    // The session with --input-test keeps its sender out of the cell.
    std::optional<InputEventReceiver> unfed;
    {
        auto channel = make_input_queue(io.get_executor());
        unfed.emplace(std::move(channel.receiver));
    }
    auto future = asio::co_spawn(io, collect(*unfed, 1), asio::use_future);
    io.run();
    EXPECT_TRUE(future.get().empty());
}

TEST_F(WindowInput, TheQueueHasNoBoundWhileTheTaskIsBusy) {
    // The window thread never waits and never loses events to a slow task.
    constexpr int count = 20000;
    for (int i = 0; i < count; ++i) push_input_event(UiInputEvent::moved(i, 0, 1, 1));
    const auto events = received(count);
    ASSERT_EQ(events.size(), std::size_t{count});
    EXPECT_EQ(events.back().x, count - 1);
}

TEST_F(WindowInput, HeldKeysFollowPressesRepeatsAndReleases) {
    struct Step {
        std::uint16_t vk;
        bool extended;
        bool released;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<HeldKey> held;
    };
    const Case cases[] = {
        {"auto-repeat keeps one entry",
         {{0x41, false, false}, {0x41, false, false}, {0x41, false, false}},
         {{0x41, false}}},
        {"release removes it", {{0x41, false, false}, {0x41, false, false}, {0x41, false, true}}, {}},
        {"order of pressing",
         {{0xA2, false, false}, {0xA3, true, false}, {0x41, false, false}},
         {{0xA2, false}, {0xA3, true}, {0x41, false}}},
        {"release of one among several",
         {{0xA2, false, false}, {0x41, false, false}, {0xA2, false, true}},
         {{0x41, false}}},
        {"release never pressed", {{0x42, false, true}}, {}},
        {"repeat keeps the first extended bit", {{0x2E, true, false}, {0x2E, false, false}}, {{0x2E, true}}},
    };
    for (const Case& c : cases) {
        release_held_input();
        for (const Step& step : c.steps) track_key_state(step.vk, step.extended, step.released);
        EXPECT_EQ(held_keys_snapshot(), c.held) << c.name;
    }
}

TEST_F(WindowInput, FocusLossReleasesHeldKeysInOrderThenButtons) {
    track_key_state(0xA2, false, false);  // left Ctrl
    track_key_state(0x2E, true, false);   // Delete, extended
    set_button_held(button_bit_middle, true);
    set_button_held(button_bit_left, true);
    release_held_input();

    const auto events = received(4);
    const std::vector<UiInputEvent> expected{
        UiInputEvent::key(false, true, 0xA2),
        UiInputEvent::key(true, true, 0x2E),
        UiInputEvent::mouse_button(false, button_left),
        UiInputEvent::mouse_button(false, button_middle),
    };
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(held_keys_snapshot().empty());
    EXPECT_EQ(held_buttons_mask(), 0);
}

TEST_F(WindowInput, SweepsTakeOnlyWhatIsNoLongerDown) {
    track_key_state(0x41, false, false);
    track_key_state(0x42, false, false);
    track_key_state(0x43, false, false);
    const auto taken = take_held_keys_if([](const HeldKey& key) { return key.vk != 0x42; });
    EXPECT_EQ(taken, (std::vector<HeldKey>{{0x41, false}, {0x43, false}}));
    EXPECT_EQ(held_keys_snapshot(), (std::vector<HeldKey>{{0x42, false}}));

    set_button_held(button_bit_left, true);
    set_button_held(button_bit_right, true);
    set_button_held(button_bit_right, false);
    set_button_held(button_bit_middle, true);
    EXPECT_EQ(held_buttons_mask(), button_bit_left | button_bit_middle);
    EXPECT_EQ(take_held_buttons_if([](std::uint8_t bit) { return bit == button_bit_middle; }), button_bit_middle);
    EXPECT_EQ(held_buttons_mask(), button_bit_left);
}

TEST(SizeLabel, UnitsAndRounding) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 B"},           {1023, "1023 B"},    {1024, "1 KB"},         {1536, "2 KB"},
        {1048575, "1024 KB"}, {5767168, "5.5 MB"}, {1073741824, "1.0 GB"}, {~std::uint64_t{0}, "17179869184.0 GB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_label(bytes), text) << bytes;
}

}  // namespace
}  // namespace qv::viewer
