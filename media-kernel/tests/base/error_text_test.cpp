/*
 * Pins how error text reaches a caller's fixed buffer: cut by bytes to fit, ended with NUL, and
 * never written past the given length. ReasonBuffer is then checked as a destination for the same
 * copy.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/error_text.hpp"

namespace qv::kernel {
namespace {

TEST(ErrorText, CopiesWholeTextWithNul) {
    char buffer[512];
    std::memset(buffer, 'x', sizeof buffer);
    copy_error_text(buffer, sizeof buffer, "out 为空");
    EXPECT_STREQ(buffer, "out 为空");
}

TEST(ErrorText, TruncatesByByteAndAlwaysTerminates) {
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    copy_error_text(buffer, 4, "out 为空");
    EXPECT_STREQ(buffer, "out");
    EXPECT_EQ(buffer[4], 'x') << "nothing may be written past errlen";

    // "为" is three bytes: a cut through it keeps the bytes before the cut.
    copy_error_text(buffer, 6, "out 为空");
    // Length 6 leaves five bytes of text: "out " and the first byte of the character, so readers
    // must cope with broken UTF-8 at the end.
    EXPECT_EQ(std::string(buffer), std::string("out \xE4"));
}

TEST(ErrorText, NullBufferOrZeroLengthWritesNothing) {
    copy_error_text(nullptr, 16, "ignored");
    char buffer[4] = {'a', 'b', 'c', 'd'};
    copy_error_text(buffer, 0, "ignored");
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    // Length 1 has room for the NUL alone.
    copy_error_text(buffer, 1, "ignored");
    EXPECT_EQ(buffer[0], '\0');
    EXPECT_EQ(buffer[1], 'b');
}

TEST(ErrorText, ReasonBufferReadsUpToNul) {
    ReasonBuffer reason;
    EXPECT_EQ(reason.text(), "");
    copy_error_text(reason.data(), reason.size(), std::string(400, 'a'));
    // 400 characters come back as 255, the last byte going to the NUL.
    EXPECT_EQ(reason.text().size(), 255u);
    reason.clear();
    EXPECT_EQ(reason.text(), "");
}

}  // namespace
}  // namespace qv::kernel
