// The process-wide server identity cell, in a process of its own: nothing is
// installed before the first server configuration is built.
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qv/core/log.hpp"
#include "qv/net/quic_config.hpp"

namespace qv::net {
namespace {

TEST(ServerIdentityCell, TemporaryIdentityIsMadeOnceAndInstallComesTooLate) {
    std::mutex mutex;
    std::vector<std::string> warnings;
    log::install(
        [&](log::Level level, std::string_view target, std::string_view message) {
            std::lock_guard lock(mutex);
            // Keeps only warnings from this one target, so unrelated log output cannot upset the
            // exact comparison at the end.
            if (level == log::Level::Warn && target == "qv_net::quic") warnings.emplace_back(message);
        },
        [](log::Level, std::string_view) { return true; });

    auto first = quic_server_config();
    ASSERT_TRUE(first) << first.error().display();
    // Read after the first configuration is built, so this is the identity that build left in the
    // cell; the second build must leave it unchanged.
    Identity temporary = server_identity();
    auto second = quic_server_config();
    ASSERT_TRUE(second);
    EXPECT_EQ(server_identity(), temporary);

    auto other = generate_identity();
    ASSERT_TRUE(other);
    // Were the two equal, the check after the install could not tell a kept identity from a
    // replaced one.
    ASSERT_NE(*other, temporary);
    install_server_identity(*other);
    EXPECT_EQ(server_identity(), temporary);

    std::lock_guard lock(mutex);
    // Exactly one entry: neither the second build nor the late install may warn again on this
    // target.
    EXPECT_EQ(warnings, std::vector<std::string>{"未安装被控端身份，临时生成一份（指纹每次启动都会变）"});
    log::install({}, {});
}

TEST(PeerCertCheckText, NamesBothCells) {
    Fingerprint pin{};
    // Distinct bytes 0x00 to 0x1f expose any swap in byte order or grouping: the text has a dash
    // after every eighth byte.
    for (std::size_t i = 0; i < pin.size(); ++i) pin[i] = static_cast<std::uint8_t>(i);
    Fingerprint other{};
    other.fill(0xab);
    auto seen = std::make_shared<FingerprintCell>();
    PeerCertCheck check{pin, seen};
    EXPECT_EQ(check.debug_text(),
              "PeerCertCheck { expected: Some(0001020304050607-08090a0b0c0d0e0f-1011121314151617-18191a1b1c1d1e1f), "
              "seen: None }");
    // The check shares this cell, so a fingerprint stored after its construction shows in the next
    // text.
    seen->store(other);
    EXPECT_EQ(check.debug_text(),
              "PeerCertCheck { expected: Some(0001020304050607-08090a0b0c0d0e0f-1011121314151617-18191a1b1c1d1e1f), "
              "seen: Some(abababababababab-abababababababab-abababababababab-abababababababab) }");
    // A null cell prints the same as an empty one.
    EXPECT_EQ((PeerCertCheck{std::nullopt, nullptr}.debug_text()), "PeerCertCheck { expected: None, seen: None }");
    // Begin and end come from separate calls, so both must refer to the same storage; the
    // comparison also fixes the order.
    EXPECT_EQ(std::vector<std::uint16_t>(PeerCertCheck::supported_schemes().begin(),
                                         PeerCertCheck::supported_schemes().end()),
              (std::vector<std::uint16_t>{0x0403, 0x0503, 0x0807, 0x0804, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601}));
}

}  // namespace
}  // namespace qv::net
