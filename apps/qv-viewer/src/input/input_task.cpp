/*
 * Opens one bidirectional stream, writes a four-byte tag, then runs the optional script, the
 * optional self-test and the event loop one after another, so their records do not interleave. In
 * the loop, queued window events pass through one InputForwarding, which keeps the pointer state
 * between them, and are written one record at a time. With forwarding on, a periodic sweep runs
 * beside the loop; it queues releases instead of writing them, which leaves the loop as the
 * stream's only writer. A failed write ends the loop or the self-test, but only the current step
 * of a script.
 */
#include "input/input_task.hpp"

#include <array>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "input/key_script.hpp"
#include "qv/core/blocking.hpp"
#include "qv/core/race.hpp"

namespace qv::viewer {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::uint8_t, 4> input_tag{'Q', 'V', 'I', '1'};

// The wait's error lands in `ignored` instead of being thrown, so a wait that is cut short just
// ends the pause.
asio::awaitable<void> pause(std::chrono::milliseconds length) {
    asio::steady_timer timer(co_await asio::this_coro::executor, length);
    asio::error_code ignored;
    auto waiting = timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    co_await std::move(waiting);
}

// The record comes by value and its bytes live in this coroutine's frame, so both outlast the
// suspended write. Each call makes exactly one write.
asio::awaitable<bool> write_record(ByteStream& stream, proto::InputRecord record) {
    Bytes bytes;
    encode_input_event(record, bytes);
    auto writing = stream.write_all(bytes);
    auto written = co_await std::move(writing);
    co_return written.has_value();
}

// Each character: Shift (when needed) around a press and a release.
asio::awaitable<bool> type_text(ByteStream& stream, std::string_view text, const ViewerOutput& out) {
    for (const std::string_view character : script_characters(text)) {
        const auto typed = typed_char(character);
        // A character without a key is reported and skipped; the rest of the text is still typed.
        if (!typed) {
            out.print(fmt::format("按键脚本：跳过无法输入的字符「{}」", character));
            continue;
        }
        // `A` takes four writes: Shift down, A down, A up, Shift up. `a` takes only the middle
        // two. Shift is pressed anew for each character that needs it, so it is not held across
        // the pause between characters.
        if (typed->shift) {
            auto shifting = send_key_event(stream, vk_left_shift, false, false);
            const bool shifted = co_await std::move(shifting);
            if (!shifted) co_return false;
        }
        auto pressing = send_key_event(stream, typed->vk, false, false);
        const bool pressed = co_await std::move(pressing);
        if (!pressed) co_return false;
        auto releasing = send_key_event(stream, typed->vk, false, true);
        const bool released = co_await std::move(releasing);
        if (!released) co_return false;
        if (typed->shift) {
            auto unshifting = send_key_event(stream, vk_left_shift, false, true);
            const bool unshifted = co_await std::move(unshifting);
            if (!unshifted) co_return false;
        }
        co_await pause(12ms);
    }
    co_return true;
}

// Presses in the written order and releases in reverse. `ctrl+c` becomes Ctrl down, C down, a 20
// ms hold, C up, Ctrl up, so the modifier is down for the whole of C's press.
asio::awaitable<bool> press_combination(ByteStream& stream, const ScriptCombo& combo) {
    for (const ScriptKey& key : combo.keys) {
        auto pressing = send_key_event(stream, key.vk, key.extended, false);
        const bool pressed = co_await std::move(pressing);
        if (!pressed) co_return false;
    }
    co_await pause(20ms);
    for (auto key = combo.keys.rbegin(); key != combo.keys.rend(); ++key) {
        auto releasing = send_key_event(stream, key->vk, key->extended, true);
        const bool released = co_await std::move(releasing);
        if (!released) co_return false;
    }
    co_return true;
}

// `script` and `args` are used across suspensions; they refer to the arguments in input_task's
// frame, which waits for this coroutine to end.
asio::awaitable<void> run_key_script(ByteStream& stream, std::string_view script, const InputTaskArgs& args) {
    // The clipboard retries with waits while another program holds it: its
    // writes run on a thread of their own, made at the first "clip:" step.
    std::optional<asio::thread_pool> clipboard_thread;
    args.out.print(fmt::format("按键脚本开始：{}", script_echo(script)));
    for (const ScriptStep& step : parse_key_script(script)) {
        // A failed write abandons only its step; the script goes on.
        if (const auto* wait = std::get_if<ScriptWait>(&step)) {
            co_await pause(std::chrono::milliseconds(
                std::min<std::uint64_t>(wait->milliseconds, std::uint64_t(std::chrono::milliseconds::max().count()))));
        } else if (const auto* bad = std::get_if<ScriptBadWait>(&step)) {
            args.out.print(fmt::format("按键脚本：WAIT 参数无效「{}」", bad->argument));
        } else if (const auto* text = std::get_if<ScriptText>(&step)) {
            auto typing = type_text(stream, text->text, args.out);
            (void)co_await std::move(typing);
        } else if (const auto* clip = std::get_if<ScriptClip>(&step)) {
            const auto& set_text = args.edges.set_clipboard_text;
            if (!clipboard_thread) clipboard_thread.emplace(1);
            // The lambda captures by reference, which holds because this coroutine waits for the
            // result before it leaves the step. An unset function is tested first, since calling
            // it would throw, and counts as a failed write.
            auto setting = run_blocking(clipboard_thread->get_executor(),
                                        [&set_text, &clip] { return set_text && set_text(clip->text); });
            const bool written = co_await std::move(setting);
            args.out.print(
                fmt::format("按键脚本：写入本机剪贴板{}（随后由剪贴板同步推给被控端）", written ? "成功" : "失败"));
            // The text does not travel on this stream: as the message says, the clipboard sync
            // pushes it. The pause keeps the next step, perhaps a paste, from following at once.
            co_await pause(150ms);
        } else if (const auto* combo = std::get_if<ScriptCombo>(&step)) {
            auto pressing = press_combination(stream, *combo);
            (void)co_await std::move(pressing);
        } else if (const auto* unknown = std::get_if<ScriptUnknownKey>(&step)) {
            args.out.print(fmt::format("按键脚本：无法识别的键名「{}」", unknown->name));
        }
    }
    args.out.print("按键脚本结束");
}

asio::awaitable<bool> run_input_test(ByteStream& stream, const ViewerOutput& out) {
    struct Point {
        std::string_view label;
        std::uint16_t x, y;
    };
    // The coordinates are shares of the 0..65535 range: 65535 / 5 = 13107 is 20%, and four times
    // that, 52428, is 80%.
    for (const Point point : {Point{"20%", 13107, 13107}, Point{"80%", 52428, 52428}}) {
        auto moving = write_record(stream, proto::MousePosition{point.x, point.y});
        const bool moved = co_await std::move(moving);
        if (!moved) co_return false;
        out.print(fmt::format("输入自检：发送 {} 位置 ({},{})", point.label, point.x, point.y));
        co_await pause(400ms);
    }
    // The press and the release share one buffer and one write, so there is no second write that
    // could fail between them.
    Bytes both;
    encode_input_event(proto::KeyRecord{65, 0}, both);
    encode_input_event(proto::KeyRecord{65, proto::key_flag_released}, both);
    auto writing = stream.write_all(both);
    auto written = co_await std::move(writing);
    if (!written) co_return false;
    out.print("输入自检：发送 A 按下/抬起");
    co_return true;
}

// The releases come back through the queue and are forwarded like any event.
asio::awaitable<void> sweep_every(const InputEdges& edges, std::chrono::milliseconds interval) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        // The first pass runs at once, later ones an interval apart. The loop has no exit of its
        // own: it stops when its wait is cancelled, which throws here because the error is not
        // redirected.
        sweep_held_input(edges);
        timer.expires_after(interval);
        auto waiting = timer.async_wait(asio::use_awaitable);
        co_await std::move(waiting);
    }
}

