/*
 * Checks the signalling codec in three layers: one line decoded to a Signal, a Signal encoded to
 * one line, and lines framed over a byte stream. The decode and encode tests are tables of rows
 * run through a single loop. The framing tests run coroutines to completion with run_task, feeding
 * a SignalReader from an in-memory pipe or from a small stream class that is late or throws.
 * Results come back in nested layers (timed out or not, failed or not, ended or a message), and
 * the tests unwrap them in that order.
 */
#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "qv/core/memory_stream.hpp"
#include "qv/signal/wire.hpp"
#include "qv/testing/allocation_meter.hpp"
#include "qv/testing/run_task.hpp"

namespace qv::signal {
namespace {

using namespace std::chrono_literals;

// Only a view: the text has to outlive every use of the span, including across a co_await on a
// write that was given it.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// One row of the decode table. A row either holds the expected message or leaves it empty and
// names a fault; the failure branch passes `fault` to a string search, so a row without a message
// must not leave it null.
struct Expect {
    const char* line;
    std::optional<Signal> message;  // nothing: a Json failure
    const char* fault = nullptr;    // part of the failure's text
};

// Pins the accepted forms as well as the failures: a message may be an object with its tag at any
// position or an array led by the tag, and a role may be a name, an index (1 is viewer) or a
// one-key object holding null or an empty container. Integer limits are probed on both sides, for
// instance round 255 passes and 256 fails as u8.
TEST(SignalDecode, TableOfLines) {
    // Shared by the object form and the array form of the same candidate, so both rows must decode
    // to equal values.
    const Candidate c1{"host", "10.0.0.5", 5000, 2129289471};
    // Order does not matter, as each row is decoded on its own. In the row with bytes FF FE, each
    // invalid byte becomes its own U+FFFD (EF BF BD), and the literal is split before `b` because
    // a hex escape would otherwise swallow it as one more digit.
    const Expect rows[] = {
        {R"({"t":"ping","ts":5})", Ping{5}},
        {R"({"ts":18446744073709551615,"t":"pong"})", Pong{18446744073709551615ull}},
        {R"({"t":"pong","ts":1,"extra":{"x":[1,2]}})", Pong{1}},
        {R"({"t":"pong","ts":1,"extra":{"x":1,"x":2},"extra":[{"ts":1,"ts":2}]})", Pong{1}},
        {R"({"t":"pong"})", std::nullopt, "missing field `ts`"},
        {R"({"t":"Pong","ts":1})", std::nullopt, "unknown variant `Pong`"},
        {R"({"t":"welcome","x":1})", std::nullopt, "expected one of `hello`, `session`"},
        {R"({"ts":1})", std::nullopt, "missing field `t`"},
        {R"({"t":"ping","t":"ping","ts":1})", std::nullopt, "duplicate field `t`"},
        {R"({"t":"ping","ts":1,"ts":2})", std::nullopt, "duplicate field `ts`"},
        // Keys of other variants are keys this one does not have: ignored, twice as well.
        {R"({"t":"pong","ts":1,"port":1,"port":2,"reason":"a","reason":"b"})", Pong{1}},
        {R"({"t":"relay","token":"k","list":[{"kind":"a","kind":"b"}]})", Relay{"k"}},
        {R"({"t":"candidates","list":[{"kind":"host","kind":"srflx","addr":"a","port":1,"prio":1}]})",
         std::nullopt, "duplicate field `kind`"},
        {R"({"t":"candidates","list":[{"kind":"host","addr":"a","port":1,"prio":1,"ts":1,"ts":2}]})",
         Candidates{{{"host", "a", 1, 1}}}},
        {R"({"t":"hello","v":4,"code":"A","role":{"host":{"x":1}},"ver":"x"})", std::nullopt, "unit variant"},
        {R"({"t":"hello","v":4,"code":"A","role":{"host":null,"host":null},"ver":"x"})", std::nullopt,
         "duplicate field `host`"},
        {R"(["session","s",{"viewer":{}},[{"kind":"host","addr":"a","port":1,"prio":1,"v":{"v":1,"v":2}}]])",
         Session{"s", Role::viewer, {{"host", "a", 1, 1}}}},
        {R"({"t":5,"ts":1})", std::nullopt, "invalid type"},
        {R"({"t":"hello","v":4,"code":"ABCDE12345","role":"host","ver":"6.0.7"})",
         Hello{4, "ABCDE12345", Role::host, "6.0.7"}},
        {R"({"t":"hello","v":70000,"code":"A","role":"host","ver":"x"})", std::nullopt, "u16"},
        {R"({"t":"hello","v":4,"code":"A","role":1,"ver":"x"})", Hello{4, "A", Role::viewer, "x"}},
        {R"({"t":"hello","v":4,"code":"A","role":{"viewer":null},"ver":"x"})", Hello{4, "A", Role::viewer, "x"}},
        {R"({"t":"hello","v":4,"code":"A","role":{"host":{}},"ver":"x"})", Hello{4, "A", Role::host, "x"}},
        {R"({"t":"hello","v":4,"code":"A","role":"Host","ver":"x"})", std::nullopt, "unknown variant `Host`"},
        {R"({"t":"hello","v":4,"code":"A","role":2,"ver":"x"})", std::nullopt, "integer `2`"},
        {R"({"t":"hello","v":4,"code":"A","role":{"host":1},"ver":"x"})", std::nullopt, "invalid type"},
        {R"({"t":"hello","v":4,"code":null,"role":"host","ver":"x"})", std::nullopt, "invalid type: null"},
        {R"({"t":"punch","round":255,"deadline_ms":0})", Punch{255, 0}},
        {R"({"t":"punch","round":256,"deadline_ms":0})", std::nullopt, "u8"},
        {R"({"t":"punch","round":1.0,"deadline_ms":0})", std::nullopt, "floating point"},
        {R"({"t":"punch","round":1e0,"deadline_ms":0})", std::nullopt, "floating point"},
        {R"({"t":"established","path":"relay","rtt_ms":4294967295})", Established{"relay", 4294967295u}},
        {R"({"t":"established","path":"relay","rtt_ms":4294967296})", std::nullopt, "u32"},
        {R"({"t":"session","session_id":"s","role":"viewer","peer":[]})", Session{"s", Role::viewer, {}}},
        {R"({"t":"candidates","list":[{"kind":"host","addr":"10.0.0.5","port":5000,"prio":2129289471}]})",
         Candidates{{c1}}},
        {R"({"t":"candidates","list":[["host","10.0.0.5",5000,2129289471]]})", Candidates{{c1}}},
        {R"({"t":"candidates","list":[["host","10.0.0.5",5000]]})", std::nullopt, "invalid length 3"},
        {R"({"t":"candidates","list":[["host","10.0.0.5",5000,1,2]]})", std::nullopt, "invalid length 5"},
        {R"({"t":"candidates","list":[{"kind":"host","addr":"a","port":-1,"prio":1}]})", std::nullopt, "`-1`"},
        {R"({"t":"candidates","list":[{"kind":"host","addr":"a","port":1,"prio":1.5}]})", std::nullopt, "1.5"},
        {R"({"t":"candidates","list":[{"kind":"host","addr":"a","port":1}]})", std::nullopt, "missing field `prio`"},
        {R"({"t":"candidates","list":null})", std::nullopt, "invalid type: null"},
        {R"(["relay","tok"])", Relay{"tok"}},
        {R"(["fb",1,2,3,4])", Fb{1, 2, 3, 4}},
        {R"(["fb",1,2,3])", std::nullopt, "invalid length 3"},
        {R"([])", std::nullopt, "invalid length 0"},
        {R"({"t":"ctrl","fps":30,"scale":100,"quality":80,"pref":"smooth"})", Ctrl{30, 100, 80, "smooth"}},
        {R"({"t":"refresh","reason":"r"})", Refresh{"r"}},
        {R"({"t":"bye","reason":"再见"})", Bye{"再见"}},
        {"{\"t\":\"bye\",\"reason\":\"a\xff\xfe"
         "b\"}",
         Bye{"a\xEF\xBF\xBD\xEF\xBF\xBD"
             "b"}},
        {"  {\"t\":\"ping\",\"ts\":1} \t\r\n", Ping{1}},
        {"{\"t\":\"ping\",\"ts\":1}\xE3\x80\x80\n", Ping{1}},  // ideographic space is white space too
        {R"({"t":"ping","ts":1}{"t":"ping","ts":2})", std::nullopt, ""},
        {"\n", std::nullopt, ""},
        {" \r\n", std::nullopt, ""},
        {"7", std::nullopt, "invalid type"},
    };
    for (const auto& row : rows) {
        const auto decoded = decode_signal_line(row.line);
        if (row.message) {
            // ASSERT rather than EXPECT, since the next line dereferences the result; the first
            // row that breaks this ends the whole table.
            ASSERT_TRUE(decoded) << row.line << " -> " << display_wire_error(decoded.error());
            EXPECT_EQ(*decoded, *row.message) << row.line;
        } else {
            ASSERT_FALSE(decoded) << row.line;
            EXPECT_EQ(decoded.error().kind, WireError::Kind::Json) << row.line;
            // An empty `fault` is found at position 0 of every text, so rows with "" check the
            // kind of failure but not its wording.
            EXPECT_NE(decoded.error().text.find(row.fault), std::string::npos)
                << row.line << " -> " << decoded.error().text;
            EXPECT_TRUE(display_wire_error(decoded.error()).starts_with("JSON 解析失败：")) << row.line;
        }
    }
}

TEST(SignalDecode, ALineOfUnknownKeysIsReadWithoutKeepingThem) {
    // A whole line of keys no message has, before and after the tag, as a
    // server may stream while a peer is awaited.
    std::string line = "{";
    // Filling stops once the line is within 100 bytes of the limit. A last key adds about ten
    // bytes and the tail below 18, so the line stays under the limit and is judged by its keys,
    // not by its length. All of these keys come before the tag, when the variant is not yet known.
    for (int i = 0; line.size() < max_signal_line - 100; ++i) line += fmt::format("\"k{}\":0,", i);
    line += R"("t":"ping","ts":3})";
    // Made after the line is built, because growing that string allocates too and would count
    // against the decoder.
    const testing::AllocationMeter meter;
    const auto decoded = decode_signal_line(line);
    // Read before the assertions, whose messages may allocate on their own.
    const std::uint64_t allocated = meter.allocated_bytes();
    ASSERT_TRUE(decoded) << display_wire_error(decoded.error());
    EXPECT_EQ(*decoded, Signal(Ping{3}));
    // The line's own copy and a reader's few fixed buffers; keeping the keys
    // (each a member of at least 48 bytes) would take several times the line.
    EXPECT_LT(allocated, 2 * line.size());
}

// Each row is checked in both directions: the exact text, then decoding that text back to an equal
// message. The exact text fixes the order of fields, the absence of spaces, and which characters
// are escaped: quote, backslash and control characters are, while `/` and `é` go out as they are.
TEST(SignalEncode, CompactInTableOrderWithMinimalEscapes) {
    struct Row {
        Signal message;
        const char* text;
    };
    const Row rows[] = {
        {signal_hello("AB\"C\tD\\E\x01", Role::viewer, "6.0.7"),
         R"({"t":"hello","v":4,"code":"AB\"C\tD\\E\u0001","role":"viewer","ver":"6.0.7"})"},
        {Candidates{}, R"({"t":"candidates","list":[]})"},
        {Candidates{{{"host", "::1", 1, 2}, {"srflx", "1.2.3.4", 65535, 4294967295u}}},
         R"({"t":"candidates","list":[{"kind":"host","addr":"::1","port":1,"prio":2},)"
         R"({"kind":"srflx","addr":"1.2.3.4","port":65535,"prio":4294967295}]})"},
        {Established{"p2p-out", 12}, R"({"t":"established","path":"p2p-out","rtt_ms":12})"},
        {Fb{1, 2, 3, 18446744073709551615ull}, R"({"t":"fb","lag":1,"rtt":2,"e2e":3,"rx":18446744073709551615})"},
        {Session{"s", Role::host, {}}, R"({"t":"session","session_id":"s","role":"host","peer":[]})"},
        {Bye{"\b\f\n\r\x1f/é"}, "{\"t\":\"bye\",\"reason\":\"\\b\\f\\n\\r\\u001f/é\"}"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(encode_signal(row.message), row.text);
        const auto back = decode_signal_line(encode_signal(row.message));
        ASSERT_TRUE(back) << row.text;
        EXPECT_EQ(*back, row.message) << row.text;
    }
    // Ties the constants to literals: signal_hello fills in protocol number 4 itself, and
    // app_version must equal "6.0.7". A change to either has to be made here as well.
    EXPECT_EQ(std::get<Hello>(signal_hello("C", Role::host, app_version)), (Hello{4, "C", Role::host, "6.0.7"}));
}

// Reads every message of `input` (delivered `chunk` bytes per read) until the
// end or the first failure.
struct ReadAll {
    // Holds what came before the stop, in order, also when the stop was a failure.
    std::vector<Signal> messages;
    // Exactly one of `error` and `ended` is set on return, since the loop leaves only through
    // those two branches.
    std::optional<WireError> error;
    bool ended = false;
};

// With `finish` false the stream stays open, so only a failure can end the loop; input that causes
// none would leave the read waiting. The lambda captures nothing and takes its arguments by value,
// so the coroutine frame owns them across every suspension.
ReadAll read_all(std::string input, std::size_t chunk, bool finish = true) {
    return testing::run_task([](std::string input, std::size_t chunk, bool finish) -> asio::awaitable<ReadAll> {
        auto pipe = memory_pipe({.max_read_chunk = chunk});
        // The whole input is written before any read starts, so this relies on the pipe taking it
        // all without a reader at work; the largest input here is a little over 65536 bytes in one
        // case and 70000 in another.
        co_await pipe.first->write_all(bytes_of(input));
        if (finish) co_await pipe.first->finish();
        // One reader for the whole stream, not one per message: whatever it took in beyond one
        // line feed belongs to the next call.
        SignalReader reader(*pipe.second);
        ReadAll all;
        for (;;) {
            auto next = co_await read_signal(reader);
            // Two layers to unwrap: no value is a failure, a value holding nothing is the clean
            // end of the stream, and otherwise there is a message.
            if (!next) {
                all.error = next.error();
                break;
            }
            if (!*next) {
                all.ended = true;
                break;
            }
            all.messages.push_back(std::move(**next));
        }
        co_return all;
    }(std::move(input), chunk, finish));
}

// The length includes the line feed. The JSON takes 19 bytes, so 65536 gives 65516 spaces and one
// feed. A total below 20 would wrap the unsigned subtraction and ask for a huge padding.
std::string line_of_length(std::size_t total_with_feed) {
    // {"t":"ping","ts":1} padded with spaces before the feed.
    std::string line = R"({"t":"ping","ts":1})";
    line.append(total_with_feed - 1 - line.size(), ' ');
    line.push_back('\n');
    return line;
}

TEST(SignalFraming, LinesAndLimits) {
    // Every case is repeated for each chunk size, so that the result does not depend on where
    // reads cut a line: with 1 each byte comes alone, with 7000 a long line spans several reads.
    for (const std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7000}}) {
        SCOPED_TRACE(chunk);
        // The feed counts towards the limit: 65536 bytes with it are accepted, and the message
        // after it shows that the reader goes on properly from there. One byte more, below, is
        // refused.
        const auto at_limit = read_all(line_of_length(65536) + R"({"t":"pong","ts":2})"
                                                               "\n",
                                       chunk);
        EXPECT_EQ(at_limit.messages, (std::vector<Signal>{Ping{1}, Pong{2}}));
        EXPECT_TRUE(at_limit.ended);

        const auto over = read_all(line_of_length(65537), chunk);
        ASSERT_TRUE(over.error);
        EXPECT_EQ(over.error->kind, WireError::Kind::LineTooLong);
        EXPECT_EQ(display_wire_error(*over.error), "对端发来超过 65536 字节的单行（协议错误或恶意）");

        // No line feed ever comes and the stream stays open: the limit ends the read.
        const auto endless = read_all(std::string(70000, 'x'), chunk, false);
        ASSERT_TRUE(endless.error);
        EXPECT_EQ(endless.error->kind, WireError::Kind::LineTooLong);

        // A carriage return before the feed is tolerated, and a last line that the stream's end
        // cuts off without a feed is still delivered as a message.
        const auto crlf_and_last = read_all("{\"t\":\"ping\",\"ts\":3}\r\n{\"t\":\"pong\",\"ts\":4}", chunk);
        EXPECT_EQ(crlf_and_last.messages, (std::vector<Signal>{Ping{3}, Pong{4}}));
        EXPECT_TRUE(crlf_and_last.ended);

        // A blank line is not skipped but fails as Json. read_all stops at the first failure,
        // hence one message although a second valid one follows.
        const auto blank = read_all("{\"t\":\"ping\",\"ts\":3}\n\n{\"t\":\"ping\",\"ts\":4}\n", chunk);
        EXPECT_EQ(blank.messages.size(), 1u);
        ASSERT_TRUE(blank.error);
        EXPECT_EQ(blank.error->kind, WireError::Kind::Json);

        // A stream that ends before any byte is a clean end, unlike the blank line above.
        const auto empty = read_all("", chunk);
        EXPECT_TRUE(empty.messages.empty());
        EXPECT_TRUE(empty.ended);
    }
}

