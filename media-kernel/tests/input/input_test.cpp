/*
 * Checks input injection without touching the real desktop, in three layers: translating an event
 * into system input records, choosing what a full queue gives up, and handing events out on the
 * injector's thread. Small builders make the events, and a recorder takes the place of the system
 * call. The thread tests let the injector go out of scope before they read the results, since its
 * destruction is what drains the queue and ends the thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "input/injector.hpp"
#include "input/input_translation.hpp"

namespace qv::kernel {
namespace {

InputEvent move(std::int32_t x, std::int32_t y) { return {QV_INPUT_MOUSE, x, y, 0, 0}; }
// Shares its event kind with a move; only the nonzero flags set the two apart, so a button event
// at 0,0 must not move the cursor.
InputEvent buttons(std::int32_t set) { return {QV_INPUT_MOUSE, 0, 0, 0, set}; }
InputEvent key(std::int32_t vk, std::int32_t flags) { return {QV_INPUT_KEY, 0, 0, vk, flags}; }
// Takes horizontal before vertical, the reverse of the order in which the records are sent.
InputEvent wheel(std::int32_t horizontal, std::int32_t vertical) {
    return {QV_INPUT_WHEEL, horizontal, vertical, 0, 0};
}

bool same_event(const InputEvent& a, const InputEvent& b) {
    return a.kind == b.kind && a.a == b.a && a.b == b.b && a.c == b.c && a.flags == b.flags;
}

constexpr std::uint32_t absolute_move = 0xC001;

struct TranslationCase {
    const char* name;
    InputEvent event;
    VirtualScreen screen;
    std::vector<SyntheticInput> expected;
};

TEST(InputTranslation, Table) {
    const VirtualScreen full_hd{0, 0, 1920, 1080};
    // Covers x from -1280 to 1919, so the primary's left edge lies 1280 pixels into the desktop.
    const VirtualScreen left_monitor{-1280, 0, 3200, 1080};  // a 1280-wide monitor left of the primary
    // Positions are clamped to the desktop, then scaled as offset * 65535 / (size - 1) and
    // truncated. For x = 960 on 1920 pixels that is 62,913,600 / 1919 = 32784; for x = 0 with the
    // left monitor it is 1280 * 65535 / 3199 = 26222. The extreme coordinates would overflow
    // 32-bit arithmetic when the origin is subtracted or the offset scaled, and a one-pixel
    // desktop makes the divisor zero.
    const TranslationCase cases[] = {
        {"top-left pixel", move(0, 0), full_hd, {{.dx = 0, .dy = 0, .flags = absolute_move}}},
        {"bottom-right pixel", move(1919, 1079), full_hd, {{.dx = 65535, .dy = 65535, .flags = absolute_move}}},
        {"centre", move(960, 540), full_hd, {{.dx = 32784, .dy = 32797, .flags = absolute_move}}},
        {"negative origin, left edge", move(-1280, 0), left_monitor, {{.dx = 0, .dy = 0, .flags = absolute_move}}},
        {"negative origin, primary's left edge",
         move(0, 10),
         left_monitor,
         {{.dx = 26222, .dy = 607, .flags = absolute_move}}},
        {"left of the desktop goes to its left edge",
         move(-1, 0),
         full_hd,
         {{.dx = 0, .dy = 0, .flags = absolute_move}}},
        {"below and right of the desktop go to its far edges",
         move(1920, 5000),
         full_hd,
         {{.dx = 65535, .dy = 65535, .flags = absolute_move}}},
        {"far right does not wrap to the left",
         move(2147483647, 540),
         full_hd,
         {{.dx = 65535, .dy = 32797, .flags = absolute_move}}},
        {"far left does not wrap to the right",
         move(-2147483647 - 1, 540),
         left_monitor,
         {{.dx = 0, .dy = 32797, .flags = absolute_move}}},
        {"far off a desktop right of the origin",
         move(2147483647, -2147483647 - 1),
         {1920, 100, 1280, 1024},
         {{.dx = 65535, .dy = 0, .flags = absolute_move}}},
        {"one-pixel desktop does not divide by zero",
         move(5, 5),
         {0, 0, 1, 1},
         {{.dx = 0, .dy = 0, .flags = absolute_move}}},
        {"left down and up together", buttons(3), full_hd, {{.flags = 0x2 | 0x4}}},
        {"right down", buttons(4), full_hd, {{.flags = 0x8}}},
        {"right up, middle down and up", buttons(8 | 16 | 32), full_hd, {{.flags = 0x10 | 0x20 | 0x40}}},
        {"unknown button bits send an empty record", buttons(64), full_hd, {{.flags = 0}}},
        {"key keeps the low 8 bits", key(0x1A5, 0), full_hd, {{.keyboard = true, .virtual_key = 0xA5}}},
        {"extended key release", key(0x25, 3), full_hd, {{.keyboard = true, .flags = 0x1 | 0x2, .virtual_key = 0x25}}},
        {"vertical wheel only", wheel(0, -120), full_hd, {{.mouse_data = -120, .flags = 0x800}}},
        {"vertical first, then horizontal",
         wheel(120, 240),
         full_hd,
         {{.mouse_data = 240, .flags = 0x800}, {.mouse_data = 120, .flags = 0x1000}}},
        {"still wheel sends nothing", wheel(0, 0), full_hd, {}},
    };
    for (const auto& c : cases) {
        const SyntheticInputs got = translate_input(c.event, c.screen);
        // Only the first count entries are meaningful, so the rest of the container is left out of
        // the comparison.
        const std::vector<SyntheticInput> records(got.records.begin(), got.records.begin() + got.count);
        EXPECT_EQ(records, c.expected) << c.name;
    }
}

TEST(InjectorQueue, OverflowKeepsTheNewestInOrder) {
    std::deque<InputEvent> queue;
    for (int i = 0; i < 5000; ++i) push_bounded(queue, move(i, i), injector_queue_limit);
    // The queue settles at one entry above its limit, just as the next test keeps five entries
    // with a limit of 4.
    ASSERT_EQ(queue.size(), 4097u);
    // These are all moves, so the oldest go first: 903 are dropped, leaving 903 to 4999.
    for (std::size_t i = 0; i < queue.size(); ++i) ASSERT_EQ(queue[i].a, static_cast<int>(5000 - 4097 + i));
}

// A lost move is made good by the next one, but a lost release would leave a key or button held
// down. Hence the order of sacrifice.
TEST(InjectorQueue, OverflowSacrificesMovesThenPressesButNeverReleases) {
    const std::size_t limit = 4;
    std::deque<InputEvent> queue{key(65, 0), move(1, 1), key(65, QV_KEY_UP), buttons(QV_BUTTON_LEFT_UP), move(2, 2)};

    push_bounded(queue, key(66, QV_KEY_UP), limit);  // full: the oldest move goes
    ASSERT_EQ(queue.size(), 5u);
    // With the move at index 1 gone, the release of key 65 slides into its place and the later
    // move sits at index 3.
    EXPECT_TRUE(same_event(queue[1], key(65, QV_KEY_UP)));
    EXPECT_TRUE(same_event(queue[3], move(2, 2)));

    push_bounded(queue, buttons(QV_BUTTON_RIGHT_UP), limit);  // the last move goes
    push_bounded(queue, wheel(0, 120), limit);                // then the oldest press
    const std::deque<InputEvent> expected{key(65, QV_KEY_UP), buttons(QV_BUTTON_LEFT_UP), key(66, QV_KEY_UP),
                                          buttons(QV_BUTTON_RIGHT_UP), wheel(0, 120)};
    ASSERT_EQ(queue.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(same_event(queue[i], expected[i])) << i;

    // Only releases and a wheel are left: a new move is not worth a release.
    push_bounded(queue, move(3, 3), limit);
    push_bounded(queue, key(67, 0), limit);  // the wheel goes
    EXPECT_TRUE(same_event(queue.back(), key(67, 0)));
    push_bounded(queue, key(68, 0), limit);  // the key-down before it goes
    // The new move must not have survived either, although it was newer than everything queued at
    // the time.
    for (const auto& event : queue) EXPECT_FALSE(is_plain_move(event));
    int releases = 0;
    for (const auto& event : queue) releases += is_release(event) ? 1 : 0;
    // The four are key 65, left button, key 66 and right button: every release pushed since the
    // start.
    EXPECT_EQ(releases, 4);
}

TEST(InjectorQueue, ButtonSetWithAReleaseCountsAsRelease) {
    // Dropping a set that holds both a press and a release would lose the release, so the whole
    // set counts as one.
    EXPECT_TRUE(is_release(buttons(QV_BUTTON_LEFT_DOWN | QV_BUTTON_LEFT_UP)));
    EXPECT_TRUE(is_release(buttons(QV_BUTTON_MIDDLE_UP)));
    EXPECT_FALSE(is_release(buttons(QV_BUTTON_RIGHT_DOWN)));
    EXPECT_FALSE(is_release(wheel(0, -120)));
    EXPECT_FALSE(is_release(key(65, QV_KEY_EXTENDED)));
}

// Collects what the injector thread hands out, optionally slowly.
struct Recorder {
    std::mutex mutex;
    std::vector<InputEvent> sent;
    std::set<std::thread::id> threads;
    // Read by the injector thread without the mutex, so it must be set before the injector starts.
    std::chrono::microseconds delay{0};

    // The returned function keeps a pointer to this recorder, so the recorder must be declared
    // before the injector and outlive it.
    Injector::Sender sender() {
        return [this](const InputEvent& event) {
            // Sleeps before locking, so a slow sender doesn't keep the test from looking at the
            // list.
            std::this_thread::sleep_for(delay);
            std::lock_guard lock(mutex);
            sent.push_back(event);
            threads.insert(std::this_thread::get_id());
        };
    }
};

TEST(InjectorThread, EventsQueuedBeforeStartAreSentAfterItInOrder) {
    Recorder recorder;
    {
        Injector injector(recorder.sender());
        injector.push(key(65, 0));
        injector.push(key(65, QV_KEY_UP));
        // Gives a thread that started too early time to show itself. The pause can miss such a
        // fault but can't cause a false failure.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
            std::lock_guard lock(recorder.mutex);
            EXPECT_TRUE(recorder.sent.empty());
        }
        EXPECT_EQ(injector.start(), QV_KERNEL_OK);
        EXPECT_EQ(injector.start(), QV_KERNEL_OK);
        injector.push(wheel(0, 120));
    }
    // Read without the lock, because the injector's thread has ended with the scope above.
    ASSERT_EQ(recorder.sent.size(), 3u);
    EXPECT_TRUE(same_event(recorder.sent[0], key(65, 0)));
    EXPECT_TRUE(same_event(recorder.sent[1], key(65, QV_KEY_UP)));
    EXPECT_TRUE(same_event(recorder.sent[2], wheel(0, 120)));
    EXPECT_EQ(recorder.threads.size(), 1u) << "a second start must not start a second thread";
}

TEST(InjectorThread, DestructionSendsEverythingStillQueued) {
    Recorder recorder;
    // 200 events at 200 microseconds or more take at least 40 ms, far longer than pushing them, so
    // most are still queued when destruction begins.
    recorder.delay = std::chrono::microseconds(200);
    {
        Injector injector(recorder.sender());
        ASSERT_EQ(injector.start(), QV_KERNEL_OK);
        for (int i = 0; i < 200; ++i) injector.push(move(i, 0));
    }
    // 200 is well below the queue's bound, so no move is dropped for lack of room and each one
    // must arrive.
    ASSERT_EQ(recorder.sent.size(), 200u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(recorder.sent[i].a, i);
}

}  // namespace
}  // namespace qv::kernel