// Until the queue has no sender left or a write fails; the number forwarded.
asio::awaitable<std::uint64_t> forward_events(ByteStream& stream, InputEventReceiver& queue,
                                              const VideoSize& video_size, const ViewerOutput& out) {
    // One object serves the whole loop because it remembers whether the last move was on the
    // picture. It starts as outside, so a press before the first move is dropped.
    InputForwarding forwarding;
    std::uint64_t sent = 0;
    for (;;) {
        auto receiving = queue.next();
        const auto event = co_await std::move(receiving);
        if (!event) co_return sent;
        const auto record = input_record_for(*event, forwarding, video_size);
        // An event that stays local is neither written nor counted.
        if (!record) continue;
        auto writing = write_record(stream, *record);
        const bool written = co_await std::move(writing);
        if (!written) {
            out.print("输入通道断开");
            co_return sent;
        }
        ++sent;
    }
}

}  // namespace

asio::awaitable<bool> send_key_event(ByteStream& stream, std::uint16_t vk, bool extended, bool released) {
    // The two flags combine: releasing an extended key such as the left Windows key gives 1 + 2 =
    // 3.
    const auto flags = static_cast<std::uint8_t>((extended ? proto::key_flag_extended : 0) |
                                                 (released ? proto::key_flag_released : 0));
    auto writing = write_record(stream, proto::KeyRecord{vk, flags});
    co_return co_await std::move(writing);
}