// The framing depends on a feed standing only at the end of a message. The code "a\nb" carries one
// inside a field, which must leave as an escape: three messages, exactly three feeds.
TEST(SignalFraming, WrittenLinesReadBackAndNeverHoldARawLineFeed) {
    const std::vector<Signal> messages = {signal_hello("a\nb", Role::host, app_version), Candidates{},
                                          Established{"tcp", 0}};
    auto written = testing::run_task([](std::vector<Signal> messages) -> asio::awaitable<std::string> {
        auto pipe = memory_pipe();
        for (const auto& message : messages) {
            auto ok = co_await write_signal(*pipe.first, message);
            EXPECT_TRUE(ok);
        }
        // Without the end of the stream, read_to_end would have nothing to stop at.
        co_await pipe.first->finish();
        auto bytes = co_await testing::read_to_end(*pipe.second);
        co_return std::string(bytes.begin(), bytes.end());
    }(messages));
    EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 3);
    EXPECT_EQ(read_all(written, 0).messages, messages);
}

TEST(SignalFraming, WriteToAClosedStreamIsAnIoError) {
    const auto error = testing::run_task([]() -> asio::awaitable<std::optional<WireError>> {
        auto pipe = memory_pipe();
        // Destroys the reading end, which is what makes the write that follows fail.
        pipe.second.reset();
        const Signal ping = Ping{1};
        auto written = co_await write_signal(*pipe.first, ping);
        co_return written ? std::nullopt : std::optional(written.error());
    }());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, WireError::Kind::Io);
    EXPECT_TRUE(display_wire_error(*error).starts_with("IO 错误："));
}

