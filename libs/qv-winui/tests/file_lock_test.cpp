#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "qv/testing/temp_folder.hpp"
#include "qv/winui/file_lock.hpp"

namespace {

using namespace std::chrono_literals;
using qv::winui::lock_file;

TEST(FileLock, SecondOpenWaitsForTheFirstAndGivesUpAfterItsPatience) {
    qv::testing::TempFolder dir;
    const auto path = dir.path / "settings.ini.lock";
    {
        auto first = lock_file(path, 0ms);
        ASSERT_TRUE(first) << first.error().display();
        const auto refused = lock_file(path, 50ms);
        ASSERT_FALSE(refused);
        EXPECT_NE(refused.error().display().find("另一个程序占用它已超过 50 毫秒"), std::string::npos)
            << refused.error().display();
    }
    // Released with its owner: the next one gets it at once.
    EXPECT_TRUE(lock_file(path, 0ms));

    // A waiter gets the lock the moment its holder lets go, not before.
    auto held = std::make_optional(lock_file(path, 0ms));
    ASSERT_TRUE(*held);
    std::atomic<bool> released{false};
    std::thread waiter([&] {
        const auto taken = lock_file(path, 10s);
        EXPECT_TRUE(taken);
        EXPECT_TRUE(released.load());
    });
    std::this_thread::sleep_for(100ms);
    released = true;
    held.reset();
    waiter.join();
}

TEST(FileLock, MissingFolderIsAnError) {
    qv::testing::TempFolder dir;
    const auto taken = lock_file(dir.path / "missing" / "x.lock", 0ms);
    ASSERT_FALSE(taken);
    EXPECT_NE(taken.error().display().find("打开锁文件"), std::string::npos) << taken.error().display();
}

}  // namespace