std::optional<proto::InputRecord> input_record_for(const UiInputEvent& event, InputForwarding& forwarding,
                                                   const VideoSize& video_size) {
    switch (event.kind) {
    case UiInputKind::Move:
        // The picture size is loaded afresh for each move, so a new size applies from the next
        // one. While either dimension is 0 the move maps to nothing, which also marks the pointer
        // as outside.
        return forwarding.moved(event.x, event.y, event.client_width, event.client_height, video_size.width.load(),
                                video_size.height.load());
    case UiInputKind::Button: return forwarding.button(event.down, event.button);
    case UiInputKind::Wheel: return forwarding.wheel(event.delta);
    case UiInputKind::Key: return InputForwarding::key(event.flags, event.vk);
    }
    return std::nullopt;
}

void sweep_held_input(const InputEdges& edges) {
    // Without a key_down function everything counts as up, so a sweep releases whatever is held.
    const auto down = [&edges](std::uint16_t vk) { return edges.key_down && edges.key_down(vk); };
    // A missing hook query counts as no hook, so the key sweep runs.
    if (!edges.hook_installed || !edges.hook_installed()) {
        const auto released = take_held_keys_if([&down](const HeldKey& key) { return !down(key.vk); });
        for (const HeldKey& key : released) push_input_event(UiInputEvent::key(key.extended, true, key.vk));
    }
    // Buttons are swept with the hook installed too: a keyboard hook swallows keys, not mouse
    // buttons.
    const std::uint8_t buttons = take_held_buttons_if([&down](std::uint8_t bit) {
        const std::uint16_t vk = bit == button_bit_left ? 1 : bit == button_bit_right ? 2 : 4;
        return !down(vk);
    });
    push_button_releases(buttons);
}

asio::awaitable<void> input_task(InputTaskArgs args) {
    using namespace asio::experimental::awaitable_operators;
    auto opening = args.connection.open_bidi();
    auto opened = co_await std::move(opening);
    if (!opened) co_return;
    net::QuicStream stream = std::move(*opened);
    // The tag has to be the first bytes on the stream, ahead of any record; if it cannot be
    // written, the task ends here.
    auto tagging = stream.write_all(input_tag);
    auto tagged = co_await std::move(tagging);
    if (!tagged) co_return;
    args.out.print("输入通道已打开（点击窗口后即可操作远端）");

    if (args.key_script) {
        auto scripting = run_key_script(stream, *args.key_script, args);
        co_await std::move(scripting);
    }
    if (args.input_test) {
        auto testing = run_input_test(stream, args.out);
        const bool tested = co_await std::move(testing);
        if (!tested) co_return;
    }

    std::uint64_t sent = 0;
    if (args.forwarding) {
        // Both run until one finishes. The sweep cannot finish normally, so the forwarding loop
        // decides the end and its count is the first alternative read below.
        auto serving = race_on_strand(forward_events(stream, args.queue, *args.video_size, args.out) ||
                                      sweep_every(args.edges, args.sweep_interval));
        const auto ended = co_await std::move(serving);
        sent = std::get<0>(ended);
    } else {
        // No sweep is needed here, but the loop still waits on the queue, so the stream stays open
        // until the queue's senders are gone or a write fails.
        auto forwarding = forward_events(stream, args.queue, *args.video_size, args.out);
        sent = co_await std::move(forwarding);
    }

    // Reached after either end of the loop, including a failed write, so the result of finishing
    // is ignored.
    auto finishing = stream.finish();
    (void)co_await std::move(finishing);
    if (sent != 0) args.out.print(fmt::format("输入通道关闭（已发送 {} 条）", sent));
}

}  // namespace qv::viewer
