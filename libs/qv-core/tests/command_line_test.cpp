#include "qv/core/command_line.hpp"

#include <gtest/gtest.h>

#include "qv/core/utf.hpp"

namespace qv::cli {
namespace {

// The edges of the number readers both programs use: digits only, an
// optional "+", nothing beyond the limit however many digits it takes.
TEST(CommandLine, NumbersAndPortsReadWithinTheirLimits) {
    const struct {
        std::string_view text;
        std::uint64_t limit;
        std::optional<std::uint64_t> read;
    } numbers[] = {
        {"0", 10, 0},
        {"+7", 10, 7},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"4294967295", 4294967295u, 4294967295u},
        {"4294967296", 4294967295u, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"99999999999999999999999", UINT64_MAX, std::nullopt},
        {"", 10, std::nullopt},
        {"+", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1e3", 10000, std::nullopt},
        // A limit below a digit: the digit alone is past it.
        {"7", 5, std::nullopt},
        {"9", 0, std::nullopt},
        {"5", 5, 5},
        {"0", 0, 0},
    };
    for (const auto& row : numbers) EXPECT_EQ(read_unsigned(row.text, row.limit), row.read) << row.text;
    for (const char* number : {"0", "+7", "99999999999999999999999"}) EXPECT_TRUE(is_whole_number(number)) << number;
    for (const char* other : {"", "+", "-1", " 1", "1e3", "1.5", "\xef\xbc\x91"}) EXPECT_FALSE(is_whole_number(other)) << other;
    EXPECT_EQ(read_port("1"), 1);
    EXPECT_EQ(read_port("65535"), 65535);
    for (const char* bad : {"0", "+0", "65536", "-1", "99999999999", ""}) EXPECT_FALSE(read_port(bad)) << bad;
}

TEST(CommandLine, OffWordsAndCutEchoes) {
    for (const char* off : {"0", "false", "FALSE", "no", "Off", " off\t"}) EXPECT_TRUE(is_off_word(off)) << off;
    for (const char* on : {"", "1", "yes", "on", "00", "nope"}) EXPECT_FALSE(is_off_word(on)) << on;
    EXPECT_EQ(shown_value("abc"), "abc");
    const std::string shown = shown_value(std::string(20000, 'x'));
    EXPECT_EQ(shown, std::string(80, 'x') + std::string(cut_mark));
}

}  // namespace
}  // namespace qv::cli
