#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "capture/frame_change.hpp"
#include "capture/monitor_choice.hpp"
#include "capture/pacing.hpp"

namespace qv::kernel {
namespace {

TEST(PictureComparison, FindsDifferencesInAndBetweenSampledWords) {
    std::vector<std::uint8_t> a(1000, 7);
    std::vector<std::uint8_t> b = a;
    EXPECT_TRUE(pictures_identical(a.data(), b.data(), a.size()));
    b[128] = 8;  // in a sampled word
    EXPECT_FALSE(pictures_identical(a.data(), b.data(), a.size()));
    b[128] = 7;
    b[5] = 8;  // between samples: only the full comparison sees it
    EXPECT_FALSE(pictures_identical(a.data(), b.data(), a.size()));
    b[5] = 7;
    b[999] = 8;  // in the tail, past the last whole sampled word
    EXPECT_FALSE(pictures_identical(a.data(), b.data(), a.size()));
    EXPECT_TRUE(pictures_identical(a.data(), b.data(), 0));
}

TEST(GdiChangedFlag, StillScreenChangeAndResend) {
    std::vector<std::uint8_t> screen(64 * 48 * 4, 0x20);
    PreviousPicture previous;
    previous.prepare(screen.size());

    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 1) << "first tick";
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 0) << "still screen";
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 0);
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), true), 1) << "re-send request";
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 0);
    screen[4000] = 0x21;
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 1) << "a changed pixel";
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 0);

    previous.prepare(screen.size());
    EXPECT_EQ(gdi_tick_changed(previous, screen.data(), false), 0) << "same size keeps the picture";
    std::vector<std::uint8_t> larger(80 * 60 * 4, 0x20);
    previous.prepare(larger.size());
    EXPECT_EQ(gdi_tick_changed(previous, larger.data(), false), 1) << "a new desktop size";
    previous.forget();
    EXPECT_EQ(gdi_tick_changed(previous, larger.data(), false), 1) << "after a stop";
}

TEST(GdiPacing, FixedRateWithoutCatchUpOnAFakeClock) {
    EXPECT_EQ(frame_interval_us(35), 28571);
    EXPECT_EQ(frame_interval_us(0), 33333);
    EXPECT_EQ(frame_interval_us(-5), 33333);

    TickPacer pacer(35, 1000);
    EXPECT_EQ(pacer.delay_before_next_tick(1000), 28571);
    EXPECT_EQ(pacer.delay_before_next_tick(40000), 18142) << "a slow tick shortens the wait";
    // 50 ms late: no burst of catch-up ticks, the next comes an interval later.
    EXPECT_EQ(pacer.delay_before_next_tick(136713), 0);
    EXPECT_EQ(pacer.delay_before_next_tick(136713), 28571);
}

TEST(WgcThrottle, DropsFramesCloserThanEightyPercentOfTheInterval) {
    EXPECT_FALSE(wgc_frame_too_early(0, 5, 35)) << "nothing delivered yet";
    EXPECT_TRUE(wgc_frame_too_early(1000000, 1000000 + 22855, 35));
    EXPECT_FALSE(wgc_frame_too_early(1000000, 1000000 + 22856, 35));
    EXPECT_TRUE(wgc_frame_too_early(1000000, 1000000 + 26665, 0)) << "fps 0 counts as 30";
    EXPECT_FALSE(wgc_frame_too_early(1000000, 1000000 + 26666, 0));
}

TEST(MonitorChoice, ConfiguredMonitorElsePrimaryAndOnlyAWholeDesktop) {
    const ScreenRect single{0, 0, 1920, 1080};
    const ScreenRect left{-1280, 0, 0, 1024};
    const ScreenRect both{-1280, 0, 1920, 1080};
    const std::vector<ScreenRect> one{single};
    const std::vector<ScreenRect> two{left, single};
    const std::vector<ScreenRect> none;
    const struct {
        const char* name;
        const std::vector<ScreenRect>& monitors;
        std::int32_t index;
        std::optional<std::size_t> primary;
        ScreenRect desktop;
        std::optional<std::size_t> chosen;
        std::optional<std::size_t> captured;
    } cases[] = {
        {"one monitor", one, 0, 0, single, 0, 0},
        {"an index beyond the last takes the primary", one, 5, 0, single, 0, 0},
        {"a negative index takes the primary", one, -1, 0, single, 0, 0},
        {"the primary second in the enumeration", two, 7, 1, both, 1, std::nullopt},
        {"two side by side: the second is not the whole desktop", two, 1, 1, both, 1, std::nullopt},
        {"two side by side: the first is not either", two, 0, 1, both, 0, std::nullopt},
        {"no monitor found", none, 0, std::nullopt, single, std::nullopt, std::nullopt},
        {"a primary outside the list is not read", one, 3, 4, single, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(chosen_monitor(c.monitors.size(), c.index, c.primary), c.chosen) << c.name;
        EXPECT_EQ(whole_desktop_monitor(c.monitors, c.index, c.primary, c.desktop), c.captured) << c.name;
    }
}

}  // namespace
}  // namespace qv::kernel
