// The decoder slot: what its entries answer with and without a decoder, and
// a close racing decodes and statistics reads (the viewer's window thread
// reads them for its repaint trace) never frees the decoder under them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "decode/decoder_slot.hpp"

namespace qv::kernel {
namespace {

class CountingDecoder final : public KernelDecoder {
public:
    explicit CountingDecoder(std::atomic<int>& shut_downs) : shut_downs_(shut_downs) {}

    int decode(const std::uint8_t* data, std::size_t length, bool, std::uint64_t) override {
        if (dead) return QV_KERNEL_CREATE_FAILED;
        std::lock_guard lock(mutex_);
        last_.assign(data, data + length);  // touches the decoder's own memory
        ++counters_[0];
        return QV_KERNEL_OK;
    }
    void stats(std::uint64_t out[4]) override {
        std::lock_guard lock(mutex_);
        for (int i = 0; i < 4; ++i) out[i] = counters_[i];
    }
    void shut_down() override { ++shut_downs_; }

    bool dead = false;

private:
    std::atomic<int>& shut_downs_;
    std::mutex mutex_;
    std::vector<std::uint8_t> last_;
    std::uint64_t counters_[4] = {};
};

TEST(DecoderSlot, AnswersWithAndWithoutADecoder) {
    DecoderSlot slot;
    std::atomic<int> shut_downs{0};
    const std::uint8_t unit[] = {0, 0, 0, 1, 0x65};
    std::uint64_t stats[4] = {9, 9, 9, 9};
    EXPECT_EQ(slot.decode(unit, sizeof unit, true, 0), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(slot.stats(stats), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(stats[0], 9u);
    EXPECT_EQ(slot.close(), QV_KERNEL_OK);
    EXPECT_EQ(slot.open([](std::unique_ptr<KernelDecoder>&) { return QV_KERNEL_UNSUPPORTED; }), QV_KERNEL_UNSUPPORTED);
    EXPECT_FALSE(slot.is_open());

    CountingDecoder* decoder = nullptr;
    ASSERT_EQ(slot.open([&](std::unique_ptr<KernelDecoder>& made) {
        auto d = std::make_unique<CountingDecoder>(shut_downs);
        decoder = d.get();
        made = std::move(d);
        return QV_KERNEL_OK;
    }),
              QV_KERNEL_OK);
    EXPECT_EQ(slot.open([](std::unique_ptr<KernelDecoder>&) { return QV_KERNEL_OK; }), QV_KERNEL_WRONG_STATE);
    EXPECT_EQ(slot.decode(unit, sizeof unit, true, 0), QV_KERNEL_OK);
    ASSERT_EQ(slot.stats(stats), QV_KERNEL_OK);
    EXPECT_EQ(stats[0], 1u);
    decoder->dead = true;
    EXPECT_EQ(slot.decode(unit, sizeof unit, true, 0), QV_KERNEL_CREATE_FAILED);
    EXPECT_EQ(slot.close(), QV_KERNEL_OK);
    EXPECT_EQ(slot.close(), QV_KERNEL_OK);
    EXPECT_EQ(shut_downs, 1);
    EXPECT_EQ(slot.stats(stats), QV_KERNEL_WRONG_STATE);
}

// Decodes and statistics reads on two threads while the slot is closed and
// opened again and again: under the sanitizers any read of a freed decoder fails.
TEST(DecoderSlot, CloseRacingDecodeAndStatisticsIsSafe) {
    DecoderSlot slot;
    std::atomic<int> shut_downs{0};
    auto open = [&] {
        return slot.open([&](std::unique_ptr<KernelDecoder>& made) {
            made = std::make_unique<CountingDecoder>(shut_downs);
            return QV_KERNEL_OK;
        });
    };
    ASSERT_EQ(open(), QV_KERNEL_OK);
    // Each thread counts its own answers, so a round waits for both.
    std::atomic<long> decodes{0};
    std::atomic<long> reads{0};
    std::jthread decoding([&](std::stop_token stop) {
        const std::vector<std::uint8_t> unit(256, 0x41);
        while (!stop.stop_requested()) {
            const int status = slot.decode(unit.data(), unit.size(), false, 0);
            if (status == QV_KERNEL_OK || status == QV_KERNEL_WRONG_STATE) ++decodes;
        }
    });
    std::jthread reading([&](std::stop_token stop) {
        std::uint64_t stats[4];
        while (!stop.stop_requested()) {
            const int status = slot.stats(stats);
            if (status == QV_KERNEL_OK || status == QV_KERNEL_WRONG_STATE) ++reads;
        }
    });
    // Both threads have called in since the last open; a thread that stopped
    // answering ends the test instead of holding it.
    auto both_called_in = [&] {
        const long decodes_before = decodes;
        const long reads_before = reads;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (decodes == decodes_before || reads == reads_before) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::yield();
        }
        return true;
    };
    constexpr int rounds = 100;
    for (int i = 0; i < rounds; ++i) {
        ASSERT_TRUE(both_called_in()) << "round " << i << ": decodes " << decodes << ", reads " << reads;
        ASSERT_EQ(slot.close(), QV_KERNEL_OK);
        ASSERT_EQ(open(), QV_KERNEL_OK);
    }
    EXPECT_EQ(shut_downs, rounds);
}

}  // namespace
}  // namespace qv::kernel