// The two lines are 75 bytes at 3 ms or more each, so they take at least 225 ms, while one attempt
// lasts 10 ms and sees only a few bytes. A message can therefore come out whole only if the reader
// keeps partial lines from one attempt to the next.
TEST(SignalFraming, ReadsAbandonedByATimeOutLoseNothing) {
    // A line arrives one byte every few milliseconds while the reader gives
    // up after a tick each time; the abandoned reads must keep what they got.
    const std::string lines =
        "{\"t\":\"candidates\",\"list\":[[\"host\",\"10.0.0.5\",5000,7]]}\n{\"t\":\"ping\",\"ts\":9}\n";
    auto result = testing::run_task([](std::string lines) -> asio::awaitable<std::pair<std::vector<Signal>, int>> {
        auto executor = co_await asio::this_coro::executor;
        auto pipe = memory_pipe({.max_read_chunk = 1});
        // The text is taken by value because the detached coroutine keeps using it long after the
        // call that started it.
        auto writer = [](MemoryStream& out, std::string lines) -> asio::awaitable<void> {
            asio::steady_timer pause(co_await asio::this_coro::executor);
            for (const char c : lines) {
                pause.expires_after(3ms);
                co_await pause.async_wait(asio::use_awaitable);
                co_await out.write_all(bytes_of(std::string_view(&c, 1)));
            }
        };
        asio::co_spawn(executor, writer(*pipe.first, lines), asio::detached);
        SignalReader reader(*pipe.second);
        std::vector<Signal> got;
        int timeouts = 0;
        // The cap on time-outs turns lost bytes into a failed comparison; without it the loop
        // would wait forever for a second message.
        while (got.size() < 2 && timeouts < 10000) {
            auto reading = read_signal_within(reader, 10ms);
            auto outcome = co_await std::move(reading);
            // The outer layer is empty on a time-out. The same reader is then used again, as the
            // part of the line received so far is in it.
            if (!outcome) {
                ++timeouts;
                continue;
            }
            auto& next = *outcome;
            EXPECT_TRUE(next && *next);
            // EXPECT_TRUE does not leave the coroutine, so this keeps the move below from
            // dereferencing a failure or an end.
            if (!next || !*next) break;
            got.push_back(std::move(**next));
        }
        co_return std::pair{got, timeouts};
    }(lines));
    EXPECT_EQ(result.first, (std::vector<Signal>{Candidates{{{"host", "10.0.0.5", 5000, 7}}}, Ping{9}}));
    // Guards the test itself: had the lines come in before the reader gave up a few times, the
    // comparison above would prove nothing about abandoned reads.
    EXPECT_GT(result.second, 5) << "the reads were abandoned mid-line";
}

