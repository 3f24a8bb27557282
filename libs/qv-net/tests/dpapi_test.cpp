/*
 * Checks that bytes sealed for the current user open again unchanged and that other bytes are
 * refused. Windows has real sealing; elsewhere the bytes pass through as they are and opening
 * fails.
 */
#include <gtest/gtest.h>

#include "identity/dpapi.hpp"

namespace {

using qv::Bytes;

#ifdef _WIN32
TEST(DataProtection, SealedBytesOpenOnlyForTheirOwner) {
    const Bytes secret = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0xde, 0xad, 0xbe, 0xef};
    const auto sealed = qv::net::protect_for_user(secret);
    ASSERT_TRUE(sealed) << sealed.error().display();
    EXPECT_NE(*sealed, secret);
    EXPECT_GT(sealed->size(), secret.size());
    const auto opened = qv::net::unprotect_for_user(*sealed);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(*opened, secret);

    // Damaged or foreign bytes are refused with the system's reason. The
    // blob ends with its integrity check.
    Bytes damaged = *sealed;
    // A single flipped bit is enough for the refusal.
    damaged.back() ^= 0x40;
    const auto refused = qv::net::unprotect_for_user(damaged);
    ASSERT_FALSE(refused);
    EXPECT_FALSE(refused.error().message().empty());
    // Bytes that were never sealed are refused too.
    EXPECT_FALSE(qv::net::unprotect_for_user(secret));
}
#else
TEST(DataProtection, WithoutSealingBytesStayAsTheyAreAndNothingIsSealed) {
    const Bytes secret = {0x30, 0x81, 0x87, 0x02, 0x01, 0x00};
    EXPECT_EQ(qv::net::protect_for_user(secret).value(), secret);
    // Off Windows, what protect_for_user returned must not be handed to unprotect_for_user.
    EXPECT_FALSE(qv::net::unprotect_for_user(secret));
}
#endif

}  // namespace
