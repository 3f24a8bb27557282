/*
 * Drives an EncoderSlot with fake backends to pin down which encoder it opens, what it refuses by
 * itself, what reaches the debug output, and how a close is kept apart from calls on other
 * threads. Scripted openers decide whether an open succeeds, and the backends they make write into
 * a journal that the tests read back. The fixture owns the slot, the journal and the pixels, so
 * most tests only open, call and compare. The re-entry test stands apart: its backend calls back
 * from inside submit, and its state lives on the heap because its threads may hang.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/error_text.hpp"
#include "encode/encoder_slot.hpp"

namespace qv::kernel {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A backend that records what reached it and notices any call that overlaps
// or follows its close.
struct Journal {
    // Holds opens and closes only, not submits or controls. It has no lock, which works because
    // these tests open and close the fixture's slot on their own thread.
    std::vector<std::string> calls;
    // Nothing sets this back to false, so the count below has a meaning only up to the first close
    // seen by a journal.
    std::atomic<bool> closing{false};
    // A call that begins after the close adds two, one that the close cuts into adds one.
    std::atomic<int> calls_during_or_after_close{0};
    int submit_status = QV_KERNEL_OK;
    std::string submit_reason;
};

class FakeBackend : public EncoderBackend {
public:
    FakeBackend(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}

    // The reason is copied whatever the status is, so a test can check which statuses the slot
    // passes on to the debug output.
    int submit(const SubmittedFrame&, char* err, std::size_t errlen) override {
        touch();
        copy_error_text(err, errlen, journal_.submit_reason);
        return journal_.submit_status;
    }
    // The comma operator runs touch() first and then yields the status.
    int request_keyframe() override { return touch(), QV_KERNEL_OK; }
    int set_bitrate(std::uint32_t) override { return touch(), QV_KERNEL_OK; }
    // The two names answer differently here and in resize, so a test can tell from the status
    // alone which backend sits behind the slot.
    int set_fps(std::int32_t) override { return touch(), name_ == "openh264" ? QV_KERNEL_UNSUPPORTED : QV_KERNEL_OK; }
    int resize(std::uint32_t, std::uint32_t) override {
        return touch(), name_ == "openh264" ? QV_KERNEL_UNSUPPORTED : QV_KERNEL_OK;
    }
    void close() override {
        // Raised first, so that a call still sleeping in touch() sees it on its second look.
        journal_.closing = true;
        journal_.calls.push_back(name_ + " close");
    }

private:
    // Looks at the flag on both sides of a short sleep. A close that runs during the call is
    // caught by the second look, which a single check on entry would miss.
    void touch() {
        if (journal_.closing) ++journal_.calls_during_or_after_close;
        // Give a racing close every chance to slip in mid-call.
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        if (journal_.closing) ++journal_.calls_during_or_after_close;
    }

    Journal& journal_;
    std::string name_;
};

struct OpenerScript {
    int status = QV_KERNEL_OK;
    std::string reason;
};

// Builds an opener that replays the script. The journal is held by reference and must outlive the
// opener; the name and script are copies.
EncoderOpener scripted_opener(Journal& journal, std::string name, OpenerScript script) {
    return [&journal, name, script](const EncoderConfig*, PacketCallback, void*, char* err, std::size_t errlen) {
        // Noted before the outcome is decided, so a failed attempt shows up in the journal as
        // well.
        journal.calls.push_back(name + " open");
        OpenedEncoder opened;
        opened.status = script.status;
        if (script.status == QV_KERNEL_OK) {
            opened.encoder = std::make_unique<FakeBackend>(journal, name);
        } else {
            // On failure the encoder stays null and only the status and the reason go back.
            copy_error_text(err, errlen, script.reason);
        }
        return opened;
    };
}

void no_packets(const std::uint8_t*, std::size_t, std::int32_t, std::int64_t, void*) {}

class EncoderSlotTest : public ::testing::Test {
protected:
    // Unless a script says otherwise, both openers succeed. Their position matters: the OpenH264
    // opener is first, Media Foundation second. The openers are replaced even while the slot is
    // open, so a refused second open leaves no trace in the journal only if the slot calls
    // neither.
    int open(std::optional<std::string> qv_encoder, OpenerScript openh264 = {}, OpenerScript mf = {}) {
        openers_ = {scripted_opener(journal_, "openh264", openh264), scripted_opener(journal_, "mf", mf)};
        return slot_.open(&config_, no_packets, nullptr, qv_encoder, openers_, debug_);
    }

    // The frame points into pixels_, so the next call to frame() invalidates the previous one.
    // Negative sizes are clamped to zero for the buffer but passed on unchanged in the frame.
    SubmittedFrame frame(std::int32_t width, std::int32_t height, std::int32_t stride) {
        pixels_.assign(static_cast<std::size_t>(std::max(stride, 0)) * std::max(height, 0), 0);
        return {pixels_.data(), stride, width, height, 1234, 0};
    }

    Journal journal_;
    EncoderOpeners openers_;
    std::vector<std::string> debug_lines_;
    DebugOutput debug_ = [this](std::string_view line) { debug_lines_.emplace_back(line); };
    EncoderConfig config_{.width = 64, .height = 48, .fps = 30, .kbps = 1000};
    std::vector<std::uint8_t> pixels_;
    // Declared last and so destroyed first, while the journal its backend refers to still exists.
    EncoderSlot slot_;
};

// The whole value has to match once surrounding white space is dropped and case ignored. A space
// inside the word or an extra character at its end is a different value.
TEST(EncoderSelection, QvEncoderPicksOpenH264IgnoringCase) {
    EXPECT_TRUE(wants_openh264("openh264"));
    EXPECT_TRUE(wants_openh264("OpenH264"));
    EXPECT_FALSE(wants_openh264(std::nullopt));
    EXPECT_FALSE(wants_openh264(""));
    EXPECT_FALSE(wants_openh264("mft"));
    EXPECT_FALSE(wants_openh264("open h264"));
    EXPECT_FALSE(wants_openh264("openh2640"));
    // The host's start-up check reads the value by the same rule: what it
    // lets pass without a word is what the kernel takes.
    EXPECT_TRUE(wants_openh264(" openh264\t"));
    EXPECT_TRUE(wants_openh264("OPENH264\u3000"));  // an input method's full-width space
}

TEST_F(EncoderSlotTest, OpenH264WhenAskedAndAvailable) {
    EXPECT_EQ(open("OpenH264"), QV_KERNEL_OK);
    // No "mf open" follows: the second opener is not tried once the first has succeeded.
    EXPECT_THAT(journal_.calls, ElementsAre("openh264 open"));
    EXPECT_EQ(slot_.set_fps(60), QV_KERNEL_UNSUPPORTED) << "controls dispatch to the open backend";
    EXPECT_EQ(slot_.resize(1280, 720), QV_KERNEL_UNSUPPORTED);
    EXPECT_THAT(debug_lines_, IsEmpty());
}

TEST_F(EncoderSlotTest, FailedOpenH264FallsBackToMediaFoundationQuietly) {
    EXPECT_EQ(open("openh264", {QV_KERNEL_WRONG_STATE, "找不到 OpenH264 DLL（openh264-2.4.1-win64.dll）"}),
              QV_KERNEL_OK);
    EXPECT_THAT(journal_.calls, ElementsAre("openh264 open", "mf open"));
    // The reason for the fallback goes to the debug output only, while the caller sees a plain
    // success.
    EXPECT_THAT(debug_lines_, ElementsAre("找不到 OpenH264 DLL（openh264-2.4.1-win64.dll）"));
    EXPECT_EQ(slot_.set_fps(60), QV_KERNEL_OK);
}

TEST_F(EncoderSlotTest, OtherValuesGoStraightToMediaFoundation) {
    for (const auto& value : {std::optional<std::string>{}, std::optional<std::string>{"mft"}}) {
        journal_.calls.clear();
        ASSERT_EQ(open(value), QV_KERNEL_OK);
        EXPECT_THAT(journal_.calls, ElementsAre("mf open"));
        // The slot must be emptied before the next round, since an open on a full slot is refused.
        ASSERT_EQ(slot_.close(), QV_KERNEL_OK);
    }
}

// There is nothing to fall back to after Media Foundation, so its status is returned as it is and
// the slot stays empty.
TEST_F(EncoderSlotTest, MediaFoundationFailureIsTheCallersStatus) {
    EXPECT_EQ(open(std::nullopt, {}, {QV_KERNEL_UNSUPPORTED, "本机没有可用的 H.264 编码器 MFT"}),
              QV_KERNEL_UNSUPPORTED);
    EXPECT_THAT(debug_lines_, ElementsAre("本机没有可用的 H.264 编码器 MFT"));
    EXPECT_FALSE(slot_.is_open());
}

TEST_F(EncoderSlotTest, SecondOpenIsRefusedAndKeepsTheFirst) {
    ASSERT_EQ(open(std::nullopt), QV_KERNEL_OK);
    EXPECT_EQ(open("openh264"), QV_KERNEL_WRONG_STATE);
    // The refusal comes before any opener runs, so no second encoder exists even for a moment.
    EXPECT_THAT(journal_.calls, ElementsAre("mf open"));
    EXPECT_EQ(slot_.request_keyframe(), QV_KERNEL_OK);
}

TEST_F(EncoderSlotTest, NothingOpenAnswersMinusOne) {
    EXPECT_EQ(slot_.close(), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(slot_.submit(frame(64, 48, 256), debug_), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(slot_.request_keyframe(), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(slot_.set_bitrate(1000), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(slot_.set_fps(30), QV_KERNEL_BAD_ARGUMENT);
    EXPECT_EQ(slot_.resize(0, 0), QV_KERNEL_BAD_ARGUMENT);

    ASSERT_EQ(open(std::nullopt), QV_KERNEL_OK);
    EXPECT_EQ(slot_.close(), QV_KERNEL_OK);
    EXPECT_EQ(slot_.close(), QV_KERNEL_BAD_ARGUMENT);
    // The second close was answered by the slot itself; the backend was closed once.
    EXPECT_THAT(journal_.calls, ElementsAre("mf open", "mf close"));
}

TEST_F(EncoderSlotTest, FrameOfAnotherSizeIsRefusedBeforeTheBackendReadsIt) {
    ASSERT_EQ(open(std::nullopt), QV_KERNEL_OK);
    struct Case {
        std::int32_t width, height, stride;
        int status;
    };
    // Sizes are measured against the 64x48 of the open. A row needs 64 * 4 = 256 bytes, so a
    // stride of 300 passes and 252 is one pixel short. The 64x40 frame shows why the check
    // matters: its buffer has 10240 bytes, and reading 48 rows from it would need 12288.
    const Case cases[] = {
        {64, 48, 256, QV_KERNEL_OK},           {64, 48, 300, QV_KERNEL_OK},            // padded rows are fine
        {64, 40, 256, QV_KERNEL_BAD_ARGUMENT},                                         // the desktop shrank
        {32, 48, 128, QV_KERNEL_BAD_ARGUMENT}, {80, 60, 320, QV_KERNEL_BAD_ARGUMENT},  // or grew
        {64, 48, 252, QV_KERNEL_BAD_ARGUMENT},                                         // rows shorter than the width
        {0, 48, 256, QV_KERNEL_BAD_ARGUMENT},
    };
    for (const auto& c : cases) {
        journal_.calls.clear();
        debug_lines_.clear();
        EXPECT_EQ(slot_.submit(frame(c.width, c.height, c.stride), debug_), c.status) << c.width << "x" << c.height;
        if (c.status == QV_KERNEL_OK) {
            EXPECT_THAT(debug_lines_, IsEmpty());
        } else {
            EXPECT_EQ(debug_lines_.size(), 1u) << "a refused frame is reported to the debugger output";
        }
    }
}

// WRONG_STATE is returned without a debug line although the backend gave a reason; the reason for
// another failure is passed on word for word.
TEST_F(EncoderSlotTest, SubmitReasonsReachDebugOutputExceptWrongState) {
    ASSERT_EQ(open(std::nullopt), QV_KERNEL_OK);
    journal_.submit_status = QV_KERNEL_WRONG_STATE;
    journal_.submit_reason = "编码器已失效，需要重建";
    EXPECT_EQ(slot_.submit(frame(64, 48, 256), debug_), QV_KERNEL_WRONG_STATE);
    EXPECT_THAT(debug_lines_, IsEmpty());

    journal_.submit_status = QV_KERNEL_NO_MEMORY;
    journal_.submit_reason = "OpenH264 EncodeFrame 失败";
    EXPECT_EQ(slot_.submit(frame(64, 48, 256), debug_), QV_KERNEL_NO_MEMORY);
    EXPECT_THAT(debug_lines_, ElementsAre("OpenH264 EncodeFrame 失败"));
}

// One thread keeps submitting and setting the bit rate while the test closes the slot. Every
// backend call sleeps inside touch(), which leaves a wide window for an overlap to show.
TEST_F(EncoderSlotTest, CloseNeverOverlapsACallOnAnotherThread) {
    ASSERT_EQ(open(std::nullopt), QV_KERNEL_OK);
    std::atomic<bool> stop{false};
    std::atomic<int> calls{0};
    std::atomic<int> refused_after_close{0};
    // Made before the thread starts, because frame() reassigns the buffer that the thread will be
    // using.
    const SubmittedFrame submitted = frame(64, 48, 256);
    std::thread caller([&] {
        while (!stop) {
            // No debug output is passed: debug_ appends to an unlocked vector, and this thread
            // goes on being refused after the close.
            const int a = slot_.submit(submitted, nullptr);
            const int b = slot_.set_bitrate(2000);
            // The close may land between the two calls, leaving the first accepted and the second
            // refused, so either one counts.
            if (a == QV_KERNEL_BAD_ARGUMENT || b == QV_KERNEL_BAD_ARGUMENT) ++refused_after_close;
            ++calls;
        }
    });
    // Wait on progress, not on time: a loaded machine may not schedule the caller for a while.
    const auto wait_for = [](auto&& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    // Makes sure that the close meets a caller in full swing and not one that has yet to start.
    wait_for([&] { return calls.load() >= 100; });
    EXPECT_EQ(slot_.close(), QV_KERNEL_OK);
    // The caller has to run on until it has met the empty slot, or the last expectation would
    // depend on timing.
    wait_for([&] { return refused_after_close.load() > 0; });
    stop = true;
    caller.join();
    EXPECT_EQ(journal_.calls_during_or_after_close, 0);
    EXPECT_GT(refused_after_close, 0) << "calls after the close find the slot empty";
}

// A backend that runs its packet callback inside submit, as OpenH264 does.
class CallingBackend : public EncoderBackend {
public:
    // Keeps the callback and its user pointer from the open, as submit has to call them later.
    CallingBackend(PacketCallback callback, void* user) : callback_(callback), user_(user) {}
    int submit(const SubmittedFrame&, char*, std::size_t) override {
        const std::uint8_t au[] = {0, 0, 0, 1, 0x65};
        callback_(au, sizeof au, 1, 0, user_);
        return QV_KERNEL_OK;
    }
    int request_keyframe() override { return QV_KERNEL_OK; }
    int set_bitrate(std::uint32_t) override { return QV_KERNEL_OK; }
    int set_fps(std::int32_t) override { return QV_KERNEL_OK; }
    int resize(std::uint32_t, std::uint32_t) override { return QV_KERNEL_OK; }
    void close() override {}

private:
    PacketCallback callback_;
    void* user_;
};

struct ReentrantScene {
    EncoderSlot slot;
    std::thread closer;
    std::atomic<bool> close_started{false};
    // The three statuses stay at 1 until the callback has made its calls, so a callback that never
    // ran cannot pass for success.
    int keyframe_status = 1;
    int bitrate_status = 1;
    int close_inside_status = 1;
};

// From inside the callback: start a close on another thread, give it time to
// wait for the exclusive lock, then make the control calls.
void control_during_close(const std::uint8_t*, std::size_t, std::int32_t, std::int64_t, void* user) {
    auto* scene = static_cast<ReentrantScene*>(user);
    scene->closer = std::thread([scene] {
        scene->close_started = true;
        scene->slot.close();
    });
    while (!scene->close_started) std::this_thread::yield();
    // The flag is raised before close() is entered, so it does not prove by itself that the close
    // is already waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    scene->keyframe_status = scene->slot.request_keyframe();
    scene->bitrate_status = scene->slot.set_bitrate(1500);
    // Waiting here could never end, as the submit that runs this callback cannot return before the
    // callback does. The slot has to refuse instead.
    scene->close_inside_status = scene->slot.close();
}

TEST(EncoderSlotReentry, ControlCallsFromThePacketCallbackDoNotDeadlockAgainstAWaitingClose) {
    // Leaked on purpose when the scene hangs, so that the stuck threads keep valid memory.
    auto* scene = new ReentrantScene;
    // The OpenH264 opener can be null because no encoder is asked for below, which leads straight
    // to the second one.
    const EncoderOpeners openers{nullptr, [](const EncoderConfig*, PacketCallback cb, void* u, char*, std::size_t) {
                                     return OpenedEncoder{QV_KERNEL_OK, std::make_unique<CallingBackend>(cb, u)};
                                 }};
    const EncoderConfig config{.width = 64, .height = 48};
    ASSERT_EQ(scene->slot.open(&config, control_during_close, scene, std::nullopt, openers, nullptr), QV_KERNEL_OK);
    std::vector<std::uint8_t> pixels(64 * 48 * 4);
    std::promise<int> submitted;
    auto result = submitted.get_future();
    std::thread submitter([&, scene] {
        submitted.set_value(scene->slot.submit({pixels.data(), 256, 64, 48, 0, 0}, nullptr));
    });
    // A bounded wait turns a deadlock into a failed test; calling get() directly would hang the
    // whole run.
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        submitter.detach();
        FAIL() << "a control call from inside the packet callback deadlocked against the waiting close";
    }
    submitter.join();
    // The callback assigns this thread during the submit, so it can be joined only once the
    // submitter is done.
    scene->closer.join();
    EXPECT_EQ(result.get(), QV_KERNEL_OK);
    EXPECT_EQ(scene->keyframe_status, QV_KERNEL_OK);
    EXPECT_EQ(scene->bitrate_status, QV_KERNEL_OK);
    EXPECT_EQ(scene->close_inside_status, QV_KERNEL_WRONG_STATE) << "a callback must not close its own encoder";
    EXPECT_FALSE(scene->slot.is_open()) << "the waiting close went through after the submit";
    // Reached only after both threads have been joined, so nobody uses the scene any more.
    delete scene;
}

}  // namespace
}  // namespace qv::kernel