// Delivers one whole line after a pause that cancellation cannot cut short,
// as a socket does whose data was already on its way when the time ran out.
class LateLineStream final : public ByteStream {
public:
    explicit LateLineStream(std::string line) : line_(std::move(line)) {}
    // Hands out the front of the line, as much as the buffer takes, and keeps the rest for the
    // next call.
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        asio::steady_timer pause(co_await asio::this_coro::executor, 30ms);
        // The default-made slot is connected to no signal, and binding it here hides the
        // coroutine's own slot from the wait. A cancellation from the caller thus cannot end the
        // 30 ms early.
        co_await pause.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
        const std::size_t count = std::min(buffer.size(), line_.size());
        std::copy_n(line_.begin(), count, buffer.begin());
        line_.erase(0, count);
        co_return count;
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override { co_return Result<void>{}; }
    asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }

private:
    // What is still to be delivered; it shrinks with every read.
    std::string line_;
};

// The time runs out at 5 ms but the stream answers at 30 ms with the complete line. Dropping it in
// favour of the time-out would lose a message already taken off the stream.
TEST(SignalFraming, AMessageCompletedAsTheTimeRunsOutIsDelivered) {
    LateLineStream stream("{\"t\":\"ping\",\"ts\":4}\n");
    auto outcome = testing::run_task([](LateLineStream& stream) -> asio::awaitable<std::optional<Signal>> {
        SignalReader reader(stream);
        auto reading = read_signal_within(reader, 5ms);
        auto read = co_await std::move(reading);
        // Time-out, failure and end all become nothing here, and each of them fails the comparison
        // with Ping 4.
        if (!read || !*read) co_return std::nullopt;
        co_return std::move(**read);
    }(stream));
    EXPECT_EQ(outcome, std::optional<Signal>(Ping{4}));
}

