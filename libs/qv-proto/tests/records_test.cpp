#include <gtest/gtest.h>

#include "qv/core/memory_stream.hpp"
#include "qv/proto/clip_text.hpp"
#include "qv/proto/file_offer.hpp"
#include "qv/proto/receipt.hpp"
#include "qv/testing/run_task.hpp"

namespace {

using qv::Bytes;
using namespace qv::proto;
using qv::testing::run_task;

Bytes offer_bytes(std::string_view name, std::uint64_t size, std::uint16_t declared_len) {
    Bytes out;
    out.reserve(name.size() + 10);
    qv::put_u16_le(out, declared_len);
    out.insert(out.end(), name.begin(), name.end());
    qv::put_u64_le(out, size);
    return out;
}

Bytes offer_bytes(std::string_view name, std::uint64_t size) {
    return offer_bytes(name, size, static_cast<std::uint16_t>(name.size()));
}

// ---- file offer -------------------------------------------------------

TEST(FileOffer, EveryPrefixOfAValidOfferNeedsMoreAndTheWholeParses) {
    const std::string long_name(255, 'n');
    const std::string chinese_name = "报告（最终版）.docx";
    for (const auto& [name, size] : std::vector<std::pair<std::string, std::uint64_t>>{
             {"a.b", 524'288'000}, {long_name, 0}, {chinese_name, 123456}, {"x", 1}}) {
        Bytes record = offer_bytes(name, size);
        for (std::size_t cut = 0; cut < record.size(); ++cut) {
            ASSERT_EQ(parse_file_offer(std::span(record).first(cut)), FileOfferParse(NeedMore{}))
                << name << " cut at " << cut;
        }
        const FileOffer expected{name, size, name.size() + 10};
        EXPECT_EQ(parse_file_offer(record), FileOfferParse(expected));
        // The content that follows the record stays for the caller.
        record.insert(record.end(), {0xDE, 0xAD});
        EXPECT_EQ(parse_file_offer(record), FileOfferParse(expected));
    }
}

TEST(FileOffer, SpecimenBytes) {
    const Bytes largest{0x03, 0x00, 'a', '.', 'b', 0x00, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(parse_file_offer(largest), FileOfferParse(FileOffer{"a.b", 524'288'000, 13}));
    const Bytes one_more{0x03, 0x00, 'a', '.', 'b', 0x01, 0x00, 0x40, 0x1F, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(parse_file_offer(one_more), FileOfferParse(FileOfferError::TooLarge));
    EXPECT_EQ(encode_file_offer("a.b", 524'288'000).value(), largest);
}

TEST(FileOffer, NameLengthIsRefusedAsSoonAsItsTwoBytesArrive) {
    EXPECT_EQ(parse_file_offer(Bytes{0x00}), FileOfferParse(NeedMore{}));
    for (const Bytes& start : {Bytes{0x00, 0x00}, Bytes{0x00, 0x01}, Bytes{0xFF, 0xFF}, Bytes{0x00, 0x01, 'a'}}) {
        EXPECT_EQ(parse_file_offer(start), FileOfferParse(FileOfferError::NameLength));
    }
}

TEST(FileOffer, ErrorsOfCompleteRecordsAreDecidedOnlyOnceWhole) {
    struct Case {
        const char* what;
        Bytes record;
        FileOfferError error;
    };
    const Case cases[] = {
        {"name not UTF-8",
         offer_bytes("a\xFF"
                     "b",
                     10),
         FileOfferError::NameNotUtf8},
        {"truncated UTF-8", offer_bytes("\xE4\xB8", 10), FileOfferError::NameNotUtf8},
        {"11 bytes of Latin-1", offer_bytes("r\xE9sum\xE9s.txt", 10), FileOfferError::NameNotUtf8},
        {"size above 500 MiB", offer_bytes("big.iso", 524'288'001), FileOfferError::TooLarge},
        {"size of u64 max", offer_bytes("big.iso", UINT64_MAX), FileOfferError::TooLarge},
    };
    for (const auto& c : cases) {
        for (std::size_t cut = 2; cut < c.record.size(); ++cut) {
            ASSERT_EQ(parse_file_offer(std::span(c.record).first(cut)), FileOfferParse(NeedMore{})) << c.what;
        }
        EXPECT_EQ(parse_file_offer(c.record), FileOfferParse(c.error)) << c.what;
    }
}

TEST(FileOffer, WriterChecksTheReadersBounds) {
    EXPECT_EQ(encode_file_offer("", 1).error(), FileOfferError::NameLength);
    EXPECT_EQ(encode_file_offer(std::string(256, 'a'), 1).error(), FileOfferError::NameLength);
    EXPECT_EQ(encode_file_offer("a\xFF", 1).error(), FileOfferError::NameNotUtf8);
    EXPECT_EQ(encode_file_offer("a", 524'288'001).error(), FileOfferError::TooLarge);
    const std::string name(255, 'z');
    EXPECT_EQ(parse_file_offer(encode_file_offer(name, 7).value()), FileOfferParse(FileOffer{name, 7, 265}));
}

TEST(FileOffer, ErrorTexts) {
    EXPECT_EQ(display(FileOfferError::NameLength), "文件名超长（>255 字节）或为空");
    EXPECT_EQ(display(FileOfferError::NameNotUtf8), "文件名不是有效的 UTF-8 文本");
    EXPECT_EQ(display(FileOfferError::TooLarge), "文件过大（>524288000 字节）");
}

// ---- receipts ---------------------------------------------------------

TEST(Receipt, Encoding) {
    EXPECT_EQ(encode_receipt(1, ""), (Bytes{0x01, 0x00, 0x00}));
    EXPECT_EQ(encode_receipt(0, "x"), (Bytes{0x00, 0x01, 0x00, 0x78}));
    const Bytes longest = encode_receipt(0, std::string(70000, 't'));
    ASSERT_EQ(longest.size(), 3u + 65535u);
    EXPECT_EQ(longest[1], 0xFF);
    EXPECT_EQ(longest[2], 0xFF);
}

struct ReceiptRun {
    std::optional<Receipt> reply;
    Bytes left;
};

// Sends `writes` as separate writes, finishes, and reads one reply.
ReceiptRun reply_after(std::vector<Bytes> writes, std::size_t max_read_chunk = 0, Bytes buffer = {}) {
    auto pipe = qv::memory_pipe({.max_read_chunk = max_read_chunk});
    return run_task([&]() -> asio::awaitable<ReceiptRun> {
        for (const auto& w : writes) EXPECT_TRUE(co_await pipe.first->write_all(w));
        EXPECT_TRUE(co_await pipe.first->finish());
        auto reply = co_await read_reply(*pipe.second, buffer);
        co_return ReceiptRun{std::move(reply), buffer};
    }());
}

TEST(ReadReply, MaximalReceiptIsReadWhateverSplitTheStreamMakes) {
    const std::string text(65535, 'w');
    const Bytes receipt = encode_receipt(0, text);
    ASSERT_EQ(receipt.size(), 65538u);
    const Bytes head(receipt.begin(), receipt.end() - 1);
    const Bytes tail(receipt.end() - 1, receipt.end());
    // 65,537 bytes buffered between two reads: the last byte still arrives.
    for (std::size_t chunk : {0u, 1u, 4096u, 65537u}) {
        auto got = reply_after({head, tail}, chunk);
        ASSERT_TRUE(got.reply) << chunk;
        EXPECT_EQ(*got.reply, (Receipt{false, text}));
        EXPECT_TRUE(got.left.empty());
    }
    // The same when the caller's buffer already holds those 65,537 bytes.
    auto got = reply_after({tail}, 0, head);
    ASSERT_TRUE(got.reply);
    EXPECT_EQ(got.reply->text.size(), 65535u);
}

TEST(ReadReply, KeepsWhatFollowsTheReceiptForTheNextCall) {
    Bytes both = encode_receipt(1, "");
    const Bytes second = encode_receipt(0, "对端保存失败");
    both.insert(both.end(), second.begin(), second.end());

    auto first = reply_after({}, 0, both);
    EXPECT_EQ(first.reply, (Receipt{true, ""}));
    EXPECT_EQ(first.left, second);
    auto next = reply_after({}, 0, first.left);
    EXPECT_EQ(next.reply, (Receipt{false, "对端保存失败"}));
    EXPECT_TRUE(next.left.empty());
}

TEST(ReadReply, ReadsAtMost4096BytesAtATime) {
    Bytes data = encode_receipt(1, "");
    data.resize(data.size() + 10000, 0x42);
    auto got = reply_after({data});
    EXPECT_EQ(got.reply, (Receipt{true, ""}));
    EXPECT_EQ(got.left.size(), 4096u - 3u);
}

TEST(ReadReply, AnyNonZeroStatusIsSuccessAndBadUtf8IsReplaced) {
    const Bytes weird{7, 3, 0, 'a', 0xFF, 'b'};
    EXPECT_EQ(reply_after({weird}, 1).reply, (Receipt{true,
                                                      "a\xEF\xBF\xBD"
                                                      "b"}));
}

TEST(ReadReply, StreamThatEndsFirstGivesNothing) {
    EXPECT_FALSE(reply_after({}).reply);
    EXPECT_FALSE(reply_after({Bytes{1, 5, 0, 'a', 'b'}}).reply);
    EXPECT_FALSE(reply_after({Bytes{1}}, 1).reply);
    // A peer that goes away without finishing is a failure, reported the same way.
    auto pipe = qv::memory_pipe();
    Bytes buffer;
    const Bytes partial{0, 2, 0};
    auto reply = run_task([&]() -> asio::awaitable<std::optional<Receipt>> {
        co_await pipe.first->write_all(partial);
        pipe.first.reset();
        co_return co_await read_reply(*pipe.second, buffer);
    }());
    EXPECT_FALSE(reply);
}

TEST(ReadStreamBlock, FillsToTheWantedLengthInReadsOfAtMost64KiB) {
    auto pipe = qv::memory_pipe({.max_read_chunk = 3});
    Bytes buffer;
    const bool got = run_task([&]() -> asio::awaitable<bool> {
        co_await pipe.first->write_all(Bytes(20, 1));
        co_return co_await read_stream_block(*pipe.second, buffer, 10);
    }());
    EXPECT_TRUE(got);
    EXPECT_EQ(buffer.size(), 12u);

    auto big = qv::memory_pipe();
    Bytes big_buffer;
    run_task([&]() -> asio::awaitable<bool> {
        co_await big.first->write_all(Bytes(200000, 2));
        co_return co_await read_stream_block(*big.second, big_buffer, 1);
    }());
    EXPECT_EQ(big_buffer.size(), 65536u);
}

TEST(ReadStreamBlock, APeerSendingByteByByteCostsWhatItSends) {
    // A read that brings one byte must not grow the caller's buffer by the
    // read's 64 KiB (cleared and copied for every byte while it holds less).
    auto pipe = qv::memory_pipe({.max_read_chunk = 1});
    Bytes buffer;
    const bool got = run_task([&]() -> asio::awaitable<bool> {
        co_await pipe.first->write_all(Bytes(271, 7));
        co_return co_await read_stream_block(*pipe.second, buffer, 271);
    }());
    EXPECT_TRUE(got);
    EXPECT_EQ(buffer, Bytes(271, 7));
    EXPECT_LT(buffer.capacity(), 4096u);
    auto receipt_pipe = qv::memory_pipe({.max_read_chunk = 1});
    Bytes reply_buffer;
    auto reply = run_task([&]() -> asio::awaitable<std::optional<Receipt>> {
        co_await receipt_pipe.first->write_all(encode_receipt(0, std::string(300, 'r')));
        co_return co_await read_reply(*receipt_pipe.second, reply_buffer);
    }());
    EXPECT_EQ(reply, (Receipt{false, std::string(300, 'r')}));
    EXPECT_LT(reply_buffer.capacity(), 1024u);
}

TEST(ReadStreamBlock, EnoughBytesNeedNoReadAndAnEndedStreamIsFalse) {
    auto pipe = qv::memory_pipe();
    Bytes buffer{1, 2, 3};
    const Bytes four{4};
    auto results = run_task([&]() -> asio::awaitable<std::pair<bool, bool>> {
        co_await pipe.first->write_all(four);
        co_await pipe.first->finish();
        const bool have = co_await read_stream_block(*pipe.second, buffer, 3);
        const bool more = co_await read_stream_block(*pipe.second, buffer, 6);
        co_return std::pair{have, more};
    }());
    EXPECT_TRUE(results.first);
    EXPECT_FALSE(results.second);
    EXPECT_EQ(buffer, (Bytes{1, 2, 3, 4}));
}

// ---- clipboard-text frames --------------------------------------------

TEST(ClipText, EncodingAndTheLengthLimit) {
    EXPECT_EQ(encode_clip_text("hi").value(), (Bytes{1, 2, 0, 0, 0, 'h', 'i'}));
    EXPECT_EQ(encode_clip_text("").value(), (Bytes{1, 0, 0, 0, 0}));
    const std::string largest(1'048'576, 'c');
    const Bytes frame = encode_clip_text(largest).value();
    EXPECT_EQ(decode_clip_text(frame), ClipTextParse(ClipText{largest, 5 + largest.size()}));
    EXPECT_EQ(encode_clip_text(largest + "c").error(), ClipMessageError::too_long());
}

TEST(ClipText, EveryPrefixWaitsAndErrorsComeAsSoonAsDecidable) {
    const Bytes frame = encode_clip_text("剪贴板").value();
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
        ASSERT_EQ(decode_clip_text(std::span(frame).first(cut)), ClipTextParse(NeedMore{})) << cut;
    }
    EXPECT_EQ(decode_clip_text(Bytes{2}), ClipTextParse(ClipMessageError::bad_tag(2)));
    EXPECT_EQ(decode_clip_text(Bytes{0, 0, 0, 0, 0}), ClipTextParse(ClipMessageError::bad_tag(0)));
    EXPECT_EQ(decode_clip_text(Bytes{1, 0x01, 0x00, 0x10, 0x00}), ClipTextParse(ClipMessageError::too_long()));
    EXPECT_EQ(decode_clip_text(Bytes{1, 0x00, 0x00, 0x10}), ClipTextParse(NeedMore{}));
    EXPECT_EQ(decode_clip_text(Bytes{1, 2, 0, 0, 0, 0xC3, 0x28}), ClipTextParse(ClipMessageError::bad_tag(1)));
}

TEST(ClipText, ErrorTexts) {
    EXPECT_EQ(ClipMessageError::bad_tag(2).display(), "非法的剪贴板消息（标签 2）");
    EXPECT_EQ(ClipMessageError::too_long().display(), "剪贴板文本超过 1048576 字节");
}

TEST(ClipText, FramesAreTakenInOrderAcrossChunks) {
    Bytes stream = encode_clip_text("one").value();
    const Bytes two = encode_clip_text("two").value();
    stream.insert(stream.end(), two.begin(), two.end());
    const Bytes three = encode_clip_text("three").value();

    Bytes buffer = stream;
    buffer.insert(buffer.end(), three.begin(), three.begin() + 2);
    auto first = take_clip_texts(buffer);
    EXPECT_EQ(first.texts, (std::vector<std::string>{"one", "two"}));
    EXPECT_FALSE(first.error);
    buffer.insert(buffer.end(), three.begin() + 2, three.begin() + 6);
    EXPECT_TRUE(take_clip_texts(buffer).texts.empty());
    buffer.insert(buffer.end(), three.begin() + 6, three.end());
    EXPECT_EQ(take_clip_texts(buffer).texts, (std::vector<std::string>{"three"}));
    EXPECT_TRUE(buffer.empty());
}

TEST(ClipText, TextsBeforeABadFrameStillCount) {
    Bytes buffer = encode_clip_text("kept").value();
    buffer.insert(buffer.end(), {9, 0, 0});
    auto taken = take_clip_texts(buffer);
    EXPECT_EQ(taken.texts, (std::vector<std::string>{"kept"}));
    EXPECT_EQ(taken.error, ClipMessageError::bad_tag(9));
}

}  // namespace
