#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qv/winui/clipboard_blocks.hpp"

namespace {

using namespace qv::winui;
using qv::Bytes;

std::string no_narrow(std::string_view) {
    ADD_FAILURE() << "a wide block was read as narrow";
    return {};
}

Bytes units(std::initializer_list<char16_t> list) {
    Bytes out;
    for (const char16_t unit : list) qv::put_u16_le(out, unit);
    return out;
}

TEST(TextBlock, CarriesUtf16WithOneZeroUnitAndReadsBack) {
    EXPECT_EQ(text_block(""), units({0}));
    EXPECT_EQ(text_block("a中"), units({u'a', u'中', 0}));
    EXPECT_EQ(text_block("😀"), units({0xD83D, 0xDE00, 0}));
    for (const std::string text : {"", "plain", "中文 😀 𝄞 end", "line\r\nbreak"}) {
        EXPECT_EQ(text_from_block(text_block(text)), text);
    }
}

TEST(TextBlock, ReadingStopsAtTheFirstZeroOrTheBlockEnd) {
    EXPECT_EQ(text_from_block(units({u'a', 0, u'b', 0})), "a");
    // No terminator: the units of the block and nothing beyond it. The vector
    // is exactly this size, so a read past it shows under AddressSanitizer.
    const Bytes unterminated = units({u'o', u'k'});
    EXPECT_EQ(text_from_block(unterminated), "ok");
    Bytes odd = units({u'x'});
    odd.push_back(0x41);  // half a unit is not a unit
    EXPECT_EQ(text_from_block(odd), "x");
    EXPECT_EQ(text_from_block({}), "");
    EXPECT_EQ(text_from_block(units({0xD800, u'z', 0})), "\xEF\xBF\xBDz");  // lone surrogate replaced
}

TEST(FileDropBlock, OnePathOfEightCharactersIsFortyBytes) {
    const std::vector<std::string> paths{"C:\\a.txt"};
    const Bytes block = file_drop_block(paths);
    ASSERT_EQ(block.size(), 40u);
    const Bytes header{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 20), header);
    Bytes tail = units({u'C', u':', u'\\', u'a', u'.', u't', u'x', u't', 0, 0});
    EXPECT_EQ(Bytes(block.begin() + 20, block.end()), tail);
}

TEST(FileDropBlock, PathsRoundTripInOrderWithSurrogatePairs) {
    const std::vector<std::string> paths{"C:\\测试\\报告 😀.txt", "D:\\x", "\\\\server\\share\\𝄞 dir"};
    EXPECT_EQ(paths_from_file_drop(file_drop_block(paths), no_narrow), paths);
    const Bytes pair = file_drop_block(std::vector<std::string>{"😀"});
    EXPECT_EQ(Bytes(pair.begin() + 20, pair.end()), units({0xD83D, 0xDE00, 0, 0}));
}

TEST(FileDropBlock, ReadingStaysInsideTheBlock) {
    const std::vector<std::string> paths{"C:\\one", "C:\\two"};
    const Bytes whole = file_drop_block(paths);
    struct Case {
        const char* what;
        Bytes block;
        std::vector<std::string> paths;
    };
    Bytes far_offset = whole;
    far_offset[0] = 200;
    Bytes cut_in_second = whole;
    cut_in_second.resize(20 + 7 * 2 + 4 * 2);  // "C:\one" + 0, then "C:\t"
    Bytes no_list_end = whole;
    no_list_end.resize(whole.size() - 2);
    const Case cases[] = {
        {"whole", whole, paths},
        {"shorter than the header", Bytes(whole.begin(), whole.begin() + 19), {}},
        {"path offset beyond the block", far_offset, {}},
        {"cut inside the second path", cut_in_second, {"C:\\one", "C:\\t"}},
        {"no final zero unit", no_list_end, paths},
        {"header only", Bytes(whole.begin(), whole.begin() + 20), {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(paths_from_file_drop(c.block, no_narrow), c.paths) << c.what;
    }
}

TEST(FileDropBlock, NarrowBlocksGoThroughTheCodePageDecoder) {
    Bytes block{20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    for (const char c : std::string_view("C:\\a\0D:\\b\0\0", 11)) block.push_back(static_cast<std::uint8_t>(c));
    std::vector<std::string> seen;
    const auto decoder = [&](std::string_view narrow) {
        seen.emplace_back(narrow);
        return "<" + std::string(narrow) + ">";
    };
    EXPECT_EQ(paths_from_file_drop(block, decoder), (std::vector<std::string>{"<C:\\a>", "<D:\\b>"}));
    EXPECT_EQ(seen.size(), 2u);
    block.resize(block.size() - 4);  // "D:" without its end
    EXPECT_EQ(paths_from_file_drop(block, decoder), (std::vector<std::string>{"<C:\\a>", "<D:>"}));
}

}  // namespace