// A stream whose every read throws, as one whose state went bad does.
class ThrowingStream final : public ByteStream {
public:
    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t>) override {
        throw std::runtime_error("流已损坏");
        // Never reached, but a co_return is what makes this function a coroutine: the exception
        // then surfaces where the read is awaited, not at the plain call.
        co_return std::size_t{0};
    }
    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t>) override { co_return Result<void>{}; }
    asio::awaitable<Result<void>> finish() override { co_return Result<void>{}; }
};

TEST(SignalFraming, AStreamThatThrowsIsAFailureNotATimeOut) {
    // Taken for a time-out, it would keep a caller without a deadline (the
    // host waiting for its controller) reading in a silent loop.
    ThrowingStream stream;
    auto outcome = testing::run_task([](ThrowingStream& stream) -> asio::awaitable<std::optional<WireError>> {
        SignalReader reader(stream);
        // Far longer than an immediate throw needs, so a time-out reported here could not come
        // from the clock.
        auto reading = read_signal_within(reader, 1000ms);
        auto read = co_await std::move(reading);
        // `!read` is a time-out and `*read` a read that succeeded, with a message or with the end;
        // only a failure goes on to the return below.
        if (!read || *read) co_return std::nullopt;
        co_return read->error();
    }(stream));
    ASSERT_TRUE(outcome) << "reported as a time-out or a message";
    // The exception's own text has to survive into the error, behind the usual IO prefix.
    EXPECT_EQ(display_wire_error(*outcome), "IO 错误：流已损坏");
}

}  // namespace
}  // namespace qv::signal
